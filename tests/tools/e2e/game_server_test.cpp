// The example game server (examples/game_server/, on the server library) and kestrune-client,
// through the server's bad network: every move the server takes is answered once, with the
// score of the moves it has taken, whatever the network loses, copies or reorders.
#include <map>
#include <set>
#include <sstream>

#include "e2e/tools_fixture.h"

#ifdef KESTRUNE_GAME_SERVER_BIN

namespace tools_test {
namespace {

using Millis = ToolProcess::Millis;

TEST_F(ToolsTest, TheExampleGameServerAnswersEachMoveOnceThroughABadNetwork) {
    server_ = std::make_unique<ToolProcess>(
        KESTRUNE_GAME_SERVER_BIN, std::vector<std::string>{"--loss", "0.2", "--dup", "0.2",
                                                           "--reorder", "0.2", "--seed", "11"});
    const std::string prefix = "listening 127.0.0.1:";
    const auto listening = server().waitForPrefix(prefix);
    ASSERT_TRUE(listening) << server().allOutput();
    port_ = static_cast<std::uint16_t>(std::stoul(server().out()[*listening].substr(prefix.size())));

    ToolProcess& client = startClient({}, true);
    ASSERT_TRUE(logInThroughLosses(client, "login-reply 1", Millis(1500)))
        << client.allOutput() << server().allOutput();

    const int moves = 8;
    for (int i = 0; i < moves; ++i) client.writeLine("send 7 0 move-" + std::to_string(i));
    for (int round = 0; round < 3; ++round) {
        waitForQuiet(client, server(), 1500, 6000); // the server resends once a second
        client.writeLine("advance 10");
    }
    waitForQuiet(client, server(), 1500, 6000);

    // "data 100 N LEN HEX": N moves taken so far, the text "score S after move-i".
    std::set<int> moveCounts;
    std::map<std::string, int> answered;
    for (const std::string& line : linesStartingWith(client.out(), "data ")) {
        std::istringstream fields(line.substr(5));
        int code1 = 0, count = 0, length = 0;
        std::string hex;
        fields >> code1 >> count >> length >> hex;
        EXPECT_EQ(code1, 100) << line;
        EXPECT_TRUE(moveCounts.insert(count).second) << "answered twice: " << line;
        std::string text;
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
            text.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        const std::string expected = "score " + std::to_string(6 * count) + " after move-";
        EXPECT_EQ(text.rfind(expected, 0), 0u) << text;
        ++answered[text.substr(text.size() - 6)];
    }
    EXPECT_FALSE(answered.empty()) << client.allOutput();
    for (const auto& [move, count] : answered) EXPECT_EQ(count, 1) << move;
    EXPECT_EQ(linesStartingWith(server().out(), "move ").size(), moveCounts.size() + 0u)
        << "each move taken once, each answered";
}

} // namespace
} // namespace tools_test

#endif
