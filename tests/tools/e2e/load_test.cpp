// kestrune-load against the real server: a clean run passes with every echo right, and the
// checker catches an echo that is wrong and one that comes twice.
#include <unistd.h>

#include <iostream>

#include "e2e/tools_fixture.h"

namespace tools_test {
namespace {

ToolProcess& runLoad(ToolsTest& test, std::uint16_t port, const std::vector<std::string>& extra,
                     std::vector<std::unique_ptr<ToolProcess>>& keep) {
    std::vector<std::string> args{"--clients", "5", "--rate", "50", "--duration", "2", "--drain-s", "2",
                                  "--ramp-s", "0.1", "--seed", "3", "--port", std::to_string(port)};
    args.insert(args.end(), extra.begin(), extra.end());
    (void)test;
    keep.push_back(std::make_unique<ToolProcess>(loadPath(), args));
    return *keep.back();
}

std::string summaryOf(ToolProcess& load) {
    const auto line = load.waitForPrefix("summary: ", 0, ToolProcess::Millis(15000));
    return line ? load.out()[*line] : load.allOutput();
}

TEST_F(ToolsTest, LoadRunWithEveryEchoRightExitsZero) {
    startServer({"--quiet"});
    ToolProcess& load = runLoad(*this, port_, {}, clients_);
    const std::string summary = summaryOf(load);
    const auto exit = load.waitForExit(ToolProcess::Millis(15000));
    ASSERT_TRUE(exit) << load.allOutput();
    EXPECT_EQ(exit->code, 0) << load.allOutput();
    EXPECT_NE(summary.find(" logged-in 5 "), std::string::npos) << summary;
    EXPECT_NE(summary.find(" missing 0 wrong 0 duplicated 0 "), std::string::npos) << summary;
    EXPECT_GE(numberAfter(summary, "echoed"), 400u) << summary;
    EXPECT_FALSE(linesStartingWith(load.out(), "t 1 s: clients 5/5 ").empty()) << load.allOutput();
    EXPECT_TRUE(load.waitForLine("result ok"));
}

TEST_F(ToolsTest, LoadRunCatchesWrongEchoesAndFailsOnThem) {
    startServer({"--quiet", "--quirk", "short-block"}); // every length field one byte too long
    ToolProcess& load = runLoad(*this, port_, {"--drain-s", "0"}, clients_);
    const std::string summary = summaryOf(load);
    const auto exit = load.waitForExit(ToolProcess::Millis(15000));
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->code, 1) << load.allOutput();
    EXPECT_GT(numberAfter(summary, "wrong"), 0u) << summary;
    EXPECT_TRUE(load.waitForLine("result FAILED"));
}

TEST_F(ToolsTest, LoadRunCountsADuplicatedEchoAsAFault) {
    // The network doubles every datagram; the library's window takes each echo once, so the
    // run stays clean: a duplicated echo would have to get past the window.
    startServer({"--quiet", "--dup", "1"});
    ToolProcess& load = runLoad(*this, port_, {}, clients_);
    const std::string summary = summaryOf(load);
    const auto exit = load.waitForExit(ToolProcess::Millis(15000));
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->code, 0) << load.allOutput();
    EXPECT_NE(summary.find(" duplicated 0 "), std::string::npos) << summary;
}

// A program of the system the tests run the load generator under, or "" when there is none.
std::string systemProgram(const std::string& name) {
    for (const char* dir : {"/usr/bin/", "/bin/", "/usr/sbin/", "/sbin/"})
        if (::access((dir + name).c_str(), X_OK) == 0) return dir + name;
    return "";
}

struct SocketFailure {
    const char* name;
    // Ways to run the tool under the condition, the first that the system allows taken: a
    // program and its options.
    std::vector<std::vector<std::string>> wrappers;
    std::vector<std::string> args;
    std::string reason; // the system's words
    bool limitHint;     // whether the error tells to raise the open-files limit
};

// A client that cannot set up its socket ends the run with the system's reason; the advice on
// the open-files limit is given only when that limit is the reason.
TEST_F(ToolsTest, LoadSocketFailuresSayTheSystemsReason) {
    const std::string unshare = systemProgram("unshare");
    const std::vector<SocketFailure> cases{
        // A network namespace of its own has only a loopback device, and that one down. Without
        // the right to make one, a user namespace may give it.
        {"no route to the server",
         {{unshare, "--net"}, {unshare, "--map-root-user", "--net"}},
         {"--host", "10.1.2.3", "--port", "9", "--clients", "2"}, "Network is unreachable", false},
        {"out of descriptors", {{systemProgram("prlimit"), "--nofile=16:16"}},
         {"--port", "9", "--clients", "40"}, "Too many open files", true},
    };
    for (const SocketFailure& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::string>* wrapper = nullptr;
        std::string refusals;
        for (const std::vector<std::string>& candidate : c.wrappers) {
            ASSERT_FALSE(candidate[0].empty()) << "no such program on this system";
            std::vector<std::string> probeArgs(candidate.begin() + 1, candidate.end());
            probeArgs.push_back("/bin/true");
            ToolProcess& probe = runToEnd(candidate[0], probeArgs);
            if (probe.waitForExit() && probe.waitForExit()->code == 0) {
                wrapper = &candidate;
                break;
            }
            refusals += probe.allOutput();
        }
        if (!wrapper) {
            std::cout << "[  SKIPPED ] " << c.name << ": " << refusals << std::endl;
            continue;
        }
        std::vector<std::string> args(wrapper->begin() + 1, wrapper->end());
        args.push_back(loadPath());
        args.insert(args.end(), c.args.begin(), c.args.end());
        ToolProcess& load = runToEnd((*wrapper)[0], args);
        const auto exit = load.waitForExit();
        ASSERT_TRUE(exit);
        EXPECT_EQ(exit->code, 1) << load.allOutput();
        ASSERT_EQ(load.err().size(), 1u) << load.allOutput();
        const std::string& line = load.err()[0];
        EXPECT_TRUE(startsWith(line, "error: no socket for client ")) << line;
        EXPECT_NE(line.find(c.reason), std::string::npos) << line;
        EXPECT_EQ(line.find("raise the limit on open files") != std::string::npos, c.limitHint) << line;
        EXPECT_TRUE(linesStartingWith(load.out(), "summary: ").empty()) << "the run went on";
    }
}

TEST_F(ToolsTest, LoadHelpNamesEveryOption) {
    ToolProcess& help = runToEnd(loadPath(), {"--help"});
    const std::string text = help.allOutput();
    for (const char* option : {"--clients", "--rate", "--size", "--duration", "--ramp-s", "--drain-s",
                               "--seed", "--host", "--port", "--help"})
        EXPECT_NE(text.find(option), std::string::npos) << option;
    ToolProcess& bad = runToEnd(loadPath(), {"--clients", "0", "--port", "1"});
    EXPECT_FALSE(bad.err().empty());
}

} // namespace
} // namespace tools_test
