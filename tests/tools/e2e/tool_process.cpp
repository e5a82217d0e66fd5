/*
 * Runs a tool with posix_spawn and lets a test talk to it from a single thread. Output moves only
 * while pump() runs: it polls both read ends and hands the ready ones to readInto(), which cuts
 * the bytes into lines. The line waits scan what has been gathered, check the deadline and pump
 * for the time left; write() pumps too when the child's stdin is full. Once waitForExit() has
 * reaped the child and set exit_, the pid is no longer signalled or waited for.
 */
#include "e2e/tool_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Close-on-exec keeps these descriptors out of the child; the copies that dup2 puts on 0, 1 and 2
// lose the flag and stay. A child holding the write end of its own stdin would never see it end.
bool makePipe(int fds[2]) { return ::pipe2(fds, O_CLOEXEC) == 0; }

// Clamped to 0 because poll() takes a negative timeout as no limit. Part of a millisecond rounds
// down, so 0.4 ms left gives 0 and the caller goes round again without sleeping.
int remainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

} // namespace

ToolProcess::ToolProcess(const std::string& path, const std::vector<std::string>& args,
                         const std::vector<std::string>& env) {
    out_.lines = &outLines_;
    err_.lines = &errLines_;
    int in[2], out[2], err[2];
    if (!makePipe(in) || !makePipe(out) || !makePipe(err)) return;

    std::vector<std::string> argStrings{path};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    // The pointers refer into argStrings, which must not grow or change from here until the spawn;
    // envp depends on envStrings in the same way.
    std::vector<char*> argv;
    for (std::string& s : argStrings) argv.push_back(s.data());
    argv.push_back(nullptr);

    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "KESTRUNE_KEY=", 13) != 0) envStrings.emplace_back(*e);
    envStrings.insert(envStrings.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (std::string& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
    // The child's ends are closed in the parent either way. If the parent kept out[1] or err[1]
    // open, reading would never reach the end of the stream.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) {
        ::close(in[1]);
        ::close(out[0]);
        ::close(err[0]);
        return;
    }
    pid_ = pid;
    input_ = in[1];
    out_.fd = out[0];
    err_.fd = err[0];
    // A child that stops reading must not block the test on a write.
    ::fcntl(input_, F_SETFL, ::fcntl(input_, F_GETFL) | O_NONBLOCK);
}

ToolProcess::~ToolProcess() {
    // A reaped pid may already belong to another process, so it is signalled only while exit_ is
    // empty. The waitpid() after SIGKILL leaves no zombie behind.
    if (pid_ > 0 && !exit_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    for (int fd : {input_, out_.fd, err_.fd})
        if (fd >= 0) ::close(fd);
}

void ToolProcess::write(const std::string& bytes) {
    std::size_t done = 0;
    const auto deadline = Clock::now() + kDefaultWait;
    while (input_ >= 0 && done < bytes.size() && Clock::now() < deadline) {
        const ssize_t n = ::write(input_, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EAGAIN) {
            // Pumping rather than sleeping matters: a child stuck on a full stdout pipe cannot get
            // round to reading its input.
            pump(Millis(5)); // let the child make room
        } else if (n < 0 && errno != EINTR) {
            break;
        }
    }
}

void ToolProcess::closeInput() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
}

// Returns false only once the stream has ended and been closed; an interrupted or empty read
// counts as still open.
bool ToolProcess::readInto(Stream& stream) {
    char buffer[8192];
    const ssize_t n = ::read(stream.fd, buffer, sizeof buffer);
    if (n <= 0) {
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
        ::close(stream.fd);
        stream.fd = -1;
        if (!stream.pending.empty()) stream.lines->push_back(stream.pending);
        stream.pending.clear();
        return false;
    }
    stream.raw.append(buffer, static_cast<std::size_t>(n));
    // pending carries an unfinished line from one read to the next: "log", then "in" with a
    // newline, give one line, "login".
    for (ssize_t i = 0; i < n; ++i) {
        if (buffer[i] == '\n') {
            stream.lines->push_back(stream.pending);
            stream.pending.clear();
        } else {
            stream.pending.push_back(buffer[i]);
        }
    }
    return true;
}

void ToolProcess::pump(Millis timeout) {
    pollfd fds[2];
    Stream* streams[2];
    nfds_t count = 0;
    for (Stream* stream : {&out_, &err_}) {
        if (stream->fd < 0) continue;
        fds[count] = pollfd{stream->fd, POLLIN, 0};
        streams[count++] = stream;
    }
    if (count == 0) {
        // With both streams ended, poll() on no descriptors is a plain sleep, so waitForExit()
        // does not spin while the child still runs.
        if (timeout.count() > 0) ::poll(nullptr, 0, static_cast<int>(timeout.count()));
        return;
    }
    int wait = static_cast<int>(timeout.count());
    while (::poll(fds, count, wait) > 0) {
        bool any = false;
        for (nfds_t i = 0; i < count; ++i) {
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0 || streams[i]->fd < 0) continue;
            any = true;
            if (!readInto(*streams[i])) fds[i].fd = -1; // poll skips negative descriptors
        }
        if (!any) break;
        wait = 0; // drain what is there, then return
    }
}

std::optional<std::size_t> ToolProcess::waitForLine(
    const std::function<bool(const std::string&)>& match, std::size_t from, Millis timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // Scanning before the deadline check finds a line that came with the last pump, and makes
        // a timeout of 0 a look at what is there. match may see the same line many times, so it
        // should have no side effects.
        for (std::size_t i = from; i < outLines_.size(); ++i)
            if (match(outLines_[i])) return i;
        if (Clock::now() >= deadline || (out_.fd < 0)) return std::nullopt;
        pump(Millis(remainingMs(deadline)));
    }
}

std::optional<std::size_t> ToolProcess::waitForLine(const std::string& exact, std::size_t from,
                                                    Millis timeout) {
    return waitForLine([&exact](const std::string& line) { return line == exact; }, from, timeout);
}

std::optional<std::size_t> ToolProcess::waitForPrefix(const std::string& prefix, std::size_t from,
                                                      Millis timeout) {
    return waitForLine([&prefix](const std::string& line) { return line.rfind(prefix, 0) == 0; },
                       from, timeout);
}

bool ToolProcess::waitForCount(const std::string& prefix, std::size_t count, Millis timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (linesStartingWith(outLines_, prefix).size() >= count) return true;
        if (Clock::now() >= deadline || out_.fd < 0) return false;
        pump(Millis(remainingMs(deadline)));
    }
}

std::optional<std::size_t> ToolProcess::waitForErrorLine(
    const std::function<bool(const std::string&)>& match, std::size_t from, Millis timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        for (std::size_t i = from; i < errLines_.size(); ++i)
            if (match(errLines_[i])) return i;
        if (Clock::now() >= deadline || (err_.fd < 0)) return std::nullopt;
        pump(Millis(remainingMs(deadline)));
    }
}

std::string ToolProcess::allOutput() const { return out_.raw + err_.raw; }

std::optional<ToolProcess::Exit> ToolProcess::waitForExit(Millis timeout) {
    // A second waitpid() on a reaped child would fail, so the stored result answers later calls;
    // for a child that never started it is empty.
    if (exit_ || pid_ <= 0) return exit_;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        int status = 0;
        // WNOHANG keeps the loop going: the child may need its output pipes emptied before it can
        // end, so each round pumps for up to 10 ms.
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            Exit result;
            result.signaled = WIFSIGNALED(status);
            // SIGKILL gives signaled true and code 9; exit(3) gives false and 3.
            result.code = result.signaled ? WTERMSIG(status) : WEXITSTATUS(status);
            exit_ = result;
            // Whatever was written last, up to the end of both streams (bounded all the same).
            const auto drainDeadline = Clock::now() + Millis(1000);
            while ((out_.fd >= 0 || err_.fd >= 0) && Clock::now() < drainDeadline) pump(Millis(50));
            return exit_;
        }
        if (Clock::now() >= deadline) return std::nullopt;
        pump(Millis(std::min(10, remainingMs(deadline))));
    }
}

void ToolProcess::terminate() {
    if (pid_ > 0 && !exit_) ::kill(pid_, SIGTERM);
}

std::vector<std::string> linesStartingWith(const std::vector<std::string>& lines,
                                           const std::string& prefix, std::size_t from) {
    std::vector<std::string> found;
    for (std::size_t i = from; i < lines.size(); ++i)
        if (lines[i].rfind(prefix, 0) == 0) found.push_back(lines[i]);
    return found;
}
