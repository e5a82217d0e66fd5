// Every way a packet leaves the send queue deletes it, and a login packet leaves nothing of the
// key in the memory it gives back. Seen through this executable's counting heap, so that the
// everyday build notices a packet that is unlinked but never deleted, not only the sanitizer and
// memcheck builds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "support/heap/heap_counter.h"
#include "support/manual_clock.h"
#include "support/session_time_now.h"
#include "support/text_capture.h"
#include "transport/packet_queue.h"
#include "transport/udp_session.h"

using namespace kestrune; // the library's internals under test

namespace {

// A session with no output and no link to report to, so nothing but its packets comes and goes
// on the heap.
class SilentSession : public UdpSession {
public:
    SilentSession() : UdpSession(nullptr, nullptr, 0) {}
};

bool sameUsage(const heap::Usage& a, const heap::Usage& b) {
    return a.liveBytes == b.liveBytes && a.liveBlocks == b.liveBlocks;
}

// ---- the queue itself -----------------------------------------------------------------------

struct ClearCase {
    const char* name;
    std::size_t packets;
    bool byDestructor; // the queue goes out of scope instead of clear() being called
};

void PrintTo(const ClearCase& c, std::ostream* os) { *os << c.name; }

class QueueRelease : public ::testing::TestWithParam<ClearCase> {};

TEST_P(QueueRelease, DeletesEveryPacketItHeld) {
    const ClearCase& c = GetParam();
    const heap::Usage before = heap::usage();
    {
        PacketQueue queue;
        for (std::size_t i = 0; i < c.packets; ++i)
            queue.pushBack(new OutPacket(command::kData, static_cast<std::uint16_t>(i + 1)));
        EXPECT_EQ(heap::usage().liveBlocks, before.liveBlocks + c.packets);
        if (!c.byDestructor) {
            queue.clear();
            EXPECT_TRUE(queue.empty());
            EXPECT_EQ(queue.size(), 0u);
            EXPECT_TRUE(sameUsage(heap::usage(), before)) << "packets unlinked but not deleted";
        }
    }
    EXPECT_TRUE(sameUsage(heap::usage(), before)) << "packets unlinked but not deleted";
}

INSTANTIATE_TEST_SUITE_P(Cases, QueueRelease,
                         ::testing::Values(ClearCase{"clear_of_one", 1, false},
                                           ClearCase{"clear_of_three", 3, false},
                                           ClearCase{"clear_of_none", 0, false},
                                           ClearCase{"destructor_of_three", 3, true}),
                         [](const auto& param) { return std::string(param.param.name); });

// ---- the session's ways out of the queue ----------------------------------------------------

enum class Exit { Acknowledged, GivenUp, Cleared, SessionDestroyed };

struct ExitCase {
    const char* name;
    Exit exit;
};

void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }

class PacketLeavingTheQueue : public ::testing::TestWithParam<ExitCase> {};

TEST_P(PacketLeavingTheQueue, IsDeleted) {
    ManualClock clock;
    const TextCapture quiet = TextCapture::quiet(); // lines go nowhere, and nothing is kept
    std::vector<std::uint16_t> seqs;
    seqs.reserve(3);
    const heap::Usage withoutSession = heap::usage();
    auto* session = new SilentSession;
    const heap::Usage before = heap::usage();
    for (int i = 0; i < 3; ++i) {
        OutPacket* packet = session->createPacket(command::kData);
        seqs.push_back(packet->seq);
        session->sendReliable(packet, timeNow());
    }
    ASSERT_EQ(heap::usage().liveBlocks, before.liveBlocks + 3);

    switch (GetParam().exit) {
    case Exit::Acknowledged: // the middle one first: an acknowledgement found past the head
        session->removeAcked(seqs[1], tickNow());
        session->removeAcked(seqs[2], tickNow());
        session->removeAcked(seqs[0], tickNow());
        break;
    case Exit::GivenUp:
        for (int sweep = 0; sweep < 3; ++sweep) {
            clock.advanceSeconds(kRetransmitSeconds);
            session->checkSendQueue(timeNow());
        }
        break;
    case Exit::Cleared: session->clearSendQueue(); break;
    case Exit::SessionDestroyed:
        delete session;
        session = nullptr;
        break;
    }
    heap::Usage expected = session ? before : withoutSession;
    if (session) {
        EXPECT_TRUE(session->sendQueue.empty());
        // An acknowledged packet may stay as the session's one spare, none beyond it.
        if (GetParam().exit == Exit::Acknowledged) {
            expected.liveBlocks += 1;
            expected.liveBytes += sizeof(OutPacket);
        }
    }
    EXPECT_TRUE(sameUsage(heap::usage(), expected)) << "a packet left the queue without being deleted";
    delete session;
    EXPECT_TRUE(sameUsage(heap::usage(), withoutSession)) << "the session's spare packet leaked";
}

INSTANTIATE_TEST_SUITE_P(Exits, PacketLeavingTheQueue,
                         ::testing::Values(ExitCase{"acknowledged", Exit::Acknowledged},
                                           ExitCase{"given_up", Exit::GivenUp},
                                           ExitCase{"cleared", Exit::Cleared},
                                           ExitCase{"session_destroyed", Exit::SessionDestroyed}),
                         [](const auto& param) { return std::string(param.param.name); });

// ---- the spare packet ------------------------------------------------------------------------

// In step with its server a session sends one packet, has it acknowledged, sends the next: the
// acknowledged packet's memory serves the next one, so that nothing is allocated per packet.
TEST(SparePacket, TheAcknowledgedPacketServesTheNextAndOnlyOneIsKept) {
    ManualClock clock;
    const TextCapture quiet = TextCapture::quiet();
    const heap::Usage withoutSession = heap::usage();
    auto* session = new SilentSession;

    OutPacket* first = session->createPacket(command::kData);
    OutPacket* second = session->createPacket(command::kData);
    session->sendReliable(first, timeNow());
    session->sendReliable(second, timeNow());
    const std::uint16_t firstSeq = first->seq;
    session->removeAcked(first->seq, tickNow());
    session->removeAcked(second->seq, tickNow());
    const heap::Usage withSpare = heap::usage();

    const std::uint64_t allocationsBefore = heap::allocations();
    OutPacket* reused = session->createPacket(command::kKeepAlive);
    EXPECT_EQ(heap::allocations(), allocationsBefore) << "the spare was not taken";
    EXPECT_TRUE(reused == first || reused == second);
    // Made afresh: the number, command and header are its own, nothing of the old packet's state.
    EXPECT_EQ(reused->seq, static_cast<std::uint16_t>(firstSeq + 2));
    EXPECT_EQ(reused->command, command::kKeepAlive);
    EXPECT_EQ(reused->cursor, kHeaderSize);
    EXPECT_EQ(reused->retryCount, 0);
    EXPECT_EQ(reused->queueNext, nullptr);
    EXPECT_EQ(reused->queuePrev, nullptr);

    OutPacket* fresh = session->createPacket(command::kData); // the spare is taken: allocated
    EXPECT_EQ(heap::allocations(), allocationsBefore + 1);
    EXPECT_NE(fresh, reused);
    EXPECT_EQ(heap::usage().liveBlocks, withSpare.liveBlocks + 1);

    session->sendReliable(reused, timeNow());
    session->sendReliable(fresh, timeNow());
    delete session;
    EXPECT_TRUE(sameUsage(heap::usage(), withoutSession));
}

// ---- the key in a freed login packet --------------------------------------------------------

struct KeySearch {
    std::uint8_t key[8];
    int blocksWithKey = 0;
    static void look(void* self, const unsigned char* block, std::size_t size) {
        auto* search = static_cast<KeySearch*>(self);
        if (size < sizeof search->key) return;
        if (std::search(block, block + size, search->key, search->key + sizeof search->key) !=
            block + size)
            ++search->blocksWithKey;
    }
};

// The login body carries the key in clear; whichever way the packet goes, its memory must not
// hand the key on to the next allocation.
TEST(LoginPacketMemory, HoldsNoKeyWhenFreed) {
    const Exit exits[] = {Exit::Acknowledged, Exit::Cleared, Exit::SessionDestroyed};
    for (const Exit exit : exits) {
        SCOPED_TRACE(static_cast<int>(exit));
        KeySearch search{{0x5a, 0xc3, 0x91, 0x0f, 0xe6, 0x27, 0xb8, 0x4d}};
        auto* session = new SilentSession;
        OutPacket* login = session->createPacket(command::kLogin);
        login->writeBlock(search.key, sizeof search.key);
        const std::uint16_t seq = login->seq;
        session->sendReliable(login, timeNow());

        const TextCapture quiet = TextCapture::quiet(); // lines go nowhere, and nothing is kept
        heap::watchReleases(&KeySearch::look, &search);
        if (exit == Exit::Acknowledged) session->removeAcked(seq, tickNow());
        if (exit == Exit::Cleared) session->clearSendQueue();
        delete session;
        heap::watchReleases(nullptr, nullptr);
        EXPECT_EQ(search.blocksWithKey, 0) << "the login key was left in freed memory";
    }
}

// Nor is an acknowledged login packet kept as the spare, where the key would stay in memory
// until the next packet is made.
TEST(LoginPacketMemory, IsNotKeptOnceAcknowledged) {
    const TextCapture quiet = TextCapture::quiet();
    SilentSession session;
    OutPacket* login = session.createPacket(command::kLogin);
    session.sendReliable(login, timeNow());
    session.removeAcked(login->seq, tickNow());
    EXPECT_EQ(session.sparePacket, nullptr);
}

} // namespace
