// A tool run as a child process with its three standard streams on pipes, for the end-to-end
// tests of the command lines. Every wait is bounded; the destructor kills what still runs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class ToolProcess {
public:
    using Millis = std::chrono::milliseconds;
    static constexpr Millis kDefaultWait{5000};

    // env: extra "NAME=value" entries; KESTRUNE_KEY is never inherited from the test's own
    // environment, only given here.
    ToolProcess(const std::string& path, const std::vector<std::string>& args,
                const std::vector<std::string>& env = {});
    ~ToolProcess();
    ToolProcess(const ToolProcess&) = delete;
    ToolProcess& operator=(const ToolProcess&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    void writeLine(const std::string& line) { write(line + "\n"); }
    void write(const std::string& bytes);
    void closeInput();

    // Reads what has arrived on stdout and stderr, waiting at most timeout for the first byte.
    void pump(Millis timeout = Millis(0));

    // The index of the first stdout line at or after `from` for which match is true, waiting
    // for it at most timeout.
    std::optional<std::size_t> waitForLine(const std::function<bool(const std::string&)>& match,
                                           std::size_t from = 0, Millis timeout = kDefaultWait);
    std::optional<std::size_t> waitForLine(const std::string& exact, std::size_t from = 0,
                                           Millis timeout = kDefaultWait);
    std::optional<std::size_t> waitForPrefix(const std::string& prefix, std::size_t from = 0,
                                             Millis timeout = kDefaultWait);
    // Waits until at least count stdout lines start with prefix.
    bool waitForCount(const std::string& prefix, std::size_t count, Millis timeout = kDefaultWait);
    // The same on stderr.
    std::optional<std::size_t> waitForErrorLine(const std::function<bool(const std::string&)>& match,
                                                std::size_t from = 0, Millis timeout = kDefaultWait);

    const std::vector<std::string>& out() const { return outLines_; }
    const std::vector<std::string>& err() const { return errLines_; }
    // Everything either stream has carried, complete lines and a pending tail alike.
    std::string allOutput() const;

    // The exit status once the process has ended (waiting at most timeout), or nothing.
    struct Exit {
        bool signaled = false;
        int code = 0; // exit code, or the signal number when signaled
    };
    std::optional<Exit> waitForExit(Millis timeout = kDefaultWait);
    void terminate(); // SIGTERM

private:
    struct Stream {
        int fd = -1;
        std::string pending;
        std::vector<std::string>* lines = nullptr;
        std::string raw;
    };
    bool readInto(Stream& stream);

    pid_t pid_ = -1;
    int input_ = -1;
    Stream out_;
    Stream err_;
    std::vector<std::string> outLines_;
    std::vector<std::string> errLines_;
    std::optional<Exit> exit_;
};

// Lines of a vector that start with prefix.
std::vector<std::string> linesStartingWith(const std::vector<std::string>& lines,
                                           const std::string& prefix, std::size_t from = 0);
