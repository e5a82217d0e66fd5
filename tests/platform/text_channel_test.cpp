// Every channel reaches a tap byte for byte, one text per call, with its channel and level; taps
// nest, and while one that keeps nothing back is set the defaults get nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/text_channel.h"
#include "support/text_capture.h"

namespace platform = kestrune::platform;

namespace {

// Fixes the channel and level, so the tests below vary only the text.
void debuggerText(const char* text) {
    platform::writeText(platform::TextChannel::DebuggerText, platform::TextLevel::Debug, text);
}

void messageBox(const char* text) {
    platform::writeText(platform::TextChannel::MessageBox, platform::TextLevel::Error, text);
}

} // namespace

TEST(TextChannels, DebugOutputReachesTheSinkUnchanged) {
    TextCapture capture{TextCapture::Channel::DebuggerText};
    // GBK bytes are not UTF-8; they must arrive untouched.
    debuggerText("\xb7\xfe\xce\xf1\xc6\xf7 packet");
    // An empty text is still a text: it must add an entry, not be skipped.
    debuggerText("");
    ASSERT_EQ(capture.texts.size(), 2u);
    EXPECT_EQ(capture.texts[0], "\xb7\xfe\xce\xf1\xc6\xf7 packet");
    EXPECT_EQ(capture.texts[1], "");
}

TEST(TextChannels, MessageBoxReachesTheSinkUnchanged) {
    // This form of TextCapture is given one channel and collects its texts in order, one entry per
    // call.
    TextCapture capture{TextCapture::Channel::MessageBox};
    messageBox("WSAStartup \xe5\xa4\xb1\xe8\xb4\xa5");
    messageBox("nCode: 10047");
    ASSERT_EQ(capture.texts.size(), 2u);
    EXPECT_EQ(capture.texts[0], "WSAStartup \xe5\xa4\xb1\xe8\xb4\xa5");
    EXPECT_EQ(capture.texts[1], "nCode: 10047");
}

// Uses the callback form of the tap, which gets the texts of all four channels in the order they
// were written.
TEST(TextChannels, EveryTextReachesTheTapWithItsChannelAndLevel) {
    // Holds its own std::string, so the checks after the writes do not rely on the pointer the
    // callback was given.
    struct Seen {
        platform::TextChannel channel;
        platform::TextLevel level;
        std::string text;
    };
    std::vector<Seen> seen;
    TextCapture tap([](void* context, const TextCapture::Text& text) {
        // Builds the string from pointer and length, so the callback does not need a terminating
        // zero. The vector arrives through the context pointer because the lambda captures
        // nothing.
        static_cast<std::vector<Seen>*>(context)->push_back({text.channel, text.level, {text.bytes, text.length}});
    }, &seen, false);
    platform::writeText(platform::TextChannel::TransportLine, platform::TextLevel::Info, "packet 3 is duplicated");
    platform::writeText(platform::TextChannel::ErrorLine, platform::TextLevel::Error, "unknown cmd 7");
    platform::writeText(platform::TextChannel::DebuggerText, platform::TextLevel::Debug, "[UDP] 1");
    platform::writeText(platform::TextChannel::MessageBox, platform::TextLevel::Error, "nCode: 1");
    // Stops the test here if a text is missing, since the lines below index up to seen[3].
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].channel, platform::TextChannel::TransportLine);
    EXPECT_EQ(seen[0].text, "packet 3 is duplicated");
    EXPECT_EQ(seen[1].channel, platform::TextChannel::ErrorLine);
    EXPECT_EQ(seen[1].level, platform::TextLevel::Error);
    EXPECT_EQ(seen[2].channel, platform::TextChannel::DebuggerText);
    EXPECT_EQ(seen[2].level, platform::TextLevel::Debug);
    EXPECT_EQ(seen[3].channel, platform::TextChannel::MessageBox);
    EXPECT_EQ(seen[3].text, "nCode: 1");
}

// An inner capture for another channel must not cut off the outer one: "inner" is written while
// both are set and still reaches out, while debug holds only "text". After debug is gone, out goes
// on collecting.
TEST(TextChannels, NestedCapturesEachSeeTheirChannel) {
    TextCapture out{TextCapture::Channel::TransportLine};
    {
        TextCapture debug{TextCapture::Channel::DebuggerText};
        platform::writeText(platform::TextChannel::TransportLine, platform::TextLevel::Info, "inner");
        debuggerText("text");
        EXPECT_EQ(debug.texts, std::vector<std::string>{"text"});
    }
    platform::writeText(platform::TextChannel::TransportLine, platform::TextLevel::Info, "outer");
    EXPECT_EQ(out.lines(), (std::vector<std::string>{"inner", "outer"}));
    // lines() gives the texts without line ends, while text() joins them with a newline after
    // each, the last included.
    EXPECT_EQ(out.text(), "inner\nouter\n");
}
