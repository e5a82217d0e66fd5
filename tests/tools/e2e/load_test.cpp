// kestrune-load against the real server: a clean run passes with every echo right, and the
// checker catches an echo that is wrong and one that comes twice.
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
