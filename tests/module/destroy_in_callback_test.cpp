// A host may destroy its module from inside either callback. Nothing the library does after the
// callback may touch freed memory (the sanitizer and memcheck runs check that); the packet is
// still acknowledged, the link is gone once the notification has been handled, and a new module
// works.
#include <gtest/gtest.h>


#include "kestrune/kestrune.h"
#include "link/qor_link.h"
#include "support/text_capture.h"
#include "support/manual_clock.h"
#include "support/recording_host.h"
#include "support/test_server.h"

using namespace kestrune; // the library's internals under test

namespace {

constexpr std::uint8_t kKey[8] = {1, 2, 3, 4, 5, 6, 7, 8};

class SelfDestroyingHost final : public CKestruneModule {
public:
    explicit SelfDestroyingHost(bool* destroyed) : destroyed_(destroyed) {}
    ~SelfDestroyingHost() { *destroyed_ = true; }

    void UDP_OnRecvData(unsigned char*, unsigned short, unsigned short, unsigned short) override {
        delete this;
    }
    void UDP_OnLoginReply(unsigned short) override { delete this; }

private:
    bool* destroyed_;
};

enum class Callback { LoginReply, Data };

class DestroyInCallback : public ::testing::TestWithParam<Callback> {
protected:
    ManualClock clock;
    TextCapture out{TextCapture::Channel::TransportLine};
    TestServer server;
};

TEST_P(DestroyInCallback, FinishesAfterTheCallbackAndAcknowledgesThePacket) {
    bool destroyed = false;
    auto* host = new SelfDestroyingHost(&destroyed);
    char hostText[] = "127.0.0.1";
    char key[8];
    for (int i = 0; i < 8; ++i) key[i] = static_cast<char>(kKey[i]);
    host->UDP_Login(hostText, server.port(), 1, key);
    ASSERT_TRUE(server.waitForDatagrams(1));
    const std::uint16_t loginSeq = TestServer::headerOf(server.received().back()).seq;

    if (GetParam() == Callback::LoginReply) server.sendLoginReply(100, loginSeq, 1);
    else server.sendData(100, loginSeq, 1, 2, {3, 4});
    ASSERT_TRUE(server.waitForDatagrams(2));
    EXPECT_TRUE(destroyed);
    EXPECT_EQ(TestServer::headerOf(server.received().back()).command, command::kAck);
    EXPECT_EQ(TestServer::headerOf(server.received().back()).seq, 100);
    EXPECT_EQ(currentLink, nullptr);

    // The socket is closed: what the server sends now reaches nobody, and a new module works.
    server.sendData(101, 0, 1, 2, {5});
    server.settle();
    RecordingHost next;
    ASSERT_NE(currentLink, nullptr);
    next.login("127.0.0.1", server.port(), 2, kKey);
    ASSERT_TRUE(server.waitForDatagrams(3));
    EXPECT_EQ(TestServer::headerOf(server.received().back()).command, command::kLogin);
}

INSTANTIATE_TEST_SUITE_P(Callbacks, DestroyInCallback,
                         ::testing::Values(Callback::LoginReply, Callback::Data),
                         [](const auto& param) {
                             return param.param == Callback::LoginReply ? "LoginReply" : "Data";
                         });

TEST(DestroyInCallbackWithACopy, LeavesTheLinkToTheCopy) {
    ManualClock clock;
    TextCapture out{TextCapture::Channel::TransportLine};
    TextCapture err{TextCapture::Channel::ErrorLine}; // the copy is made as a second module, which stays idle
    TestServer server;
    bool destroyed = false;
    auto* host = new SelfDestroyingHost(&destroyed);
    RecordingHost copy;
    static_cast<CKestruneModule&>(copy) = *host;
    host->UDP_Login(const_cast<char*>("127.0.0.1"), server.port(), 1,
                    const_cast<char*>(reinterpret_cast<const char*>(kKey)));
    ASSERT_TRUE(server.waitForDatagrams(1));
    server.sendLoginReply(100, TestServer::headerOf(server.received().back()).seq, 1);
    ASSERT_TRUE(server.waitForDatagrams(2));
    EXPECT_TRUE(destroyed);
    ASSERT_NE(currentLink, nullptr);
    EXPECT_EQ(currentLink->moduleRefs, 1);
    unsigned char block[] = {1};
    copy.UDP_SendDataToServer(block, 1, 1, 1);
    EXPECT_TRUE(server.waitForDatagrams(3));
}

} // namespace
