// The server's event lines when their reader goes away: dropped and counted, and nothing left
// that the server's loop would wait to write.
#include "server/log_output.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace kestrune::server {
namespace {

// As the server runs: a write to a pipe nobody reads fails with EPIPE instead of ending it.
class PipeWithoutSignal : public ::testing::Test {
protected:
    void SetUp() override {
        previous_ = std::signal(SIGPIPE, SIG_IGN);
        ASSERT_EQ(::pipe(ends_), 0);
    }
    void TearDown() override {
        for (int& end : ends_)
            if (end >= 0) ::close(end);
        std::signal(SIGPIPE, previous_);
    }
    void closeReader() {
        ::close(ends_[0]);
        ends_[0] = -1;
    }
    int writer() const { return ends_[1]; }

private:
    int ends_[2] = {-1, -1};
    void (*previous_)(int) = SIG_DFL;
};

TEST_F(PipeWithoutSignal, LinesWaitingWhenTheReaderGoesAreDroppedAndNothingStaysPending) {
    LogOutput log(writer(), 1 << 20);
    // More than the pipe holds: the rest waits in the buffer for room.
    const std::string text(200, 'x');
    int lines = 0;
    while (!log.pending() && lines < 100000) {
        log.line(text);
        ++lines;
    }
    for (int i = 0; i < 50; ++i, ++lines) log.line(text);
    ASSERT_TRUE(log.pending());
    const std::uint64_t droppedBefore = log.dropped();

    closeReader();
    log.flush();
    EXPECT_FALSE(log.pending()) << "the server would wait for room on a pipe nobody reads";
    EXPECT_GE(log.dropped(), droppedBefore + 50) << "the waiting lines were not counted";

    const std::uint64_t droppedAfter = log.dropped();
    log.line(text);
    log.flush();
    EXPECT_FALSE(log.pending());
    EXPECT_EQ(log.dropped(), droppedAfter + 1);
}

} // namespace
} // namespace kestrune::server
