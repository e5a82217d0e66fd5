// The module's events on a real loopback socket, the manual clock driving the sweep's 10/20/30
// seconds and the 600000 ms silence.
#include <cstdio>
#include <cstring>

#include "loopback_fixture.h"
#include "support/event_recorder.h"

using namespace kestrune; // the library's internals under test

namespace e2e {
namespace {

// The recorder is attached to the host that the base set-up leaves ready, so LoopbackTest::SetUp
// must run first.
class Events : public LoopbackTest {
protected:
    void SetUp() override {
        LoopbackTest::SetUp();
        ASSERT_TRUE(events.attach(*host));
    }

    // Moves the calendar clock and sweeps, as a host does once a second.
    void sweepAfter(std::int64_t seconds) {
        // The sweep goes by these seconds; the silence tests use advanceMs instead.
        clock.advanceSeconds(seconds);
        host->UDP_CheckSendQueue();
    }

    EventRecorder events;
};

TEST_F(Events, LoginIsGivenUpAtTheThirdSweepAfterTwentySeconds) {
    const std::uint16_t seq = loginSeen();
    sweepAfter(10);
    sweepAfter(10);
    // The sweeps run at 10, 20 and 29 seconds: the first two resend the login, the third is a
    // second too early to give it up. One more second makes 30 and brings the event.
    sweepAfter(9);
    EXPECT_TRUE(events.events.empty());
    sweepAfter(1);
    ASSERT_EQ(events.events.size(), 1u);
    const EventRecorder::Event& e = events.events[0];
    EXPECT_EQ(e.kind, KESTRUNE_EVENT_LOGIN_TIMEOUT);
    EXPECT_EQ(e.seq, seq);
    EXPECT_EQ(e.command, command::kLogin);
    EXPECT_EQ(e.text, "login packet " + std::to_string(seq) +
                          " given up: no acknowledgement after two resends");
    // The transport's own line is still there, as before.
    EXPECT_NE(out.text().find("packet " + std::to_string(seq) + " time out\n"), std::string::npos);
    // A login given up has left the queue, so a later sweep reports nothing more.
    sweepAfter(10);
    EXPECT_EQ(events.events.size(), 1u);
}

TEST_F(Events, QueuedPacketsAreGivenUpWithTheirNumberAndCommand) {
    struct Case {
        const char* what;
        std::uint16_t command;
    };
    for (const Case& c : {Case{"data", command::kData}, Case{"keep-alive", command::kKeepAlive}}) {
        SCOPED_TRACE(c.what);
        events.events.clear();
        loggedIn();
        // Each pass logs in again on the same server, whose list keeps growing, so the wait is for
        // one datagram more than the list holds now.
        const std::size_t before = server.received().size();
        if (c.command == command::kData) send(pattern(12));
        else host->UDP_SendKeepActive();
        ASSERT_TRUE(server.waitForDatagrams(before + 1));
        const std::uint16_t seq = lastHeader().seq;
        sweepAfter(10);
        sweepAfter(10);
        EXPECT_TRUE(events.events.empty());
        sweepAfter(10);
        ASSERT_EQ(events.events.size(), 1u);
        EXPECT_EQ(events.events[0].kind, KESTRUNE_EVENT_PACKET_GIVEN_UP);
        EXPECT_EQ(events.events[0].seq, seq);
        EXPECT_EQ(events.events[0].command, c.command);
    }
}

TEST_F(Events, SilenceComesAt600001MsOnceWhicheverCallNoticesItAndEndsWithTheNextPacket) {
    // Both calls must report the silence alike. The server's numbers start at 100 in one pass and
    // 200 in the other, and the data packet sent later takes the next one, 101 or 201.
    for (const bool bySweep : {true, false}) {
        SCOPED_TRACE(bySweep ? "noticed by the sweep" : "noticed by UDP_NetCut");
        events.events.clear();
        const std::uint16_t loginSeq = loggedIn(bySweep ? 100 : 200);
        auto notice = [&] {
            if (bySweep) host->UDP_CheckSendQueue();
            else host->UDP_NetCut();
        };
        // Exactly 600000 ms is still no silence; the limit has to be passed, so the single
        // millisecond added below decides it.
        clock.advanceMs(600000);
        notice();
        EXPECT_TRUE(events.events.empty());
        clock.advanceMs(1);
        notice();
        ASSERT_EQ(events.kinds(), std::vector<std::int32_t>{KESTRUNE_EVENT_SILENT});
        EXPECT_EQ(events.events[0].silentMs, 600001u);
        EXPECT_EQ(events.events[0].text, "nothing heard from the server for 600001 ms");
        // The silence goes on and UDP_NetCut still returns true, but neither call reports it
        // twice. The time heard again is 600000 + 1 + 5000 = 605001 ms.
        clock.advanceMs(5000);
        EXPECT_TRUE(host->UDP_NetCut());
        host->UDP_CheckSendQueue();
        EXPECT_EQ(events.events.size(), 1u);

        // The first accepted packet ends it, before the packet's own callback.
        std::size_t eventsAtCallback = 0;
        // Counts the events at the moment the data callback runs: 2 shows that HEARD had already
        // been reported, where 1 would mean it came afterwards.
        host->insideCallback = [&] { eventsAtCallback = events.events.size(); };
        server.sendData(bySweep ? 101 : 201, loginSeq, 1, 2, pattern(3));
        server.settle();
        // The callback refers to a variable of this loop pass, so it must not outlive the pass.
        host->insideCallback = nullptr;
        ASSERT_EQ(events.kinds(),
                  (std::vector<std::int32_t>{KESTRUNE_EVENT_SILENT, KESTRUNE_EVENT_HEARD}));
        EXPECT_EQ(events.events[1].silentMs, 605001u);
        EXPECT_EQ(eventsAtCallback, 2u);
        EXPECT_FALSE(host->UDP_NetCut());
    }
}

TEST_F(Events, ARefusedPacketDoesNotEndTheSilence) {
    const std::uint16_t loginSeq = loggedIn(100);
    clock.advanceMs(600001);
    host->UDP_CheckSendQueue();
    // The two packets are refused on different grounds: this one has a fresh number but a foreign
    // session id, the next has the right session but repeats number 100. Neither counts as hearing
    // the server.
    server.send(101, loginSeq, command::kKeepAliveReply, {0, 0, 0, 0}, server.sessionId() + 1);
    server.sendData(100, 0, 1, 2, pattern(3)); // a copy of what came before
    server.settle();
    EXPECT_EQ(events.kinds(), std::vector<std::int32_t>{KESTRUNE_EVENT_SILENT});
}

TEST_F(Events, ARefusedLoginSaysWhy) {
    struct Case {
        const char* host;
        bool key;
        std::int32_t reason;
    };
    // The first three fail on the address although a key is given: a name, a multicast address and
    // the broadcast address. The last has a good address and no key, so the reason must differ.
    const Case cases[] = {
        {"game.example", true, KESTRUNE_LOGIN_REFUSED_ADDRESS},
        {"224.0.0.1", true, KESTRUNE_LOGIN_REFUSED_ADDRESS},
        {"255.255.255.255", true, KESTRUNE_LOGIN_REFUSED_ADDRESS},
        {"127.0.0.1", false, KESTRUNE_LOGIN_REFUSED_NO_KEY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        events.events.clear();
        err.clear();
        char hostText[32];
        std::snprintf(hostText, sizeof hostText, "%s", c.host);
        char key[8];
        std::memcpy(key, kKey, sizeof key);
        host->UDP_Login(hostText, server.port(), kUserId, c.key ? key : nullptr);
        ASSERT_EQ(events.events.size(), 1u);
        EXPECT_EQ(events.events[0].kind, KESTRUNE_EVENT_LOGIN_REFUSED);
        EXPECT_EQ(events.events[0].reason, c.reason);
        // The error line says the same.
        EXPECT_EQ(err.text(), events.events[0].text + "\n");
    }
    // The case without a key names the server's own address and port, so a login sent in spite of
    // the refusal would turn up here.
    server.settle();
    EXPECT_TRUE(server.received().empty());
}

TEST_F(Events, TheHostMayLogInAgainFromInsideTheLoginTimeout) {
    loginSeen();
    // Logs in while the sweep that gave up the old login is still running, so the sweep must cope
    // with a queue that changes under it.
    events.inside = [&](const EventRecorder::Event& e) {
        if (e.kind == KESTRUNE_EVENT_LOGIN_TIMEOUT) login();
    };
    for (int i = 0; i < 3; ++i) sweepAfter(10);
    ASSERT_EQ(events.kinds(), std::vector<std::int32_t>{KESTRUNE_EVENT_LOGIN_TIMEOUT});
    // The first login, its two resends and the new login make four.
    ASSERT_TRUE(server.waitForDatagrams(4));
    EXPECT_EQ(lastHeader().command, command::kLogin);
    // The new login has its own 30 seconds.
    sweepAfter(10);
    sweepAfter(10);
    EXPECT_EQ(events.events.size(), 1u);
    // The handler is still set, so this second timeout starts yet another login.
    sweepAfter(10);
    EXPECT_EQ(events.events.size(), 2u);
}

TEST_F(Events, TheHostMayDestroyTheModuleInsideAnEvent) {
    // Two packets fall due in one sweep: the first event destroys the module, and the second
    // never comes, since nothing is left to tell.
    loggedIn();
    send(pattern(4));
    send(pattern(5));
    ASSERT_TRUE(server.waitForDatagrams(4));
    events.inside = [&](const EventRecorder::Event&) { host.reset(); };
    // The loop tests host before each pass because sweepAfter calls through it, and the event at
    // 30 seconds has reset it.
    for (int i = 0; i < 3 && host; ++i) sweepAfter(10);
    EXPECT_FALSE(host);
    EXPECT_EQ(events.kinds(), std::vector<std::int32_t>{KESTRUNE_EVENT_PACKET_GIVEN_UP});
}

TEST_F(Events, TheHostMayDestroyTheModuleWhenTheServerIsHeardAgain) {
    const std::uint16_t loginSeq = loggedIn(100);
    clock.advanceMs(600001);
    // HEARD follows only a silence that was noticed, so UDP_NetCut has to report it before the
    // server speaks again.
    EXPECT_TRUE(host->UDP_NetCut());
    events.inside = [&](const EventRecorder::Event& e) {
        // The module goes while it is still handling the arriving packet, so nothing of it may be
        // touched once the event returns.
        if (e.kind == KESTRUNE_EVENT_HEARD) host.reset();
    };
    server.sendData(101, loginSeq, 1, 2, pattern(3));
    server.settle();
    EXPECT_FALSE(host);
    EXPECT_EQ(events.kinds(),
              (std::vector<std::int32_t>{KESTRUNE_EVENT_SILENT, KESTRUNE_EVENT_HEARD}));
}

TEST_F(Events, AnIdleSecondModuleTakesNoCallbackAndRemovingTheCallbackStopsEvents) {
    TextCapture quiet{TextCapture::Channel::ErrorLine};
    RecordingHost idle;
    // The refused call must leave the recorder on the first module; the next call then removes it
    // from there and returns 0.
    EXPECT_EQ(kestrune::setEventCallback(idle, &EventRecorder::take, &events), -1);
    EXPECT_EQ(kestrune::setEventCallback(*host, nullptr, nullptr), 0);
    loginSeen();
    // These are the 30 seconds that end in a login timeout event when a callback is set.
    for (int i = 0; i < 3; ++i) sweepAfter(10);
    EXPECT_TRUE(events.events.empty());
}

} // namespace
} // namespace e2e
