// Memory running out while the module is built: the k-th allocation fails, for every k until
// construction gets through. Each time the module must come out idle with nothing left behind (no
// current link, no registered socket, no socket the message loop would still poll), and the next
// module must work.
//
// This file replaces the global operator new and delete of the test executable with malloc and
// free, with a countdown that makes one chosen allocation fail.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <new>

#include "kestrune/message_loop.h"
#include "link/qor_link.h"
#include "link/socket_registry.h"
#include "support/text_capture.h"
#include "support/manual_clock.h"
#include "support/recording_host.h"
#include "support/test_server.h"

using namespace kestrune; // the library's internals under test

namespace {

// Allocations left before the one that fails; 0: none fails.
int allocationsBeforeFailure = 0;
bool failureHappened = false;

void* allocate(std::size_t size) noexcept {
    if (allocationsBeforeFailure > 0 && --allocationsBeforeFailure == 0) {
        failureHappened = true;
        return nullptr;
    }
    return std::malloc(size == 0 ? 1 : size);
}

void* allocateOrThrow(std::size_t size) {
    void* memory = allocate(size);
    if (!memory) throw std::bad_alloc();
    return memory;
}

// The k-th allocation from now fails, once.
void failAllocation(int k) {
    failureHappened = false;
    allocationsBeforeFailure = k;
}

bool stopFailing() {
    allocationsBeforeFailure = 0;
    return failureHappened;
}

// False where a memory checker has put its own operator new in place of this file's.
bool failuresCanBeMade() {
    failAllocation(1);
    try {
        delete new int(0);
    } catch (const std::bad_alloc&) {
        stopFailing();
        return true;
    }
    stopFailing();
    return false;
}

int polledSockets() { return kestrune_watch_descriptors(nullptr, 0); }

constexpr std::uint8_t kKey[8] = {1, 2, 3, 4, 5, 6, 7, 8};

TEST(ModuleConstruction, LeavesNothingBehindWhenAnyAllocationFails) {
    if (!failuresCanBeMade()) GTEST_SKIP() << "operator new is the memory checker's here";
    ManualClock clock;
    TextCapture out{TextCapture::Channel::TransportLine};
    TextCapture err{TextCapture::Channel::ErrorLine};
    TestServer server;
    const int polledBefore = polledSockets();
    int failures = 0;
    for (int k = 1; k < 1000; ++k) {
        SCOPED_TRACE(k);
        bool failed = false;
        {
            failAllocation(k);
            RecordingHost host;
            failed = stopFailing();
            if (!failed) {
                ASSERT_NE(currentLink, nullptr) << "built without a failure, yet idle";
                break; // every allocation of the construction has had its turn
            }
            ++failures;
            EXPECT_EQ(currentLink, nullptr);
            EXPECT_EQ(socketRegistry().size(), 0u);
            EXPECT_EQ(polledSockets(), polledBefore);
            host.login("127.0.0.1", server.port(), 1, kKey); // idle: does nothing
        }
        RecordingHost next;
        ASSERT_NE(currentLink, nullptr);
        EXPECT_EQ(socketRegistry().size(), 1u);
        next.login("127.0.0.1", server.port(), 2, kKey);
        ASSERT_TRUE(server.waitForDatagrams(1));
        EXPECT_EQ(TestServer::headerOf(server.received().back()).userId, 2u);
        server.clear();
    }
    // The link, the session, the socket object and the registry's entry at least (the link holds
    // its session itself): each one was refused once.
    EXPECT_GE(failures, 4);
}

// Once the module is built, every call that sends makes one packet. When that allocation fails
// the call must still return normally (no exception may reach a host, least of all one built
// with another compiler), send nothing, and leave the numbering as it was: the next packet
// takes the number the refused one would have had.
TEST(SendingWithoutMemory, ThrowsNothingSendsNothingAndTakesNoNumber) {
    if (!failuresCanBeMade()) GTEST_SKIP() << "operator new is the memory checker's here";
    ManualClock clock;
    TextCapture out{TextCapture::Channel::TransportLine};
    TextCapture err{TextCapture::Channel::ErrorLine};
    TestServer server;
    RecordingHost host;
    host.login("127.0.0.1", server.port(), 1, kKey);
    ASSERT_TRUE(server.waitForDatagrams(1));
    const std::uint16_t loginSeq = TestServer::headerOf(server.received().back()).seq;
    server.clear();

    unsigned char block[4] = {1, 2, 3, 4};
    const std::function<void()> sends[] = {
        [&] { host.UDP_SendDataToServer(block, sizeof block, 7, 8); },
        [&] { host.UDP_SendKeepActive(); },
        [&] { host.UDP_Logout(); },
    };
    for (const auto& send : sends) {
        failAllocation(1);
        EXPECT_NO_THROW(send());
        EXPECT_TRUE(stopFailing());
    }
    EXPECT_EQ(err.lines(), std::vector<std::string>(3, "packet not sent: out of memory"));
    server.settle();
    EXPECT_TRUE(server.received().empty());

    host.UDP_SendDataToServer(block, sizeof block, 7, 8);
    ASSERT_TRUE(server.waitForDatagrams(1));
    EXPECT_EQ(TestServer::headerOf(server.received().back()).seq,
              static_cast<std::uint16_t>(loginSeq + 1));
}

} // namespace

void* operator new(std::size_t size) { return allocateOrThrow(size); }
void* operator new[](std::size_t size) { return allocateOrThrow(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
