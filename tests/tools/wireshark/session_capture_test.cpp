// Both tools in a session under loss and duplication with a resend, each writing its capture.
// The dissector's reading of each capture, frame by frame, must give what the tools printed:
// the client's lines about acknowledgements, duplicates, retransmissions, login replies and
// data, and the server's lines about what it received, with the codes and lengths of the data
// it decrypted.
#include <sys/stat.h>

#include <sstream>

#include "e2e/tools_fixture.h"
#include "wireshark/tshark.h"

namespace tools_test {
namespace {

using Millis = ToolProcess::Millis;

// Long enough that each step's datagrams have all passed before the next step starts, also on a
// loaded machine: the bad network's decisions then replay with the seed.
constexpr int kQuietMs = 300;

const std::vector<std::string> kFields = {
    "frame.number", "kestrune.direction", "kestrune.command_name", "kestrune.command", "kestrune.seq",
    "kestrune.ack", "kestrune.ack_result", "kestrune.window", "kestrune.dropped", "kestrune.resend_of", "kestrune.copy_of",
    "kestrune.acked_frame", "kestrune.login_reply.code", "kestrune.data.code1", "kestrune.data.code2",
    "kestrune.data.length", "kestrune.data.block", "kestrune.malformed", "kestrune.login.key"};

bool fromClient(const Frame& f) { return f.at("kestrune.direction") == "client → server"; }

std::vector<std::string> keep(const std::vector<std::string>& lines, const std::vector<std::string>& prefixes) {
    std::vector<std::string> out;
    for (const std::string& line : lines)
        for (const std::string& prefix : prefixes)
            if (startsWith(line, prefix)) {
                out.push_back(line);
                break;
            }
    return out;
}

// The client's lines, as the dissector's reading of its capture predicts them.
std::vector<std::string> predictedClientLines(const std::vector<Frame>& frames) {
    std::vector<std::string> lines;
    for (const Frame& f : frames) {
        const std::string& seq = f.at("kestrune.seq");
        if (fromClient(f)) {
            if (!f.at("kestrune.resend_of").empty()) lines.push_back("retransmit packet " + seq);
            continue;
        }
        // Strangers' datagrams (other tests' servers on this machine may reach a reused port)
        // and other sessions' are dropped before anything is printed.
        if (!f.at("kestrune.dropped").empty()) continue;
        const std::string& ack = f.at("kestrune.ack");
        if (f.at("kestrune.ack_result") == "ACKed") lines.push_back("packet " + ack + " is ACKed");
        if (f.at("kestrune.ack_result") == "ignored") lines.push_back("ACK packet " + ack + " is ignored");
        const std::string& window = f.at("kestrune.window");
        if (window == "copy" || window == "outside") {
            lines.push_back("packet " + seq + " is duplicated");
            continue;
        }
        const std::string& command = f.at("kestrune.command_name");
        if (command == "login reply") lines.push_back("login-reply " + f.at("kestrune.login_reply.code"));
        if (command == "data") {
            std::string line = "data " + f.at("kestrune.data.code1") + " " + f.at("kestrune.data.code2") + " " +
                               f.at("kestrune.data.length");
            if (!f.at("kestrune.data.block").empty()) line += " " + f.at("kestrune.data.block");
            lines.push_back(line);
        }
    }
    return lines;
}

// The numbers the client acknowledges, as the dissector's reading predicts them: each login
// reply and data packet the window accepts, and each copy of one it has.
std::vector<std::string> predictedAcks(const std::vector<Frame>& frames) {
    std::vector<std::string> acks;
    for (const Frame& f : frames) {
        if (fromClient(f)) continue;
        const std::string& command = f.at("kestrune.command_name");
        if (command != "login reply" && command != "data") continue;
        const std::string& window = f.at("kestrune.window");
        if (window == "accepted" || window == "copy" || window == "unnumbered") acks.push_back(f.at("kestrune.seq"));
    }
    return acks;
}

// A server line without its address and the parts the capture cannot tell ("login ... seq 88
// reply 0 seq 9001" -> "login seq 88"; "data ... codes 1 2 len 5 echo 9002" -> without the echo).
std::string serverEvent(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    if (words.size() < 4) return line;
    std::string kind = words[0];
    std::vector<std::string> rest(words.begin() + 2, words.end());
    if (kind == "login") {
        for (std::size_t i = 0; i + 1 < rest.size(); ++i)
            if (rest[i] == "seq") return "login seq " + rest[i + 1];
    }
    if (kind == "data" && rest.size() >= 2 && rest[rest.size() - 2] == "echo") rest.resize(rest.size() - 2);
    std::string out = kind;
    for (const std::string& w : rest) out += " " + w;
    return out;
}

// The server's received-packet events, as the dissector's reading of its capture predicts them.
std::vector<std::string> predictedServerEvents(const std::vector<Frame>& frames) {
    std::vector<std::string> events;
    for (const Frame& f : frames) {
        if (!fromClient(f)) continue;
        const std::string& seq = f.at("kestrune.seq");
        const std::string& command = f.at("kestrune.command_name");
        if (command == "ack") {
            events.push_back("ack seq " + seq + (f.at("kestrune.copy_of").empty() ? "" : " unknown"));
        } else if (!f.at("kestrune.resend_of").empty()) {
            events.push_back("duplicate cmd " + f.at("kestrune.command") + " seq " + seq);
        } else if (command == "login") {
            events.push_back("login seq " + seq);
        } else if (command == "data") {
            events.push_back("data seq " + seq + " codes " + f.at("kestrune.data.code1") + " " +
                             f.at("kestrune.data.code2") + " len " + f.at("kestrune.data.length"));
        } else if (command == "keep-alive") {
            events.push_back("keepalive seq " + seq);
        } else if (command == "logout") {
            events.push_back("logout seq " + seq);
        }
    }
    return events;
}

std::size_t count(const std::vector<std::string>& lines, const std::string& prefix) {
    return linesStartingWith(lines, prefix).size();
}

class SessionCapture : public ToolsTest {};

TEST_F(SessionCapture, DissectorReadsBothCapturesAsTheToolsPrintedThem) {
    REQUIRE_TSHARK();
    TempCapture files;
    const std::string clientCapture = files.dir() + "/client.pcap";
    const std::string serverCapture = files.dir() + "/server.pcap";
    // The server resends nothing within the test, so that its bad network's decisions follow
    // from the client's datagrams alone and the seed replays the same session.
    startServer({"--loss", "0.2", "--dup", "0.2", "--seed", "3", "--resend-ms", "600000",
                 "--pcap", serverCapture});
    ToolProcess& client = startClient({"--pcap", clientCapture}, true);
    waitForQuiet(client, server(), kQuietMs);

    // Ten data blocks of growing length and a keep-alive, one at a time; then two periods of 10
    // seconds, so that whatever is unacknowledged is resent (twice at most: nothing times out).
    int advances = 0;
    if (!client.waitForPrefix("login-reply ", 0, Millis(200))) {
        client.writeLine("advance 10");
        ++advances;
        waitForQuiet(client, server(), kQuietMs);
    }
    ASSERT_TRUE(client.waitForPrefix("login-reply ", 0, Millis(200))) << client.allOutput();
    std::vector<std::string> blocks;
    for (int i = 0; i < 10; ++i) {
        blocks.push_back(std::string(static_cast<std::size_t>(i * 3), static_cast<char>('a' + i)));
        client.writeLine("send 1 " + std::to_string(i) + " " + blocks.back());
        waitForQuiet(client, server(), kQuietMs);
    }
    client.writeLine("keepalive");
    waitForQuiet(client, server(), kQuietMs);
    for (; advances < 2; ++advances) {
        client.writeLine("advance 10");
        waitForQuiet(client, server(), kQuietMs);
    }
    client.writeLine("logout");
    waitForQuiet(client, server(), kQuietMs);
    client.closeInput();
    ASSERT_TRUE(client.waitForExit());
    server().terminate();
    ASSERT_TRUE(server().waitForExit());

    // Both captures hold the login key: readable by their owner only.
    for (const std::string& path : {clientCapture, serverCapture}) {
        struct stat st;
        ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
    }

    // The session had what it is meant to show.
    EXPECT_GT(count(server().out(), "drop "), 0u) << server().allOutput();
    EXPECT_GT(count(server().out(), "dup "), 0u) << server().allOutput();
    EXPECT_GT(count(client.out(), "retransmit packet "), 0u) << client.allOutput();
    std::size_t refusedCopies = 0;
    for (const std::string& line : client.out()) refusedCopies += endsWith(line, " is duplicated");
    EXPECT_GT(refusedCopies, 0u) << client.allOutput();

    // The client's capture: what it printed, and what it acknowledged.
    const Dissection c = dissect(clientCapture, kFields);
    ASSERT_TRUE(c.ran) << c.failure;
    EXPECT_TRUE(c.luaErrors.empty()) << c.luaErrors.front();
    ASSERT_FALSE(c.frames.empty());
    const std::vector<std::string> clientLines =
        keep(client.out(), {"packet ", "ACK packet ", "retransmit packet ", "login-reply ", "data "});
    EXPECT_EQ(predictedClientLines(c.frames), clientLines);
    std::vector<std::string> acks;
    for (const Frame& f : c.frames) {
        // Every frame is ours, the 20-byte ones that other UDP heuristics would take included.
        EXPECT_NE(f.at("kestrune.command_name"), "") << "frame " << f.at("frame.number");
        EXPECT_EQ(f.at("kestrune.malformed"), "");
        EXPECT_EQ(f.at("kestrune.login.key").find(kKeyHex), std::string::npos);
        // The network's copies of server packets are byte for byte the same: marked as such.
        if (f.at("kestrune.window") == "copy") {
            EXPECT_NE(f.at("kestrune.resend_of"), "");
        }
        if (fromClient(f) && f.at("kestrune.command_name") == "ack") {
            acks.push_back(f.at("kestrune.seq"));
            EXPECT_NE(f.at("kestrune.acked_frame"), "") << "ack of " << f.at("kestrune.seq");
        }
    }
    EXPECT_EQ(predictedAcks(c.frames), acks);
    // The client's data, decrypted with the key of the login in the capture, is what was sent.
    std::vector<std::string> sentBlocks;
    for (const Frame& f : c.frames)
        if (fromClient(f) && f.at("kestrune.command_name") == "data" && f.at("kestrune.resend_of").empty())
            sentBlocks.push_back(f.at("kestrune.data.code2") + " " + f.at("kestrune.data.block"));
    ASSERT_EQ(sentBlocks.size(), blocks.size());
    for (std::size_t i = 0; i < blocks.size(); ++i)
        EXPECT_EQ(sentBlocks[i], std::to_string(i) + " " + hexOf(blocks[i]));

    // The server's capture: the events it printed for what it received, and its resends.
    const Dissection s = dissect(serverCapture, kFields);
    ASSERT_TRUE(s.ran) << s.failure;
    EXPECT_TRUE(s.luaErrors.empty()) << s.luaErrors.front();
    std::vector<std::string> serverEvents;
    for (const std::string& line :
         keep(server().out(), {"login ", "data ", "keepalive ", "logout ", "ack ", "duplicate "}))
        serverEvents.push_back(serverEvent(line));
    EXPECT_EQ(predictedServerEvents(s.frames), serverEvents);
    std::size_t serverResends = 0;
    for (const Frame& f : s.frames) serverResends += !fromClient(f) && !f.at("kestrune.resend_of").empty();
    EXPECT_EQ(serverResends, count(server().out(), "resend "));
}

} // namespace
} // namespace tools_test
