// Copies share one link safely, and a second live module is refused instead of tearing down the
// process-wide state of the first.
#include <gtest/gtest.h>


#include "cipher/payload_cipher.h"
#include "link/qor_link.h"
#include "support/text_capture.h"
#include "support/manual_clock.h"
#include "support/recording_host.h"
#include "support/test_server.h"

using namespace kestrune; // the library's internals under test

namespace {

// Exercises how several module objects share the one process-wide link, watched through
// currentLink and its moduleRefs count. The first live module creates the link, assignment makes
// another module a holder of it, and the link goes when the last holder is destroyed. A module
// constructed while another is alive starts without a link, so the tests build a second host first
// and then assign to it. A local server shows what really goes out on the wire.
constexpr std::uint8_t kKey[8] = {1, 2, 3, 4, 5, 6, 7, 8};

class ModuleLifetime : public ::testing::Test {
protected:
    ManualClock clock;
    TextCapture out{TextCapture::Channel::TransportLine};
    TextCapture err{TextCapture::Channel::ErrorLine};
    TestServer server;
};

TEST_F(ModuleLifetime, CopyKeepsTheLinkAliveAfterTheOriginalIsGoneButCallbacksStop) {
    auto original = std::make_unique<RecordingHost>();
    original->login("127.0.0.1", server.port(), 1, kKey);
    ASSERT_TRUE(server.waitForDatagrams(1));
    const std::uint16_t loginSeq = TestServer::headerOf(server.received().back()).seq;
    RecordingHost copy;
    // Assigning through the base class hands over only the module part, so the copy keeps its own
    // record of callbacks, which must stay empty below.
    static_cast<CKestruneModule&>(copy) = *original;
    original.reset();
    ASSERT_NE(currentLink, nullptr);
    // The link outlives the object it calls back into, so its pointer to that object must be
    // cleared or the next packet would call a destroyed host.
    EXPECT_EQ(currentLink->module, nullptr);

    unsigned char block[] = {1, 2, 3};
    copy.UDP_SendDataToServer(block, 3, 1, 1);
    ASSERT_TRUE(server.waitForDatagrams(2));
    server.sendLoginReply(100, loginSeq, 1);
    server.sendData(101, 0, 1, 1, {9});
    server.settle();
    EXPECT_TRUE(copy.loginReplies.empty());
    EXPECT_TRUE(copy.data.empty());
    // One acknowledgement each for packets 100 and 101.
    EXPECT_EQ(server.withCommand(command::kAck).size(), 2u); // still handled and acknowledged
}

TEST_F(ModuleLifetime, LastModuleToLetGoDestroysTheLink) {
    {
        RecordingHost first;
        {
            CKestruneModule& base = first;
            RecordingHost second;
            static_cast<CKestruneModule&>(second) = base;
            EXPECT_EQ(currentLink->moduleRefs, 2);
        }
        ASSERT_NE(currentLink, nullptr);
        EXPECT_EQ(currentLink->moduleRefs, 1);
    }
    EXPECT_EQ(currentLink, nullptr);
}

TEST_F(ModuleLifetime, AssignmentReleasesWhatItsTargetHeld) {
    RecordingHost owner;
    RecordingHost refused; // a second live module: gets no link
    static_cast<CKestruneModule&>(refused) = owner;
    EXPECT_EQ(currentLink->moduleRefs, 2);
    // Counting the same holder again would give 3 here, and the link would then never reach zero.
    static_cast<CKestruneModule&>(refused) = owner; // the same link again: no change
    EXPECT_EQ(currentLink->moduleRefs, 2);
}

TEST_F(ModuleLifetime, SecondLiveModuleIsRefusedAndDoesNothing) {
    RecordingHost first;
    QorLink* const firstLink = currentLink;
    RecordingHost second;
    EXPECT_EQ(currentLink, firstLink);
    EXPECT_NE(err.text().find("another module is alive"), std::string::npos);

    second.login("127.0.0.1", server.port(), 1, kKey);
    unsigned char block[] = {1};
    second.UDP_SendDataToServer(block, 1, 1, 1);
    second.UDP_SendKeepActive();
    second.UDP_CheckSendQueue();
    second.UDP_Logout();
    clock.advanceMs(10'000'000);
    EXPECT_FALSE(second.UDP_NetCut());
    // The same 10,000 seconds of silence count as a cut for the module that has the link, so the
    // false above comes from having none.
    EXPECT_TRUE(first.UDP_NetCut());
    server.settle();
    // The first module never logs in, so any datagram here would have come from the refused one.
    EXPECT_TRUE(server.received().empty());
}

TEST_F(ModuleLifetime, AssignmentToItselfKeepsTheLink) {
    RecordingHost host;
    QorLink* const link = currentLink;
    CKestruneModule& same = host;
    static_cast<CKestruneModule&>(host) = same;
    EXPECT_EQ(currentLink, link);
    // Releasing before taking would drop the only reference and destroy the link during the
    // assignment.
    EXPECT_EQ(link->moduleRefs, 1);
    host.login("127.0.0.1", server.port(), 1, kKey);
    EXPECT_TRUE(server.waitForDatagrams(1));
}

// The key schedule of the last login goes with the module: the tables are released (and the
// schedule wiped) when the last module lets go of the link.
TEST_F(ModuleLifetime, LastModuleToLetGoReleasesTheCipher) {
    {
        RecordingHost host;
        host.login("127.0.0.1", server.port(), 1, kKey);
        EXPECT_TRUE(cipherReady());
        RecordingHost copy;
        static_cast<CKestruneModule&>(copy) = host;
    }
    // Both holders are gone by now, the copy first and then the host that logged in.
    EXPECT_FALSE(cipherReady());
    EXPECT_EQ(payloadCipher().keySchedule, nullptr);
}

TEST_F(ModuleLifetime, NewModuleWorksOnceTheFirstIsGone) {
    { RecordingHost first; }
    RecordingHost next;
    ASSERT_NE(currentLink, nullptr);
    next.login("127.0.0.1", server.port(), 1, kKey);
    EXPECT_TRUE(server.waitForDatagrams(1));
}

} // namespace
