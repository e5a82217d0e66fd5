// Each platform notification reaches the listener as its own call; only the connect event's
// error code is passed on, as success or failure.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/my_socket.h"

using namespace kestrune; // the library's internals under test


namespace {

class CallLog final : public SocketListener {
public:
    std::vector<std::string> calls;
    bool onSocketRead() override {
        calls.push_back("read");
        return false; // the socket ignores it
    }
    void onSocketConnect(bool succeeded) override { calls.push_back(succeeded ? "connect ok" : "connect failed"); }
    void onSocketWrite() override { calls.push_back("write"); }
    void onSocketClose() override { calls.push_back("close"); }
};

} // namespace

TEST(MySocket, NotificationsReachTheListener) {
    struct Case {
        unsigned event;
        int errorCode;
        const char* call; // nullptr: no call
    };
    const Case cases[] = {
        {platform::kEventRead, 0, "read"},
        {platform::kEventRead, 10050, "read"},
        {platform::kEventWrite, 0, "write"},
        {platform::kEventWrite, 10055, "write"},
        {platform::kEventConnect, 0, "connect ok"},
        {platform::kEventConnect, 10061, "connect failed"},
        {platform::kEventConnect, -1, "connect failed"},
        {platform::kEventClose, 0, "close"},
        {platform::kEventClose, 10053, "close"},
        {4, 0, nullptr},  // out-of-band data: not handled
        {8, 0, nullptr},  // incoming connection: not handled
        {64, 0, nullptr}, // not an event at all
    };
    for (const Case& c : cases) {
        CallLog log;
        CMySocket socket(&log);
        socket.notify(c.event, c.errorCode);
        const std::vector<std::string> expected =
            c.call ? std::vector<std::string>{c.call} : std::vector<std::string>{};
        EXPECT_EQ(log.calls, expected) << "event " << c.event << " code " << c.errorCode;
    }
}

TEST(MySocket, NewSocketHoldsNoSocketAndKeepsItsListener) {
    CallLog log;
    CMySocket socket(&log);
    EXPECT_EQ(socket.handle(), platform::kNoSocket);
    EXPECT_EQ(socket.listener, &log);
}
