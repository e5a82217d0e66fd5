// The server's event lines on their way to standard output, never holding the server up: they
// collect in a bounded buffer that is written only as far as the reader takes it without waiting.
// When the reader stalls and the buffer is full, lines are dropped and counted, and once there is
// room again a line "N lines dropped" says how many went missing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace kestrune::server {

class LogOutput {
public:
    static constexpr std::size_t kDefaultCapacity = 1 << 20;

    // fd: where the lines go (standard output); it is written without blocking, whatever it is.
    explicit LogOutput(int fd, std::size_t capacity = kDefaultCapacity);
    ~LogOutput();
    LogOutput(const LogOutput&) = delete;
    LogOutput& operator=(const LogOutput&) = delete;

    // One line, without its end; kept if it fits, otherwise dropped and counted.
    void line(std::string_view text);
    // Writes what the reader takes now. Once the reader has been found full, lines only collect
    // until flush is called again (when the descriptor has room), to spare a system call a line.
    void flush();
    // Flushes for at most timeoutMs, for the last lines before the server stops.
    void drain(int timeoutMs);

    bool pending() const { return end_ > start_; }
    // The descriptor to watch for room when pending().
    int pollDescriptor() const { return fd_; }
    std::uint64_t dropped() const { return droppedTotal_; }

private:
    bool append(std::string_view text);
    long writeSome(const char* bytes, std::size_t n);

    int fd_;
    bool ownFd_ = false;
    bool socket_ = false;
    bool broken_ = false; // the reader went away for good: everything is dropped from now on
    bool full_ = false;   // the last write found no room
    std::vector<char> buffer_;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
    std::uint64_t droppedUnreported_ = 0;
    std::uint64_t droppedTotal_ = 0;
};

} // namespace kestrune::server
