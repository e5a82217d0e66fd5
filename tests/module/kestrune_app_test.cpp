// The library's start-up and shutdown with the socket support failing on demand: which message
// is shown, whether the load is refused, and that every shutdown cleans up exactly once.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "module/kestrune_app.h"
#include "platform/platform.h"
#include "platform/testing.h"
#include "link/socket_registry.h"
#include "support/text_capture.h"

using namespace kestrune; // the library's internals under test


namespace {

const char* const kStartupFailedBytes = "WSAStartup \xe5\xa4\xb1\xe8\xb4\xa5"; // UTF-8

class KestruneAppTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::clearFaults();
        // Each case runs one cleanup more than it starts; start once more so that a system which
        // counts start-ups keeps the sockets of the other suites running.
        platform::startSockets();
        cleanupsBefore = platform::socketCleanupCount();
    }
    void TearDown() override { platform::clearFaults(); }

    int cleanups() const { return platform::socketCleanupCount() - cleanupsBefore; }

    TextCapture boxes{TextCapture::Channel::MessageBox};
    int cleanupsBefore = 0;
};

} // namespace

TEST_F(KestruneAppTest, StartupFailedTextIsWordForWord) {
    EXPECT_STREQ(kSocketStartupFailedText, kStartupFailedBytes);
    EXPECT_GT(std::strlen(kSocketSupportFailedText), 0u);
    EXPECT_STRNE(kSocketSupportFailedText, kSocketStartupFailedText);
}

TEST_F(KestruneAppTest, LoadAndUnloadStartAndCleanUpQuietly) {
    const std::size_t socketsBefore = socketRegistry().size();
    EXPECT_TRUE(runLibraryLoad());
    EXPECT_EQ(cleanups(), 0);
    EXPECT_EQ(socketRegistry().size(), socketsBefore); // no socket until a module exists
    runLibraryUnload();
    EXPECT_EQ(cleanups(), 1);
    EXPECT_TRUE(boxes.texts.empty());
}

TEST_F(KestruneAppTest, FailingSocketSupportRefusesTheLoadAfterItsShutdown) {
    platform::injectFault(platform::Fault::AsyncSocketSupport, 1);
    // Set as well, to show that the sockets start-up is not even tried.
    platform::injectFault(platform::Fault::SocketStartup, 10091);
    EXPECT_FALSE(runLibraryLoad());
    EXPECT_EQ(boxes.texts, std::vector<std::string>{kSocketSupportFailedText});
    EXPECT_EQ(cleanups(), 1);
}

TEST_F(KestruneAppTest, FailingSocketsStartupIsShownOnceAndTheLoadGoesOn) {
    platform::injectFault(platform::Fault::SocketStartup, 10091);
    EXPECT_TRUE(runLibraryLoad());
    EXPECT_EQ(boxes.texts, std::vector<std::string>{kStartupFailedBytes});
    EXPECT_EQ(cleanups(), 0);
    runLibraryUnload(); // cleans up even though the start-up failed
    EXPECT_EQ(cleanups(), 1);
    EXPECT_EQ(boxes.texts.size(), 1u);
}

TEST_F(KestruneAppTest, InstanceOperationsReportTheirOutcome) {
    CKestruneApp& app = theApp();
    EXPECT_EQ(&app, &theApp()); // one application object
    EXPECT_EQ(app.InitInstance(), 1);
    platform::injectFault(platform::Fault::SocketStartup, 10091);
    EXPECT_EQ(app.InitInstance(), 1);
    platform::injectFault(platform::Fault::AsyncSocketSupport, 1);
    EXPECT_EQ(app.InitInstance(), 0);
    EXPECT_EQ(cleanups(), 0); // start-up alone never cleans up
    EXPECT_EQ(app.ExitInstance(), 0);
    EXPECT_EQ(cleanups(), 1);
    EXPECT_EQ(boxes.texts, (std::vector<std::string>{kStartupFailedBytes, kSocketSupportFailedText}));
}
