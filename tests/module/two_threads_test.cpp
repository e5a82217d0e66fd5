// Two threads that make and destroy modules at the same time: at most one module is live at any
// moment, the other thread gets the documented refusal (NULL with KESTRUNE_ERROR_BUSY from the C
// interface, an idle module and its line from the class), and destroying a module never touches
// the other thread's socket or link (the sanitizer builds see a double free otherwise).
//
// The worker threads make no GoogleTest assertion: they count, and the test's thread checks.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

#include "kestrune/kestrune.h"
#include "kestrune/kestrune_c.h"
#include "kestrune/message_loop.h"
#include "kestrune/observe.h"
#include "link/qor_link.h"
#include "support/recording_host.h"
#include "support/text_capture.h"
#include "support/test_server.h"

using namespace kestrune; // the library's internals under test

namespace {

constexpr char kIdleLine[] = "Kestrune: another module is alive in this process; this one stays idle";
constexpr char kBusyText[] = "another module is alive in this process";

// Under Wine a round takes about a millisecond (the socket, its window and their Winsock calls).
#ifdef _WIN32
constexpr int kRounds = 800;
#else
constexpr int kRounds = 6000;
#endif

struct Tally {
    std::atomic<int> live{0};     // modules live right now, as the threads count them
    std::atomic<int> mostLive{0}; // the most there ever were at once
    std::atomic<int> made{0};
    std::atomic<int> refusedC{0};
    std::atomic<int> idleClass{0};
    std::atomic<int> wrongRefusals{0}; // a refusal other than the documented one
    std::atomic<int> failedCalls{0};   // a call on a live module that did not succeed
    std::atomic<int> idleLines{0};
    std::atomic<int> otherTexts{0};
    std::mutex firstOtherLock;
    std::string firstOther; // the first of the other texts, for the failure's message

    void enter() {
        const int now = ++live;
        int most = mostLive.load();
        while (now > most && !mostLive.compare_exchange_weak(most, now)) {
        }
    }
    void leave() { --live; }
};

// Sees every text the library writes, from either thread.
void countText(void* context, const TextCapture::Text& text) {
    auto* tally = static_cast<Tally*>(context);
    const std::string written(text.bytes, text.length);
    if (text.channel == TextCapture::Channel::ErrorLine && written == kIdleLine) ++tally->idleLines;
    else if (++tally->otherTexts == 1) {
        const std::lock_guard<std::mutex> hold(tally->firstOtherLock);
        tally->firstOther = written;
    }
}

bool statisticsServed(const CKestruneModule& module) {
    kestrune_statistics statistics{};
    statistics.size = sizeof statistics;
    return kestrune_cxx_get_statistics(&module, &statistics) == 0;
}

enum class Way { CInterface, Class };

void roundThroughC(Tally& tally) {
    kestrune_module* module = kestrune_module_create(nullptr, nullptr, nullptr);
    if (!module) {
        ++tally.refusedC;
        if (kestrune_last_error() != KESTRUNE_ERROR_BUSY ||
            std::strcmp(kestrune_last_error_text(), kBusyText) != 0)
            ++tally.wrongRefusals;
        kestrune_dispatch(0);
        return;
    }
    ++tally.made;
    tally.enter();
    kestrune_dispatch(0);
    kestrune_statistics statistics{};
    statistics.size = sizeof statistics;
    if (kestrune_get_statistics(module, &statistics) != KESTRUNE_OK) ++tally.failedCalls;
    tally.leave();
    if (kestrune_module_destroy(module) != KESTRUNE_OK) ++tally.failedCalls;
}

void roundThroughClass(Tally& tally) {
    RecordingHost module;
    kestrune_dispatch(0);
    if (!statisticsServed(module)) {
        ++tally.idleClass; // told by its line, which countText counts
        return;
    }
    ++tally.made;
    tally.enter();
    kestrune_dispatch(0);
    module.UDP_SendKeepActive(); // to nobody: the module has not logged in
    if (module.UDP_NetCut()) ++tally.failedCalls;
    tally.leave();
}

// Both threads leave wait() together: their next modules are made at the same moment.
class TwoThreadBarrier {
public:
    void wait() {
        const int generation = generation_.load();
        if (++arrived_ == 2) {
            arrived_ = 0;
            ++generation_;
            return;
        }
        while (generation_.load() == generation) std::this_thread::yield();
    }

private:
    std::atomic<int> arrived_{0};
    std::atomic<int> generation_{0};
};

// Every other round starts with both threads together, so that the two constructions meet;
// in the rounds between, one thread's construction meets the other's destruction.
void runRounds(Way way, Tally& tally, TwoThreadBarrier& together) {
    for (int i = 0; i < kRounds; ++i) {
        if (i % 2 == 0) together.wait();
        if (way == Way::CInterface) roundThroughC(tally);
        else roundThroughClass(tally);
    }
}

struct Pair {
    const char* name;
    Way first;
    Way second;
};

// Names the case in the test's listing instead of its bytes.
void PrintTo(const Pair& pair, std::ostream* out) { *out << pair.name; }

class TwoThreads : public ::testing::TestWithParam<Pair> {};

TEST_P(TwoThreads, NeverHaveTwoLiveModulesAndGetTheDocumentedRefusal) {
    Tally tally;
    TextCapture texts(countText, &tally, false);
    TwoThreadBarrier together;
    std::thread first(runRounds, GetParam().first, std::ref(tally), std::ref(together));
    std::thread second(runRounds, GetParam().second, std::ref(tally), std::ref(together));
    first.join();
    second.join();

    EXPECT_EQ(tally.mostLive.load(), 1);
    EXPECT_EQ(tally.made + tally.refusedC + tally.idleClass, 2 * kRounds);
    EXPECT_EQ(tally.wrongRefusals.load(), 0);
    EXPECT_EQ(tally.failedCalls.load(), 0);
    EXPECT_EQ(tally.idleLines.load(), tally.idleClass.load());
    EXPECT_EQ(tally.otherTexts.load(), 0) << "the first: " << tally.firstOther;
    EXPECT_EQ(currentLink, nullptr);
    // Whatever the interleaving was, the process is free for the next module.
    RecordingHost next;
    EXPECT_TRUE(statisticsServed(next));
}

INSTANTIATE_TEST_SUITE_P(Ways, TwoThreads,
                         ::testing::Values(Pair{"CAndC", Way::CInterface, Way::CInterface},
                                           Pair{"ClassAndClass", Way::Class, Way::Class},
                                           Pair{"CAndClass", Way::CInterface, Way::Class}),
                         [](const auto& param) { return std::string(param.param.name); });

// The C interface reports the refusal as its error code, on whichever thread: the class's line
// is for hosts of the class.
TEST(CInterfaceRefusal, IsBusyWithoutTheClassLine) {
    TextCapture err{TextCapture::Channel::ErrorLine};
    RecordingHost live;
    int otherThread = KESTRUNE_OK;
    std::thread other([&otherThread] {
        otherThread = kestrune_module_create(nullptr, nullptr, nullptr) ? KESTRUNE_OK
                                                                          : kestrune_last_error();
    });
    other.join();
    EXPECT_EQ(kestrune_module_create(nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(kestrune_last_error(), KESTRUNE_ERROR_BUSY);
    EXPECT_STREQ(kestrune_last_error_text(), kBusyText);
    EXPECT_EQ(otherThread, KESTRUNE_ERROR_BUSY);
    EXPECT_TRUE(err.lines().empty());
}

// A copy shares its original's link only on the link's own thread: made or assigned on another
// thread it is an idle module like any other second module, and letting go of it leaves the
// original's link alone.
TEST(CopyOnAnotherThread, IsIdleAndLeavesTheOriginalsLinkAlone) {
    TextCapture err{TextCapture::Channel::ErrorLine};
    RecordingHost original;
    ASSERT_TRUE(statisticsServed(original));
    bool copyServed = true;
    bool assignedServed = true;
    std::thread other([&] {
        RecordingHost copy(original);
        copyServed = statisticsServed(copy);
        RecordingHost assigned;
        static_cast<CKestruneModule&>(assigned) = original;
        assignedServed = statisticsServed(assigned);
    });
    other.join();
    EXPECT_FALSE(copyServed);
    EXPECT_FALSE(assignedServed);
    ASSERT_NE(currentLink, nullptr);
    EXPECT_EQ(currentLink->moduleRefs, 1);
    EXPECT_EQ(currentLink->holders.size(), 1u);
    EXPECT_TRUE(statisticsServed(original));
    // The copy, the assigned module's own construction, and the assignment: each stayed idle.
    EXPECT_EQ(err.lines(), std::vector<std::string>(3, kIdleLine));
}

// Destroys itself in its login-reply callback, then has another thread try to make a module
// while the library is still handling the reply.
class SelfDestroyingHost final : public CKestruneModule {
public:
    explicit SelfDestroyingHost(int* outcome) : outcome_(outcome) {}
    void UDP_OnRecvData(unsigned char*, unsigned short, unsigned short, unsigned short) override {}
    void UDP_OnLoginReply(unsigned short) override {
        int* const outcome = outcome_;
        delete this;
        *outcome = makeOnAnotherThread();
    }

    // KESTRUNE_OK when another thread could make a module, else why it could not.
    static int makeOnAnotherThread() {
        int outcome = KESTRUNE_ERROR_INTERNAL;
        std::thread other([&outcome] {
            kestrune_module* module = kestrune_module_create(nullptr, nullptr, nullptr);
            outcome = module ? KESTRUNE_OK : kestrune_last_error();
            if (module) kestrune_module_destroy(module);
        });
        other.join();
        return outcome;
    }

private:
    int* outcome_;
};

// A module destroyed inside its own callback leaves its link until the library has finished
// with the packet: until then the process still has its live module, and another thread is
// refused.
TEST(DestroyedInACallback, KeepsTheOtherThreadRefusedUntilTheLinkIsGone) {
    TextCapture out{TextCapture::Channel::TransportLine};
    TestServer server;
    int insideCallback = KESTRUNE_OK;
    auto* host = new SelfDestroyingHost(&insideCallback);
    char hostText[] = "127.0.0.1";
    char key[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    host->UDP_Login(hostText, server.port(), 1, key);
    ASSERT_TRUE(server.waitForDatagrams(1));
    server.sendLoginReply(100, TestServer::headerOf(server.received().back()).seq, 1);
    ASSERT_TRUE(server.waitForDatagrams(2)); // the acknowledgement: the callback has run
    EXPECT_EQ(insideCallback, KESTRUNE_ERROR_BUSY);
    EXPECT_EQ(currentLink, nullptr);
    EXPECT_EQ(SelfDestroyingHost::makeOnAnotherThread(), KESTRUNE_OK);
}

} // namespace
