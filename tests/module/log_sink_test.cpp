// The host's log sink: every text the library writes reaches it with its channel and a level,
// the debugger's GBK text also in UTF-8; with the defaults off nothing reaches standard output,
// standard error or the debugger's receiver, and with them on they get what they always got.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "kestrune/kestrune_c.h"
#include "kestrune/observe.h"
#include "module/kestrune_app.h"
#include "platform/testing.h"
#include "support/manual_clock.h"
#include "support/recording_host.h"
#include "support/test_server.h"
#include "transport/packet.h"

using namespace kestrune; // the library's internals under test

namespace {

// What std::cout or std::cerr receive while it lives.
class StreamRedirect {
public:
    explicit StreamRedirect(std::ostream& stream) : stream_(stream), saved_(stream.rdbuf(buffer_.rdbuf())) {}
    ~StreamRedirect() { stream_.rdbuf(saved_); }
    StreamRedirect(const StreamRedirect&) = delete;
    StreamRedirect& operator=(const StreamRedirect&) = delete;
    std::string text() const { return buffer_.str(); }

private:
    std::ostream& stream_;
    std::ostringstream buffer_;
    std::streambuf* saved_;
};

struct Logged {
    int32_t channel;
    int32_t level;
    std::string text;
    std::string utf8;
};

void keep(void* user, const kestrune_log_text* text) {
    static_cast<std::vector<Logged>*>(user)->push_back(
        {text->channel, text->level, std::string(text->text, text->length), text->utf8});
}

int debugReceived = 0;
void countDebug(void*, const char*) { ++debugReceived; }

// The sink for the test's lifetime.
class Sink {
public:
    explicit Sink(bool keepDefaults) { kestrune_set_log_sink(keep, &logged, keepDefaults ? 1 : 0); }
    ~Sink() { kestrune_set_log_sink(nullptr, nullptr, 0); }
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;

    // The texts of one channel, each with the line end its default destination adds.
    std::string lines(int32_t channel) const {
        std::string all;
        for (const Logged& l : logged)
            if (l.channel == channel) all += l.text + "\n";
        return all;
    }
    std::vector<Logged> of(int32_t channel) const {
        std::vector<Logged> out;
        for (const Logged& l : logged)
            if (l.channel == channel) out.push_back(l);
        return out;
    }
    std::vector<Logged> logged;
};

constexpr std::uint8_t kKey[8] = {1, 2, 3, 4, 5, 6, 7, 8};

// A session that makes the library write on every channel: transport lines, error lines and
// debugger texts; and a start-up failure's message box.
void session(TestServer& server, ManualClock& clock, bool withMessageBox) {
    RecordingHost host;
    host.login("127.0.0.1", server.port(), 7, kKey);
    ASSERT_TRUE(server.waitForDatagrams(1));
    const std::uint16_t loginSeq = TestServer::headerOf(server.received().back()).seq;
    server.sendLoginReply(100, loginSeq, 1);                // "packet N is ACKed", a debugger text
    server.sendData(100, 0, 1, 2, {3});                     // "packet 100 is duplicated"
    server.send(101, 0, 9, {});                             // "unknown cmd 9"
    server.sendRaw(std::vector<std::uint8_t>(5, 0));        // "packet size is too small"
    server.settle();
    unsigned char block[3] = {1, 2, 3};
    host.UDP_SendDataToServer(block, 3, 1, 1);
    for (int i = 0; i < 3; ++i) {                           // resends and the time-out
        clock.advanceSeconds(10);
        host.UDP_CheckSendQueue();
    }
    clock.advanceMs(600001);
    EXPECT_TRUE(host.UDP_NetCut());                         // the silence's debugger text
    char badHost[] = "nowhere";
    char key[8] = {};
    host.UDP_Login(badHost, 1, 7, key);                     // "login not sent: ..."
    if (withMessageBox) {
        kestrune::platform::injectFault(kestrune::platform::Fault::SocketStartup, 10091);
        theApp().InitInstance();                            // the message box
        kestrune::platform::clearFaults();
    }
    server.settle();
}

TEST(LogSink, CatchesEveryTextWithItsChannelAndNothingElseIsWritten) {
    ManualClock clock;
    TestServer server;
    ASSERT_TRUE(server.ok());
    debugReceived = 0;
    kestrune_set_debug_output(countDebug, nullptr);
    StreamRedirect out(std::cout);
    StreamRedirect err(std::cerr);
    std::vector<Logged> logged;
    {
        Sink sink(false);
        session(server, clock, true);
        logged = sink.logged;
    }
    kestrune_set_debug_output(nullptr, nullptr);
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(err.text(), "");
    EXPECT_EQ(debugReceived, 0);

    auto texts = [&](int32_t channel) {
        std::vector<std::string> all;
        for (const Logged& l : logged)
            if (l.channel == channel) all.push_back(l.text);
        return all;
    };
    const std::vector<std::string> transport = texts(KESTRUNE_LOG_TRANSPORT);
    ASSERT_GE(transport.size(), 6u);
    EXPECT_NE(std::find(transport.begin(), transport.end(), "packet size is too small"), transport.end());
    EXPECT_NE(std::find(transport.begin(), transport.end(), "packet 100 is duplicated"), transport.end());
    const std::vector<std::string> errors = texts(KESTRUNE_LOG_ERROR);
    EXPECT_NE(std::find(errors.begin(), errors.end(), "unknown cmd 9"), errors.end());
    EXPECT_NE(std::find(errors.begin(), errors.end(),
                        "login not sent: the server address is not an IPv4 unicast address"),
              errors.end());
    const std::vector<std::string> boxes = texts(KESTRUNE_LOG_MESSAGE_BOX);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0], "WSAStartup \xe5\xa4\xb1\xe8\xb4\xa5");

    // The received-packet text: GBK as written, and UTF-8 beside it.
    bool sawReceived = false;
    for (const Logged& l : logged) {
        if (l.channel != KESTRUNE_LOG_DEBUGGER || l.text.rfind("[UDP] 7 ", 0) != 0) continue;
        sawReceived = true;
        const std::string tick = l.text.substr(l.text.rfind(' ') + 1);
        EXPECT_EQ(l.text, "[UDP] 7 \xca\xd5\xb5\xbd\xb7\xfe\xce\xf1\xc6\xf7\xd0\xc5\xcf\xa2\xa3\xac\xb5\xb1\xc7\xb0Tick: " + tick);
        EXPECT_EQ(l.utf8, "[UDP] 7 收到服务器信息，当前Tick: " + tick);
    }
    EXPECT_TRUE(sawReceived);
    for (const Logged& l : logged) {
        EXPECT_EQ(l.text.find('\n'), std::string::npos) << "no line end";
        if (l.channel != KESTRUNE_LOG_DEBUGGER) {
            EXPECT_EQ(l.utf8, l.text);
        }
        EXPECT_GE(l.level, KESTRUNE_LOG_LEVEL_DEBUG);
        EXPECT_LE(l.level, KESTRUNE_LOG_LEVEL_ERROR);
    }
}

TEST(LogSink, WithTheDefaultsKeptTheyGetWhatTheyAlwaysGot) {
    ManualClock clock;
    TestServer server;
    ASSERT_TRUE(server.ok());
    StreamRedirect out(std::cout);
    StreamRedirect err(std::cerr);
    Sink sink(true);
    session(server, clock, false);
    // Every line that reached a stream reached the sink on that stream's channel, in order.
    EXPECT_NE(out.text(), "");
    EXPECT_EQ(out.text(), sink.lines(KESTRUNE_LOG_TRANSPORT));
    EXPECT_EQ(err.text(), sink.lines(KESTRUNE_LOG_ERROR));
}

} // namespace
