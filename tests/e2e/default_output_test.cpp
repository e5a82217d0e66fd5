// Installing the event callback and reading the statistics change nothing the library writes:
// the same session, run once bare and once observed, writes the same lines to standard output,
// standard error and the debugger, and sends the same datagrams. Both runs draw the same session
// numbers from a stand-in for the system's generator: with random ones, a base that happened to
// fall near the server's own numbers in one run and not in the other made the lines differ.
#include <cstring>
#include <regex>

#include "loopback_fixture.h"
#include "platform/testing.h"
#include "support/event_recorder.h"

using namespace kestrune; // the library's internals under test

namespace e2e {
namespace {

struct Written {
    std::string out;
    std::string err;
    std::vector<std::string> debug;
    std::vector<std::pair<std::uint16_t, std::size_t>> sent; // command and length
    std::uint16_t base = 0;                                 // the login's number
};

// Every number written as N, and the client's own sequence numbers also as their distance from
// the login's: what the two runs must have in common.
std::string shape(const std::string& text, std::uint16_t base) {
    static const std::regex number("[0-9]+");
    std::string out;
    auto begin = std::sregex_iterator(text.begin(), text.end(), number);
    std::size_t at = 0;
    for (auto it = begin; it != std::sregex_iterator(); ++it) {
        out += text.substr(at, static_cast<std::size_t>(it->position()) - at);
        const unsigned long value = std::stoul(it->str());
        const long offset = static_cast<long>(value) - static_cast<long>(base);
        out += offset >= 0 && offset < 100 ? "S+" + std::to_string(offset) : "N";
        at = static_cast<std::size_t>(it->position() + it->length());
    }
    return out + text.substr(at);
}

// Every draw the same bytes: session id 0x5a5a5a5b, first number 0x1a5a + 1, far from the
// numbers the test server uses.
struct FixedRandom final : kestrune::platform::RandomStandIn {
    void fill(void* buffer, std::size_t size) override { std::memset(buffer, 0x5a, size); }
};

class DefaultOutput : public LoopbackTest {
protected:
    void SetUp() override {
        LoopbackTest::SetUp();
        kestrune::platform::installRandomStandIn(&random);
    }
    void TearDown() override {
        kestrune::platform::installRandomStandIn(nullptr);
        LoopbackTest::TearDown();
    }
    FixedRandom random;

    // One session with something of every kind: a reply, data both ways, a copy, a foreign id, a
    // wrong version, a short datagram, an unknown command, resends, a give-up and a silence.
    Written run(bool observed) {
        host.reset();
        clock.setTick(0x00100000u);
        clock.setSeconds(1'800'000'000); // the same seed, so the same session numbers
        out.clear();
        err.clear();
        debug.texts.clear();
        server.clear();
        host = std::make_unique<RecordingHost>();
        EventRecorder events;
        if (observed) {
            EXPECT_TRUE(events.attach(*host));
            kestrune::statistics(*host);
        }
        const std::uint16_t loginSeq = loggedIn(100);
        // Each step waits for what the client answers, so that both runs see the same order.
        send(pattern(10));
        EXPECT_TRUE(server.waitForDatagrams(3));
        const std::uint16_t dataSeq = lastHeader().seq;
        server.sendData(101, dataSeq, 1, 2, pattern(4));
        EXPECT_TRUE(server.waitForDatagrams(4)); // its acknowledgement
        server.sendData(101, 0, 1, 2, pattern(4));
        EXPECT_TRUE(server.waitForDatagrams(5)); // the copy's
        server.send(102, 0, command::kKeepAliveReply, {}, server.sessionId() + 1);
        server.sendRaw(std::vector<std::uint8_t>(7, 1));
        server.send(103, 0, 9, {});
        server.settle();
        send(pattern(3));
        EXPECT_TRUE(server.waitForDatagrams(6));
        for (std::size_t i = 0; i < 3; ++i) {
            clock.advanceSeconds(10);
            host->UDP_CheckSendQueue();
            if (i < 2) {
                EXPECT_TRUE(server.waitForDatagrams(7 + i));
            }
            if (observed) kestrune::statistics(*host);
        }
        clock.advanceMs(600001);
        host->UDP_NetCut();
        host->UDP_CheckSendQueue();
        host->UDP_Logout();
        EXPECT_TRUE(server.waitForDatagrams(9));
        char badHost[] = "nowhere";
        char key[8] = {};
        host->UDP_Login(badHost, 1, 1, key);
        server.settle();
        if (observed) {
            EXPECT_FALSE(events.events.empty());
        }
        Written w;
        w.base = loginSeq;
        w.out = shape(out.text(), loginSeq);
        w.err = shape(err.text(), loginSeq);
        for (const std::string& text : debug.texts) w.debug.push_back(shape(text, loginSeq));
        for (const ReceivedDatagram& d : server.received())
            w.sent.emplace_back(TestServer::headerOf(d).command, d.bytes.size());
        return w;
    }
};

TEST_F(DefaultOutput, IsTheSameWithTheEventsAndStatisticsInUse) {
    const Written bare = run(false);
    const Written observed = run(true);
    EXPECT_EQ(observed.out, bare.out);
    EXPECT_EQ(observed.err, bare.err);
    EXPECT_EQ(observed.debug, bare.debug);
    EXPECT_EQ(observed.sent, bare.sent);
    // And it is the library's usual output, not nothing.
    EXPECT_NE(bare.out.find("packet S+2 time out\n"), std::string::npos) << bare.out;
    EXPECT_NE(bare.out.find("packet N is duplicated\n"), std::string::npos) << bare.out;
    EXPECT_NE(bare.err.find("unknown cmd N\n"), std::string::npos) << bare.err;
    EXPECT_EQ(bare.debug.size(), 4u); // three accepted packets and the silence
    EXPECT_EQ(bare.sent.size(), 9u);
}

} // namespace
} // namespace e2e
