// Winsock start-up and cleanup: the library's cleanup matches only a start-up of its own, so a
// failed start-up never ends the Winsock use of the rest of the process.
#include <gtest/gtest.h>

#include "win32_test_sockets.h"

using namespace win32_test;
namespace platform = kestrune::platform;

namespace {

// Winsock still works for the host (this test program holds its own start-up).
void expectHostSocketsWork() {
    AsyncSocket socket;
    EXPECT_TRUE(socket.create(0, kDatagram, 0, "127.0.0.1")) << "error " << socket.lastError();
}

TEST(Win32SocketStartup, StartAndCleanupArePaired) {
    ASSERT_EQ(platform::startSockets(), 0);
    platform::cleanupSockets();
    expectHostSocketsWork();
}

TEST(Win32SocketStartup, CleanupAfterAFailedStartLeavesOtherUsersAlone) {
    platform::injectFault(platform::Fault::SocketStartup, WSASYSNOTREADY);
    EXPECT_EQ(platform::startSockets(), WSASYSNOTREADY);
    platform::clearFaults();
    const int before = platform::socketCleanupCount();
    platform::cleanupSockets();
    EXPECT_EQ(platform::socketCleanupCount(), before + 1); // the shutdown ran all the same
    expectHostSocketsWork();
}

TEST(Win32SocketStartup, NestedStartsNeedAsManyCleanups) {
    ASSERT_EQ(platform::startSockets(), 0);
    ASSERT_EQ(platform::startSockets(), 0);
    platform::cleanupSockets();
    platform::cleanupSockets();
    platform::cleanupSockets(); // one more than started: must not take the host's
    expectHostSocketsWork();
}

TEST(Win32SocketStartup, AsyncSocketSupportFollowsItsFault) {
    EXPECT_TRUE(platform::startAsyncSocketSupport());
    platform::injectFault(platform::Fault::AsyncSocketSupport, 1);
    EXPECT_FALSE(platform::startAsyncSocketSupport());
    platform::clearFaults();
    EXPECT_TRUE(platform::startAsyncSocketSupport());
}

} // namespace
