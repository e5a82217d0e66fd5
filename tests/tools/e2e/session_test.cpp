// Keep-alive, logout and login again, the silence test, the key's sources, debugger output and
// the ways the client ends.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <unistd.h>

#include "e2e/tools_fixture.h"

namespace tools_test {
namespace {

// The client port the server names in its lines ("keepalive 127.0.0.1:PORT seq N").
std::string lastWord(const std::string& line) { return line.substr(line.rfind(' ') + 1); }

TEST_F(ToolsTest, KeepAliveIsAnsweredAndAcknowledged) {
    startServer();
    ToolProcess& client = loggedInClient();
    // Taken before the command, so an acknowledgement printed during the login cannot match.
    const std::size_t mark = client.out().size();
    client.writeLine("keepalive");
    const auto keepAlive = server().waitForPrefix("keepalive 127.0.0.1:");
    ASSERT_TRUE(keepAlive) << server().allOutput();
    // The sequence number comes from the server's line and must turn up in the client's, which
    // ties the acknowledgement to this very keep-alive.
    const std::string seq = lastWord(server().out()[*keepAlive]);
    EXPECT_TRUE(client.waitForLine("packet " + seq + " is ACKed", mark)) << client.allOutput();
}

TEST_F(ToolsTest, LogoutThenLoginStartsAFreshSession) {
    startServer();
    ToolProcess& client = loggedInClient();
    client.writeLine("send 1 1 before");
    ASSERT_TRUE(client.waitForPrefix("data 1 1 "));
    client.writeLine("logout");
    const auto logout = server().waitForPrefix("logout 127.0.0.1:");
    ASSERT_TRUE(logout) << server().allOutput();
    // The client forgot the logout packet as soon as it went, so the acknowledgement finds nothing.
    EXPECT_TRUE(client.waitForLine("ACK packet " + lastWord(server().out()[*logout]) + " is ignored"));

    // The first login already left a "login-reply 0" line; without the mark the wait below would
    // find that one and return at once.
    const std::size_t mark = client.out().size();
    client.writeLine("login");
    ASSERT_TRUE(client.waitForLine("login-reply 0", mark)) << client.allOutput();
    client.writeLine("send 2 2 after");
    EXPECT_TRUE(client.waitForLine("data 2 2 5 " + hexOf(std::string("after")), mark));

    // The server's output comes through a pipe of its own and may lag behind what the client has
    // shown, so wait for both lines before picking them out.
    ASSERT_TRUE(server().waitForCount("login ", 2));
    const auto logins = linesStartingWith(server().out(), "login ");
    ASSERT_EQ(logins.size(), 2u);
    EXPECT_NE(numberAfter(logins[0], "session"), numberAfter(logins[1], "session"))
        << "a new login draws a new session id";
}

TEST_F(ToolsTest, LoginWithoutLogoutReplacesTheSession) {
    startServer();
    ToolProcess& client = loggedInClient();
    const std::size_t mark = client.out().size();
    client.writeLine("login");
    ASSERT_TRUE(client.waitForLine("login-reply 0", mark));
    // No logout came first, so the server has to mark this login as a repeated one.
    EXPECT_TRUE(server().waitForLine([](const std::string& line) {
        return startsWith(line, "login ") && line.find(" again ") != std::string::npos;
    }));
    client.writeLine("send 5 5 x");
    // One byte, 78, is the letter x in hex: without --text bodies are printed that way.
    EXPECT_TRUE(client.waitForLine("data 5 5 1 78", mark));
}

TEST_F(ToolsTest, NetCutIsNoWhileTheServerAnswers) {
    startServer();
    ToolProcess& client = loggedInClient();
    client.writeLine("netcut");
    EXPECT_TRUE(client.waitForLine("netcut no"));
}

TEST_F(ToolsTest, DebugShowsTheReceivedPacketLineInUtf8) {
    startServer();
    ToolProcess& client = loggedInClient({"--debug", "--user", "31"});
    // Only the start of the line is compared, as the tick after it changes from run to run. The 31
    // is the value given to --user.
    EXPECT_TRUE(client.waitForErrorLine([](const std::string& line) {
        return startsWith(line, "[UDP] 31 \xe6\x94\xb6\xe5\x88\xb0\xe6\x9c\x8d\xe5\x8a\xa1\xe5\x99\xa8"
                                "\xe4\xbf\xa1\xe6\x81\xaf\xef\xbc\x8c\xe5\xbd\x93\xe5\x89\x8d"
                                "Tick: ");
    })) << client.allOutput();
}

TEST_F(ToolsTest, WithoutDebugTheDebuggerTextStaysHidden) {
    startServer();
    ToolProcess& client = loggedInClient();
    client.writeLine("quit");
    // Waiting for the exit first makes the check cover all the client wrote to standard error, its
    // ending included.
    ASSERT_TRUE(client.waitForExit());
    EXPECT_TRUE(client.err().empty()) << client.allOutput();
}

// A temporary file with the given content, removed when the object goes. It has to outlive the
// start of the client that is handed its path.
class KeyFile {
public:
    explicit KeyFile(const std::string& content) {
        // A writable array, not a pointer to a literal, because mkstemp replaces the XXXXXX in
        // place and creates the file under that name.
        char name[] = "/tmp/kestrune-key-XXXXXX";
        const int fd = ::mkstemp(name);
        if (fd >= 0) ::close(fd);
        path_ = name;
        // The unnamed stream is closed at the end of this statement, so the content is written out
        // before the constructor returns. Binary mode keeps the bytes as given.
        std::ofstream(path_, std::ios::binary) << content;
    }
    ~KeyFile() { std::remove(path_.c_str()); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Removing the variable is not enough: the process's environment block, which others of the
// same user can read in /proc/PID/environ for the life of the process, still held the value.
// It goes whatever else is given: a key file beside it (the file wins), or a value that is no
// key at all.
TEST_F(ToolsTest, KeyFromTheEnvironmentIsGoneFromTheEnvironmentBlock) {
    struct Case {
        const char* name;
        std::vector<std::string> values; // of KESTRUNE_KEY: a parent may pass the name twice
        bool keyFile;                    // --key-file with the test key as well
    };
    const std::vector<Case> cases{
        {"variable only", {kKeyHex}, false},
        {"variable twice", {kKeyHex, "0123456789abcdef"}, false},
        {"variable and key file, same key", {kKeyHex}, true},
        {"variable and key file, another key in the variable", {"0123456789abcdef"}, true},
        {"variable and key file, no key in the variable", {"nonsense-but-secret"}, true},
    };
    // One server serves all the cases; each client quits before the next one starts.
    startServer();
    const KeyFile file(std::string(kKeyHex) + "\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::string> options =
            c.keyFile ? std::vector<std::string>{"--key-file", file.path()} : std::vector<std::string>{};
        std::vector<std::string> env;
        // One entry per value, so the case with two values passes the same name twice.
        for (const std::string& value : c.values) env.push_back("KESTRUNE_KEY=" + value);
        ToolProcess& client = startClient(options, false, env);
        // The reply shows that the client has taken its key and used it, so the block is read
        // after that point. The client must still be running then, as its /proc entry goes with
        // it; hence the quit comes last.
        ASSERT_TRUE(client.waitForPrefix("login-reply ")) << client.allOutput();
        std::ifstream environ("/proc/" + std::to_string(client.pid()) + "/environ", std::ios::binary);
        ASSERT_TRUE(environ) << "no /proc here";
        // Read to the end as raw characters, since the entries are separated by zero bytes and a
        // read by lines or words would not fit.
        const std::string block((std::istreambuf_iterator<char>(environ)), std::istreambuf_iterator<char>());
        // Guards the checks below: an empty block would contain no key either and let them pass.
        ASSERT_NE(block.find("PATH="), std::string::npos) << "the block was not read";
        for (const std::string& value : c.values) {
            // Its head and its tail: a wipe that stops short, or starts late, leaves one of them.
            EXPECT_EQ(block.find(value.substr(0, 8)), std::string::npos) << value << " is still there";
            // For nonsense-but-secret the two pieces are "nonsense" and "t-secret". A value needs
            // at least eight characters, or the subtraction wraps round and substr throws.
            EXPECT_EQ(block.find(value.substr(value.size() - 8)), std::string::npos) << value << " is still there";
        }
        client.writeLine("quit");
        ASSERT_TRUE(client.waitForExit());
    }
}

TEST_F(ToolsTest, KeyFromAFileWinsOverTheEnvironment) {
    startServer();
    // The line end after the key is part of the test: a file written by an editor or echo has one.
    const KeyFile file(std::string(kKeyHex) + "\n");
    // A broken variable beside a good file: the file is what counts.
    ToolProcess& client = startClient({"--key-file", file.path()}, false, {"KESTRUNE_KEY=nonsense"});
    EXPECT_TRUE(client.waitForLine("login-reply 0")) << client.allOutput();
    client.writeLine("send 1 2 k");
    EXPECT_TRUE(client.waitForLine("data 1 2 1 6b")) << "the server decrypts with the file's key";
}

TEST_F(ToolsTest, EndOfInputQuits) {
    startServer();
    ToolProcess& client = loggedInClient();
    client.closeInput();
    const auto exit = client.waitForExit();
    ASSERT_TRUE(exit);
    EXPECT_FALSE(exit->signaled);
    // The login was answered before the input ended, so the end of input counts as an ordinary
    // quit.
    EXPECT_EQ(exit->code, 0);
}

TEST_F(ToolsTest, ALastLineWithoutItsLineEndStillRuns) {
    startServer();
    ToolProcess& client = loggedInClient();
    // No line end here: the client has to run what is left in its buffer when the input closes.
    client.write("netcut");
    client.closeInput();
    ASSERT_TRUE(client.waitForExit());
    // Checking the last line also shows that nothing was printed after the answer.
    EXPECT_EQ(client.out().back(), "netcut no");
}

TEST_F(ToolsTest, LinesMayEndInCrLf) {
    startServer();
    ToolProcess& client = loggedInClient();
    client.write("send 1 2 abc\r\n");
    // Three bytes exactly: a carriage return taken as part of the text would give length 4 and a
    // trailing 0d.
    EXPECT_TRUE(client.waitForLine("data 1 2 3 616263")) << client.allOutput();
    client.write("quit\r\n");
    const auto exit = client.waitForExit();
    ASSERT_TRUE(exit) << client.allOutput();
    EXPECT_EQ(exit->code, 0);
    // A command read as "quit" plus a carriage return would be unknown; the silence here and the
    // exit code show that it was understood.
    EXPECT_TRUE(client.err().empty()) << client.allOutput();
}

TEST_F(ToolsTest, QuitStopsBeforeTheLinesAfterIt) {
    startServer();
    ToolProcess& client = loggedInClient();
    // A single write, so that the second line may already be in the client's hands when it handles
    // the first.
    client.write("quit\nsend 1 2 late\n");
    const auto exit = client.waitForExit();
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->code, 0);
    EXPECT_TRUE(linesStartingWith(server().out(), "data ").empty());
}

TEST_F(ToolsTest, HelpExplainsEveryOptionAndCommand) {
    ToolProcess& client = runToEnd(clientPath(), {"--help"});
    ASSERT_TRUE(client.waitForExit());
    EXPECT_EQ(client.waitForExit()->code, 0);
    const std::string text = client.allOutput();
    // Words the help must contain. A text that loses one fails here, but a new option goes
    // unnoticed until it is added to the list.
    for (const char* word : {"--user", "--key-file", "--sweep-ms", "--keepalive-s", "--debug",
                             "KESTRUNE_KEY", "HOST", "PORT", "send C1 C2 TEXT", "sendhex C1 C2 [HEX]",
                             "keepalive", "sweep", "netcut", "logout", "login", "quit",
                             "login-reply N", "data C1 C2 LEN HEX", "data C1 C2 null", "994"})
        EXPECT_NE(text.find(word), std::string::npos) << word;
    EXPECT_TRUE(client.err().empty());

    ToolProcess& serverHelp = runToEnd(serverPath(), {"--help"});
    EXPECT_EQ(serverHelp.waitForExit()->code, 0);
    const std::string serverText = serverHelp.allOutput();
    for (const char* word : {"--bind", "--port", "--reply-code", "--loss", "--dup", "--reorder",
                             "--seed", "--resend-ms", "--max-resends", "--hold-ms", "--quirk",
                             "short-block", "empty-body", "--max-clients", "--idle-s", "--quiet",
                             "--log-every", "--stats-s", "twice the bytes", "lines dropped"})
        EXPECT_NE(serverText.find(word), std::string::npos) << word;
    EXPECT_EQ(serverText.find("does not acknowledge a copy"), std::string::npos)
        << "the client acknowledges copies of packets it has";
    EXPECT_EQ(serverText.find("--manual-clock"), std::string::npos) << "only the test build has it";
}

TEST_F(ToolsTest, ServerPrintsTheSeedItRunsWith) {
    // The largest unsigned 64-bit number, 2^64 - 1: a signed or narrower type on the way would
    // print something else.
    startServer({"--seed", "18446744073709551615"});
    EXPECT_TRUE(server().waitForLine("seed 18446744073709551615"));
    // Drops the first server, so that the search below reads the output of the second, which was
    // given no seed.
    server_.reset();
    startServer();
    EXPECT_TRUE(server().waitForPrefix("seed ")) << "a chosen seed is printed too";
}

TEST_F(ToolsTest, ServerStopsOnTerminate) {
    startServer();
    server().terminate();
    const auto exit = server().waitForExit();
    ASSERT_TRUE(exit);
    // The process has to handle the request and return by itself; one killed by the signal would
    // be reported as signaled and never print its last line.
    EXPECT_FALSE(exit->signaled);
    EXPECT_EQ(exit->code, 0);
    EXPECT_EQ(server().out().back(), "stopped");
}

} // namespace
} // namespace tools_test
