// Debugger output and message boxes reach an installed sink byte for byte, one text per call.
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "support/capture.h"

namespace platform = kestrune::platform;

TEST(TextChannels, DebugOutputReachesTheSinkUnchanged) {
    DebugCapture capture;
    // GBK bytes are not UTF-8; they must arrive untouched.
    platform::debugOutput("\xb7\xfe\xce\xf1\xc6\xf7 packet");
    platform::debugOutput("");
    ASSERT_EQ(capture.texts.size(), 2u);
    EXPECT_EQ(capture.texts[0], "\xb7\xfe\xce\xf1\xc6\xf7 packet");
    EXPECT_EQ(capture.texts[1], "");
}

TEST(TextChannels, MessageBoxReachesTheSinkUnchanged) {
    MessageBoxCapture capture;
    platform::messageBox("WSAStartup \xe5\xa4\xb1\xe8\xb4\xa5");
    platform::messageBox("nCode: 10047");
    ASSERT_EQ(capture.texts.size(), 2u);
    EXPECT_EQ(capture.texts[0], "WSAStartup \xe5\xa4\xb1\xe8\xb4\xa5");
    EXPECT_EQ(capture.texts[1], "nCode: 10047");
}
