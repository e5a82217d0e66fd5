// Session ids and first sequence numbers cannot be computed from the time a client started: many
// modules made within one second all get different ids, none of them a draw of the runtime's
// generator seeded with that second, even when the system's generator fails.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "link/qor_link.h"
#include "platform/testing.h"
#include "support/text_capture.h"
#include "support/manual_clock.h"
#include "support/recording_host.h"
#include "transport/server_session.h"

using namespace kestrune; // the library's internals under test


namespace {

constexpr int kModules = 200;

struct Drawn {
    std::set<std::uint32_t> ids;
    std::set<std::uint16_t> bases;
};

// kModules modules, one after the other, all within the clock's one second.
Drawn drawFromModules() {
    Drawn drawn;
    for (int i = 0; i < kModules; ++i) {
        RecordingHost host;
        ServerSession* session = currentServerSession();
        if (session == nullptr) {
            ADD_FAILURE() << "no server session";
            break;
        }
        EXPECT_GE(session->sessionId, 1u);
        EXPECT_LE(session->sessionId, 0x80000000u);
        EXPECT_LE(session->nextSeq, 0x3fff);
        drawn.ids.insert(session->sessionId);
        drawn.bases.insert(session->nextSeq);
    }
    return drawn;
}

// What a generator seeded with a second near the clock's would give as ids: its first draws.
std::set<std::uint32_t> timeSeededIds(std::int64_t second) {
    std::set<std::uint32_t> ids;
    for (std::int64_t s = second - 5; s <= second + 5; ++s) {
        std::srand(static_cast<unsigned>(s));
        for (int draw = 0; draw < 8; ++draw)
            ids.insert((static_cast<std::uint32_t>(std::rand()) & 0x7fffffffu) + 1);
    }
    return ids;
}

class SessionNumbers : public ::testing::Test {
protected:
    ~SessionNumbers() override { platform::clearFaults(); }

    void expectUnpredictable(const Drawn& drawn) {
        EXPECT_EQ(drawn.ids.size(), static_cast<std::size_t>(kModules)) << "an id came twice";
        // 200 draws from 16384 bases repeat some; a fixed or time-derived base repeats them all.
        EXPECT_GT(drawn.bases.size(), static_cast<std::size_t>(kModules / 2));
        for (std::uint32_t id : timeSeededIds(clock.calendarSeconds()))
            EXPECT_EQ(drawn.ids.count(id), 0u) << "id " << id << " follows from the time";
    }

    ManualClock clock;
    TextCapture out{TextCapture::Channel::TransportLine};
};

TEST_F(SessionNumbers, ComeFromTheSystemGeneratorNotFromTheSecond) {
    expectUnpredictable(drawFromModules());
}

TEST_F(SessionNumbers, FallBackToMoreThanTheClockWhenTheSystemGeneratorFails) {
    platform::injectFault(platform::Fault::SystemRandom, 1);
    expectUnpredictable(drawFromModules());
}

TEST_F(SessionNumbers, TheRuntimeGeneratorIsStillSeededWithTheSecond) {
    // A host may draw from rand() after making the module and rely on the seed it set.
    std::srand(static_cast<unsigned>(clock.calendarSeconds()));
    const int firstDraw = std::rand();
    std::srand(1);
    RecordingHost host;
    EXPECT_EQ(std::rand(), firstDraw);
}

TEST_F(SessionNumbers, EveryLoginDrawsAFreshId) {
    RecordingHost host;
    const std::uint8_t key[8] = {};
    std::set<std::uint32_t> ids{currentServerSession()->sessionId};
    for (int i = 0; i < 50; ++i) {
        host.login("127.0.0.1", 9, 1, key);
        ids.insert(currentServerSession()->sessionId);
    }
    EXPECT_EQ(ids.size(), 51u);
}

} // namespace
