#include "server/log_output.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

namespace kestrune::server {

namespace {

// A descriptor of its own for the same pipe or terminal, opened non-blocking: setting the flag
// on the inherited one would set it for every process sharing it (a shell's terminal among them).
int openNonBlocking(int fd) {
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    return ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
}

} // namespace

LogOutput::LogOutput(int fd, std::size_t capacity) : fd_(fd), buffer_(capacity) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return;
    if (S_ISSOCK(info.st_mode)) {
        socket_ = true; // written with MSG_DONTWAIT
    } else if (S_ISFIFO(info.st_mode) || S_ISCHR(info.st_mode)) {
        const int own = openNonBlocking(fd);
        if (own >= 0) {
            fd_ = own;
            ownFd_ = true;
        } else if (S_ISFIFO(info.st_mode)) {
            // No /proc: a pipe is this process's own in practice, so its flag may be set.
            const int flags = ::fcntl(fd, F_GETFL);
            if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        }
    }
    // Regular files take what is written without waiting for a reader.
}

LogOutput::~LogOutput() {
    if (ownFd_) ::close(fd_);
}

long LogOutput::writeSome(const char* bytes, std::size_t n) {
    if (socket_) return ::send(fd_, bytes, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    return ::write(fd_, bytes, n);
}

bool LogOutput::append(std::string_view text) {
    const std::size_t need = text.size() + 1;
    if (buffer_.size() - end_ < need && start_ > 0) {
        std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
    }
    if (buffer_.size() - end_ < need) return false;
    std::memcpy(buffer_.data() + end_, text.data(), text.size());
    end_ += text.size();
    buffer_[end_++] = '\n';
    return true;
}

void LogOutput::line(std::string_view text) {
    if (broken_) {
        ++droppedTotal_;
        return;
    }
    if (droppedUnreported_ > 0) {
        const std::string report = std::to_string(droppedUnreported_) + " lines dropped";
        if (buffer_.size() - (end_ - start_) < report.size() + text.size() + 2 || !append(report)) {
            ++droppedUnreported_;
            ++droppedTotal_;
            return;
        }
        droppedUnreported_ = 0;
    }
    if (!append(text)) {
        ++droppedUnreported_;
        ++droppedTotal_;
        return;
    }
    // Written at once while the reader keeps up, so that lines come out as events happen.
    if (!full_) flush();
}

void LogOutput::flush() {
    full_ = false;
    while (start_ < end_ && !broken_) {
        const long n = writeSome(buffer_.data() + start_, end_ - start_);
        if (n > 0) {
            start_ += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            full_ = true;
            return;
        }
        // EPIPE and the like: nobody will read these lines, nor those still waiting. None is
        // kept: a line kept would have the server watch the descriptor for room that never
        // comes, and the descriptor, reporting its error at once, turn the wait into a spin.
        broken_ = true;
        droppedTotal_ += static_cast<std::uint64_t>(
            std::count(buffer_.begin() + static_cast<std::ptrdiff_t>(start_),
                       buffer_.begin() + static_cast<std::ptrdiff_t>(end_), '\n'));
        start_ = end_ = 0;
    }
    if (start_ == end_) start_ = end_ = 0;
}

void LogOutput::drain(int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    flush();
    while (pending() && !broken_) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return;
        pollfd watch{fd_, POLLOUT, 0};
        ::poll(&watch, 1, static_cast<int>(left.count()));
        flush();
    }
}

} // namespace kestrune::server
