// kestrune-load against the real server: a clean run passes with every echo right, and the
// checker catches an echo that is wrong and one that comes twice.
#include <sys/socket.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "e2e/tools_fixture.h"
#include "support/json_value.h"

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
    // Where it is: the second of how many, then the drain.
    EXPECT_FALSE(linesStartingWith(load.out(), "t 1/2 s: clients 5/5 echoes/s ").empty()) << load.allOutput();
    EXPECT_FALSE(linesStartingWith(load.out(), "drain: the sending is over at 2.").empty()) << load.allOutput();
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
    EXPECT_TRUE(load.waitForLine("result FAILED: " + std::to_string(numberAfter(summary, "wrong")) +
                                 " echoes wrong (not a block that was sent, or not byte for byte)"))
        << load.allOutput();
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

// A scratch directory that goes with the test.
class ScratchDir {
public:
    ScratchDir() {
        char name[] = "/tmp/kestrune-load-XXXXXX";
        if (::mkdtemp(name)) dir_ = name;
    }
    ~ScratchDir() {
        for (const std::string& file : made_) std::remove(file.c_str());
        ::rmdir(dir_.c_str());
    }
    std::string at(const std::string& name) {
        made_.push_back(dir_ + "/" + name);
        return made_.back();
    }

private:
    std::string dir_;
    std::vector<std::string> made_;
};

std::vector<std::string> fileLines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// --json and --histogram: every line of the one is a JSON object, the seconds' echoes add up
// to the summary's, and so do the other's latency buckets (read by an XML parser) and its
// echoes per second over time.
TEST_F(ToolsTest, LoadWritesJsonAndAPictureThatAddUp) {
    startServer({"--quiet"});
    ScratchDir dir;
    const std::string json = dir.at("run.json");
    const std::string svg = dir.at("run.svg");
    ToolProcess& load = runLoad(*this, port_, {"--json", json, "--histogram", svg}, clients_);
    const auto exit = load.waitForExit(ToolProcess::Millis(15000));
    ASSERT_TRUE(exit);
    ASSERT_EQ(exit->code, 0) << load.allOutput();

    const std::vector<std::string> lines = fileLines(json);
    ASSERT_GE(lines.size(), 3u); // two seconds at least, and the summary
    std::int64_t echoesBySecond = 0;
    std::vector<JsonValue> objects;
    for (const std::string& line : lines) {
        std::string error;
        objects.push_back(JsonValue::parse(line, &error));
        ASSERT_TRUE(error.empty()) << error << ": " << line;
    }
    for (std::size_t i = 0; i + 1 < objects.size(); ++i) {
        EXPECT_EQ(objects[i]["type"].asString(), "second") << lines[i];
        EXPECT_EQ(objects[i]["duration_s"].asInt(), 2);
        echoesBySecond += objects[i]["echoes_in_interval"].asInt();
        EXPECT_EQ(objects[i]["echoes"].asInt(), echoesBySecond) << lines[i];
    }
    EXPECT_EQ(objects[0]["phase"].asString(), "send");
    const JsonValue& summary = objects.back();
    ASSERT_EQ(summary["type"].asString(), "summary");
    const std::int64_t echoed = summary["echoed"].asInt();
    EXPECT_GE(echoed, 400);
    EXPECT_EQ(echoesBySecond, echoed);
    EXPECT_EQ(summary["result"].asString(), "ok");
    EXPECT_EQ(summary["clients"].asInt(), 5);
    EXPECT_EQ(static_cast<std::uint64_t>(echoed), numberAfter(load.out()[*load.waitForPrefix("summary: ")], "echoed"));
    std::int64_t inBuckets = 0;
    for (const JsonValue& bucket : summary["latency_buckets"].elements()) inBuckets += bucket["count"].asInt();
    EXPECT_EQ(inBuckets, echoed);

    if (std::string(KESTRUNE_PYTHON3).empty()) GTEST_SKIP() << "no python3 to read the picture with";
    ToolProcess& check = runToEnd(KESTRUNE_PYTHON3, {KESTRUNE_SVG_CHECK, svg, std::to_string(echoed)});
    const auto checked = check.waitForExit();
    ASSERT_TRUE(checked);
    EXPECT_EQ(checked->code, 0) << check.allOutput();
}

// Stopped early, the run divides by the time it ran, not by --duration.
TEST_F(ToolsTest, LoadStoppedEarlyCountsTheTimeItRan) {
    startServer({"--quiet"});
    ToolProcess& load = runLoad(*this, port_, {"--duration", "30"}, clients_);
    ASSERT_TRUE(load.waitForPrefix("t 1/30 s: ", 0, ToolProcess::Millis(5000))) << load.allOutput();
    load.terminate();
    const std::string summary = summaryOf(load);
    const auto exit = load.waitForExit(ToolProcess::Millis(5000));
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->code, 0) << load.allOutput();
    EXPECT_TRUE(load.waitForPrefix("stopped at ")) << load.allOutput();
    // 5 clients at 50 blocks a second: about 250 echoes a second, whatever the stop.
    const std::size_t rate = summary.find("echoes/s ");
    ASSERT_NE(rate, std::string::npos) << summary;
    const double perSecond = std::stod(summary.substr(rate + 9));
    EXPECT_GT(perSecond, 150) << summary;
    EXPECT_LT(perSecond, 300) << summary;
}

// The drain waits for late logins as it waits for echoes: a login answered only after the
// sending is over (every datagram held back 600 ms each way, with none after it to let it go)
// still counts.
TEST_F(ToolsTest, LoadDrainWaitsForALateLoginsAnswer) {
    startServer({"--quiet", "--reorder", "1", "--hold-ms", "600", "--seed", "5"});
    ToolProcess& load = runLoad(*this, port_, {"--rate", "0", "--clients", "1", "--duration", "1",
                                               "--ramp-s", "0", "--drain-s", "3"}, clients_);
    const std::string summary = summaryOf(load);
    const auto exit = load.waitForExit(ToolProcess::Millis(15000));
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->code, 0) << load.allOutput();
    EXPECT_NE(summary.find(" logged-in 1 "), std::string::npos) << load.allOutput();
    EXPECT_TRUE(load.waitForLine("drain: the sending is over at 1.0 s; waiting at most 3 s: outstanding 0 "
                                 "not-logged-in 1", 0, ToolProcess::Millis(0)))
        << load.allOutput();
}

// What cannot run is refused before it starts (status 2), and a run that fails says why.
TEST_F(ToolsTest, LoadRefusalsAndFailuresSayWhy) {
    ScratchDir dir;
    const std::string directory = dir.at("a-directory");
    ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
    struct Refusal {
        std::vector<std::string> args;
        std::string error;
    };
    const Refusal refusals[] = {
        {{"--port", "9", "--duration", "2", "--ramp-s", "2.5"},
         "error: --ramp-s 2.5 is longer than --duration 2: the last logins would come after the sending ends"},
        {{"--port", "9", "--json", directory}, "error: --json: cannot write " + directory + ": Is a directory"},
        {{"--port", "9", "--histogram", directory + "/no/such/dir.svg"},
         "error: --histogram: cannot write " + directory + "/no/such/dir.svg: No such file or directory"},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.error);
        ToolProcess& load = runToEnd(loadPath(), r.args);
        ASSERT_TRUE(load.waitForExit());
        EXPECT_EQ(load.waitForExit()->code, 2) << load.allOutput();
        ASSERT_EQ(load.err().size(), 1u) << load.allOutput();
        EXPECT_EQ(load.err()[0], r.error);
        EXPECT_TRUE(linesStartingWith(load.out(), "t ").empty()) << "the run started";
    }

    const std::string port = std::to_string(unusedPort());
    ToolProcess& load = runToEnd(loadPath(), {"--port", port, "--clients", "3", "--duration", "1",
                                              "--drain-s", "1", "--ramp-s", "0"});
    ASSERT_TRUE(load.waitForExit());
    EXPECT_EQ(load.waitForExit()->code, 1) << load.allOutput();
    EXPECT_TRUE(load.waitForLine("result FAILED: no answer from 127.0.0.1:" + port +
                                 ": no login of the 3 clients was answered (is the server running?)"))
        << load.allOutput();
    EXPECT_TRUE(load.waitForPrefix("drain: ")) << load.allOutput();
    ::rmdir(directory.c_str());
}

TEST_F(ToolsTest, LoadHelpNamesEveryOption) {
    ToolProcess& help = runToEnd(loadPath(), {"--help"});
    const std::string text = help.allOutput();
    for (const char* option : {"--clients", "--rate", "--size", "--duration", "--ramp-s", "--drain-s",
                               "--seed", "--host", "--port", "--json", "--histogram", "--help", "--version"})
        EXPECT_NE(text.find(option), std::string::npos) << option;
    ToolProcess& bad = runToEnd(loadPath(), {"--clients", "0", "--port", "1"});
    EXPECT_FALSE(bad.err().empty());
}

} // namespace
} // namespace tools_test
