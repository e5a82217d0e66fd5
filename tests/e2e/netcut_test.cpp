// The silence test: more than 600000 ms of the tick counter since the last accepted packet.
#include "loopback_fixture.h"

using namespace kestrune; // the library's internals under test

namespace e2e {
namespace {

using NetCut = LoopbackTest;

const char* const kLinePrefix = "[UDP] dwTimeSpan: ";

// The fixture's clock starts at 0x00100000, which is 1048576 ms, so a span measured from tick 0
// would exceed the limit and both calls would return true.
TEST_F(NetCut, CountsFromTheSessionsBirthNotFromTheSystemsBoot) {
    // The manual tick already stands far beyond 600000 when the module is made.
    EXPECT_FALSE(host->UDP_NetCut());
    login();
    EXPECT_FALSE(host->UDP_NetCut());
}

TEST_F(NetCut, LimitIsExclusiveAndTheLineIsWrittenOnEveryPositiveCall) {
    loggedIn();
    const std::uint32_t last = clock.tickCount();
    debug.texts.clear();
    clock.advanceMs(600000);
    EXPECT_FALSE(host->UDP_NetCut());
    EXPECT_TRUE(debug.texts.empty());
    clock.advanceMs(1);
    EXPECT_TRUE(host->UDP_NetCut());
    // A positive answer resets nothing: the second call at the same tick is true again and writes
    // the same line, hence two equal texts.
    EXPECT_TRUE(host->UDP_NetCut());
    ASSERT_EQ(debug.texts.size(), 2u);
    const std::string expected = std::string(kLinePrefix) + "600001, timeout: 600000, curTick: " +
                                 std::to_string(last + 600001) +
                                 ", lastTick:" + std::to_string(last);
    EXPECT_EQ(debug.texts[0], expected);
    EXPECT_EQ(debug.texts[1], expected);
}

TEST_F(NetCut, AcceptedPacketEndsTheSilenceButARefusedOneDoesNot) {
    const std::uint16_t loginSeq = loggedIn(100);
    clock.advanceMs(700000);
    EXPECT_TRUE(host->UDP_NetCut());
    server.send(101, loginSeq, command::kLoginReply, {1}, server.sessionId() + 1); // foreign id
    server.settle();
    EXPECT_TRUE(host->UDP_NetCut());
    // Reuses 101, which the refused packet must not have used up. The clock stands still, so only
    // the acceptance can change the answer.
    server.send(101, 0, command::kKeepAliveReply, {0, 0, 0, 0});
    server.settle();
    EXPECT_FALSE(host->UDP_NetCut());
}

TEST(NetCutWrap, SpanAcrossTheCountersWrapIsSmall) {
    ManualClock clock(0xffffff00u);
    TextCapture debug{TextCapture::Channel::DebuggerText};
    TextCapture out(TextCapture::Channel::TransportLine);
    TestServer server;
    RecordingHost host;
    host.login("127.0.0.1", server.port(), kUserId, kKey);
    ASSERT_TRUE(server.waitForDatagrams(1));
    clock.setTick(0xfffffff0u);
    server.sendLoginReply(100, TestServer::headerOf(server.received().back()).seq, 1);
    // The second datagram acknowledges the reply, so the reply was taken in at 0xfffffff0, before
    // the clock moves on.
    ASSERT_TRUE(server.waitForDatagrams(2));
    clock.advanceMs(0x20); // now 0x10, past the wrap
    // In 32-bit unsigned arithmetic 0x10 - 0xfffffff0 is 0x20, a silence of 32 ms.
    EXPECT_FALSE(host.UDP_NetCut());
    // The sum wraps to 599985, yet its unsigned distance from 0xfffffff0 is still 600001, one past
    // the limit.
    clock.setTick(0xfffffff0u + 600001u);
    EXPECT_TRUE(host.UDP_NetCut());
}

} // namespace
} // namespace e2e
