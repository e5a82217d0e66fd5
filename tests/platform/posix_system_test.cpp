// The POSIX defaults of the text channels and the tick counter's source.
#ifndef _WIN32

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>
#include <time.h>
#include <unistd.h>

#include "platform/platform.h"
#include "platform/text_channel.h"
#include "platform/testing.h"
#include "support/text_capture.h"

namespace platform = kestrune::platform;


namespace {

// Points a standard descriptor at a pipe while alive and hands back what was written to it.
class DescriptorCapture {
public:
    // Redirects in three steps: keep a duplicate of the original descriptor in saved_, then put
    // the pipe's write end in its place. If the pipe cannot be made, saved_ stays -1, nothing is
    // redirected and restore() has nothing to undo.
    explicit DescriptorCapture(int descriptor) : descriptor_(descriptor) {
        // Text that stdio still buffers from earlier code must go out to the real stream now;
        // flushed later, it would land in the pipe and count as captured.
        std::fflush(nullptr);
        if (::pipe(pipe_) != 0) return;
        saved_ = ::dup(descriptor_);
        ::dup2(pipe_[1], descriptor_);
    }
    ~DescriptorCapture() { restore(); }
    DescriptorCapture(const DescriptorCapture&) = delete;
    DescriptorCapture& operator=(const DescriptorCapture&) = delete;

    // Restores before reading, because read() reports the end of the data only once no write end
    // is open, and the redirected descriptor is itself one. Nothing drains the pipe until then, so
    // a test may write only as much as the pipe holds. Call it once: it closes the read end.
    std::string take() {
        restore();
        std::string text;
        char chunk[256];
        for (ssize_t n; (n = ::read(pipe_[0], chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(n));
        ::close(pipe_[0]);
        return text;
    }

private:
    void restore() {
        // Makes a second call do nothing, as when the destructor runs after take().
        if (saved_ < 0) return;
        // Flushes while the descriptor still leads to the pipe, so text buffered by stdio reaches
        // the capture and not the restored stream.
        std::fflush(nullptr);
        ::dup2(saved_, descriptor_);
        ::close(saved_);
        ::close(pipe_[1]); // the read end now sees the end of the data
        saved_ = -1;
    }
    int descriptor_;
    int pipe_[2] = {-1, -1};
    int saved_ = -1;
};

} // namespace

TEST(PosixSystem, MessageBoxIsOneLineOnStandardError) {
    DescriptorCapture error(2);
    platform::writeText(platform::TextChannel::MessageBox, platform::TextLevel::Error, "WSAStartup \xe5\xa4\xb1\xe8\xb4\xa5");
    platform::writeText(platform::TextChannel::MessageBox, platform::TextLevel::Error, "nCode: 98");
    EXPECT_EQ(error.take(), "WSAStartup \xe5\xa4\xb1\xe8\xb4\xa5\nnCode: 98\n");
}

TEST(PosixSystem, LinesReachTheirStandardStreamsWithALineEndEach) {
    DescriptorCapture output(1);
    DescriptorCapture error(2);
    platform::writeText(platform::TextChannel::TransportLine, platform::TextLevel::Info, "packet 7 is ACKed");
    platform::writeText(platform::TextChannel::ErrorLine, platform::TextLevel::Error, "unknown cmd 9");
    // An empty text still produces its line end, which is the second newline expected below. The
    // Warning level does not move it to standard error: the channel picks the stream.
    platform::writeText(platform::TextChannel::TransportLine, platform::TextLevel::Warning, "");
    EXPECT_EQ(output.take(), "packet 7 is ACKed\n\n");
    EXPECT_EQ(error.take(), "unknown cmd 9\n");
}

TEST(PosixSystem, ATapThatKeepsTheDefaultsLeavesTheStreamsAsTheyWere) {
    DescriptorCapture output(1);
    std::vector<std::string> seen;
    {
        // The lambda captures nothing and gets the vector through the context pointer. The inner
        // scope removes the tap before the output is examined.
        TextCapture tap([](void* context, const TextCapture::Text& text) {
            static_cast<std::vector<std::string>*>(context)->emplace_back(text.bytes, text.length);
        }, &seen, /*defaultsToo=*/true);
        platform::writeText(platform::TextChannel::TransportLine, platform::TextLevel::Info, "retransmit packet 3");
    }
    EXPECT_EQ(output.take(), "retransmit packet 3\n");
    EXPECT_EQ(seen, std::vector<std::string>{"retransmit packet 3"});
}

TEST(PosixSystem, DebugOutputIsSilentWithoutASink) {
    DescriptorCapture output(1);
    DescriptorCapture error(2);
    platform::writeText(platform::TextChannel::DebuggerText, platform::TextLevel::Debug, "[UDP] not shown");
    EXPECT_EQ(error.take(), "");
    EXPECT_EQ(output.take(), "");
}

TEST(PosixSystem, TickCountIsMonotonicMilliseconds) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Whole seconds become milliseconds and nanoseconds are cut down to them: 5 s and 250000000 ns
    // give 5250. The cast keeps the low 32 bits, so the count wraps after about 49.7 days.
    const auto expected = static_cast<std::uint32_t>(static_cast<std::uint64_t>(now.tv_sec) * 1000u +
                                                     static_cast<std::uint64_t>(now.tv_nsec) / 1000000u);
    // Unsigned subtraction stays right across the wrap: expected 4294967290 and a tick of 4 differ
    // by 10. A tick behind the clock reading gives a huge difference and fails too.
    EXPECT_LT(static_cast<std::uint32_t>(platform::tickCount() - expected), 1000u);
}

TEST(PosixSystem, SocketStartupOnlyFailsWhenInjected) {
    EXPECT_TRUE(platform::startAsyncSocketSupport());
    EXPECT_EQ(platform::startSockets(), 0);
    platform::injectFault(platform::Fault::AsyncSocketSupport, 1);
    platform::injectFault(platform::Fault::SocketStartup, 10091);
    EXPECT_FALSE(platform::startAsyncSocketSupport());
    // The injected number comes back as the result itself, where 0 means success.
    EXPECT_EQ(platform::startSockets(), 10091);
    platform::clearFaults();
    EXPECT_TRUE(platform::startAsyncSocketSupport());

    // Compared with a count read just before, so cleanups done earlier in the process do not
    // matter.
    const int before = platform::socketCleanupCount();
    platform::cleanupSockets();
    EXPECT_EQ(platform::socketCleanupCount(), before + 1);
}

#endif
