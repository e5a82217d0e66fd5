// Bad command lines and bad input lines: each gets one "error: ..." line on standard error,
// sends nothing, changes nothing, and never crashes a tool.
#include <cstdio>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "e2e/tools_fixture.h"
#include "kestrune/version.h"

namespace tools_test {
namespace {

// One refused run of a tool, used both as a row of the parameter tables and, with an empty name,
// as a plain argument to expectOneError. The name becomes part of the gtest name, so in the tables
// it must be unique and hold only letters, digits and underscores.
struct BadRun {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env; // the key's variable, when the case wants one
    std::string error;            // what the one error line contains
    // 2 is what a refused command line, key or key file gives. The cases where the server cannot
    // bind or refuses the bind address set 1 instead.
    int code = 2;
};

// Test names say which case failed; gtest would otherwise print the object's bytes.
void PrintTo(const BadRun& c, std::ostream* os) { *os << c.name; }

// The check shared by the command line tests of all three tools: a normal exit with the wanted
// status, an empty standard output, and one line on standard error. Its ASSERTs return from this
// function only, so the calling test goes on after a failure here.
void expectOneError(ToolProcess& process, const BadRun& run) {
    const auto exit = process.waitForExit();
    ASSERT_TRUE(exit);
    // For a run ended by a signal, code holds the signal's number, so a crash is reported as such
    // before the status is compared.
    EXPECT_FALSE(exit->signaled) << "crashed with signal " << exit->code;
    EXPECT_EQ(exit->code, run.code);
    EXPECT_TRUE(process.out().empty()) << process.allOutput();
    // Has to be an ASSERT: the lines below index err()[0], which must exist.
    ASSERT_EQ(process.err().size(), 1u) << process.allOutput();
    EXPECT_TRUE(startsWith(process.err()[0], "error: ")) << process.err()[0];
    // A substring is enough, so a row can name just the part that tells its error from the others,
    // such as "--user" or "16 hex digits".
    EXPECT_NE(process.err()[0].find(run.error), std::string::npos) << process.err()[0];
}

// Each tool has a fixture class of its own, because gtest ties a TEST_P and its table of rows to
// the class name.
class BadClientCommandLine : public ToolsTest, public ::testing::WithParamInterface<BadRun> {};

TEST_P(BadClientCommandLine, GetsOneErrorLine) {
    ToolProcess& client = runToEnd(clientPath(), GetParam().args, GetParam().env);
    expectOneError(client, GetParam());
}

// A well-formed key for every row that is not about the key itself. Without it those rows could
// fail with "no key" and hide the error they are there for.
const std::vector<std::string> kKey{"KESTRUNE_KEY=5e1f0a2b3c4d6e7f"};

// Many rows sit just past a limit: port 65536 is one more than 16 bits hold, user 4294967296 is
// 2^32, 86401 seconds is a day and one second, and the short and long keys have 15 and 17 digits.
// Port -1 is reported as an unknown option, not as a bad port, because of its leading dash. The
// rows without a usable key give a good HOST and PORT, so that only the key can be at fault.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadClientCommandLine,
    ::testing::Values(
        BadRun{"unknown_option", {"--bogus", "127.0.0.1", "9"}, kKey, "unknown option --bogus"},
        BadRun{"manual_clock_in_the_ordinary_build", {"--manual-clock", "127.0.0.1", "9"}, kKey,
               "unknown option --manual-clock"},
        BadRun{"key_on_the_command_line", {"--key=5e1f0a2b3c4d6e7f", "127.0.0.1", "9"}, kKey,
               "never taken from the command line"},
        BadRun{"no_host_and_port", {}, kKey, "missing HOST and PORT"},
        BadRun{"no_port", {"127.0.0.1"}, kKey, "missing PORT"},
        BadRun{"too_many_arguments", {"127.0.0.1", "9", "5e1f0a2b3c4d6e7f"}, kKey, "too many arguments"},
        // Every host the library would refuse to log in to, refused before anything runs.
        BadRun{"host_name", {"localhost", "9"}, kKey, "HOST must be an IPv4 unicast address"},
        BadRun{"host_trailing_text", {"1.2.3.4x", "9"}, kKey, "HOST must be an IPv4 unicast"},
        BadRun{"host_part_too_large", {"256.1.1.1", "9"}, kKey, "HOST must be an IPv4 unicast"},
        BadRun{"host_five_parts", {"1.2.3.4.5", "9"}, kKey, "HOST must be an IPv4 unicast"},
        BadRun{"host_not_octal", {"127.0.0.08", "9"}, kKey, "HOST must be an IPv4 unicast"},
        BadRun{"host_broadcast", {"255.255.255.255", "9"}, kKey, "HOST must be an IPv4 unicast"},
        BadRun{"host_multicast", {"224.0.0.1", "9"}, kKey, "HOST must be an IPv4 unicast"},
        BadRun{"host_this_network", {"0.0.0.0", "9"}, kKey, "HOST must be an IPv4 unicast"},
        BadRun{"host_reserved", {"240.0.0.1", "9"}, kKey, "HOST must be an IPv4 unicast"},
        BadRun{"port_zero", {"127.0.0.1", "0"}, kKey, "PORT must be"},
        BadRun{"port_too_large", {"127.0.0.1", "65536"}, kKey, "PORT must be"},
        BadRun{"port_negative", {"127.0.0.1", "-1"}, kKey, "unknown option -1"},
        BadRun{"port_not_a_number", {"127.0.0.1", "9x"}, kKey, "PORT must be"},
        BadRun{"user_too_large", {"--user", "4294967296", "127.0.0.1", "9"}, kKey, "--user"},
        BadRun{"user_without_value", {"127.0.0.1", "9", "--user"}, kKey, "--user needs a value"},
        BadRun{"sweep_not_a_number", {"--sweep-ms", "fast", "127.0.0.1", "9"}, kKey, "--sweep-ms"},
        BadRun{"keepalive_zero", {"--keepalive-s", "0", "127.0.0.1", "9"}, kKey, "--keepalive-s"},
        BadRun{"keepalive_too_large", {"--keepalive-s=86401", "127.0.0.1", "9"}, kKey, "--keepalive-s"},
        BadRun{"flag_with_value", {"--debug=yes", "127.0.0.1", "9"}, kKey, "--debug takes no value"},
        BadRun{"no_key", {"127.0.0.1", "9"}, {}, "no key"},
        BadRun{"key_too_short", {"127.0.0.1", "9"}, {"KESTRUNE_KEY=5e1f0a2b3c4d6e7"}, "16 hex digits"},
        BadRun{"key_too_long", {"127.0.0.1", "9"}, {"KESTRUNE_KEY=5e1f0a2b3c4d6e7f0"}, "16 hex digits"},
        BadRun{"key_not_hex", {"127.0.0.1", "9"}, {"KESTRUNE_KEY=5e1f0a2b3c4d6e7g"}, "16 hex digits"},
        BadRun{"key_empty", {"127.0.0.1", "9"}, {"KESTRUNE_KEY="}, "16 hex digits"},
        BadRun{"key_file_missing", {"--key-file", "/nonexistent/kestrune-key", "127.0.0.1", "9"}, {},
               "cannot read the key file /nonexistent/kestrune-key: No such file or directory"},
        BadRun{"key_file_directory", {"--key-file", "/", "127.0.0.1", "9"}, {},
               "cannot read the key file /: Is a directory"}),
    [](const auto& param) { return std::string(param.param.name); });

// Owns a file under /tmp for as long as the object lives. Keep it in scope until the tool has
// ended, since the destructor removes the file.
class TempFile {
public:
    explicit TempFile(const std::string& content) {
        char name[] = "/tmp/kestrune-bad-key-XXXXXX";
        // mkstemp replaces the X's in name with a unique ending and creates the file readable and
        // writable by its owner only. Tests that are not about permissions rely on that mode,
        // because a key file open to others gets a different error.
        const int fd = ::mkstemp(name);
        // Only the name and the mode are wanted here; the content is written through a stream that
        // opens the file again by name.
        if (fd >= 0) ::close(fd);
        path_ = name;
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // the content is in place before a tool starts. Opening an existing file truncates it but
        // leaves its mode alone.
        std::ofstream(path_, std::ios::binary) << content;
    }
    ~TempFile() { std::remove(path_.c_str()); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Covers a key one digit short, a key split by a space, an empty file and a file of 300
// characters, which is over the 256-byte limit and gets an error of its own.
TEST_F(ToolsTest, BadKeyFilesGetOneErrorLineThatDoesNotShowThem) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"5e1f0a2b3c4d6e7", "16 hex digits"},
        {"5e1f0a2b 3c4d6e7f", "16 hex digits"},
        {"", "16 hex digits"},
        {std::string(300, '5'), "longer than 256 bytes"},
    };
    for (const auto& [content, error] : cases) {
        // A new file for each case, removed at the end of the round, after expectOneError has
        // waited for the client to exit.
        const TempFile file(content);
        ToolProcess& client = runToEnd(clientPath(), {"--key-file", file.path(), "127.0.0.1", "9"});
        expectOneError(client, BadRun{"", {}, {}, error});
        // Looks for the first five characters of the content in everything the client printed, for
        // example "5e1f0". The empty case must be left out: searching for an empty string succeeds
        // at position 0 and would look like a leak.
        if (content.size() > 4) {
            EXPECT_EQ(client.allOutput().find(content.substr(0, 5)), std::string::npos);
        }
    }
}

// A key file that group or others may read is refused as ssh refuses such a private key, with
// how to fix it, and without a word of the key.
TEST_F(ToolsTest, KeyFileOthersCanReadIsRefused) {
    // The modes open the file to group and others together, to group alone and to others alone.
    // 0602 gives others write but not read permission, so the refusal covers more than reading.
    for (const mode_t mode : {0644, 0640, 0604, 0660, 0602}) {
        // The trace prints the mode in decimal: 0644 shows up as 420.
        SCOPED_TRACE(mode);
        const TempFile file("5e1f0a2b3c4d6e7f\n");
        // chmod sets exactly these bits, whereas a mode given when a file is created would be
        // trimmed by the umask.
        ASSERT_EQ(::chmod(file.path().c_str(), mode), 0);
        ToolProcess& client = runToEnd(clientPath(), {"--key-file", file.path(), "127.0.0.1", "9"});
        expectOneError(client, BadRun{"", {}, {}, "are too open"});
        EXPECT_NE(client.err()[0].find("chmod 600"), std::string::npos) << client.err()[0];
        // The first five digits stand for the key, so even a message that quoted only its
        // beginning would fail.
        EXPECT_EQ(client.allOutput().find("5e1f0"), std::string::npos);
    }
}

// Lines that must each give one error and send nothing, in the ordinary build.
const std::vector<std::pair<std::string, std::string>> kBadLines{
    {"bogus", "unknown command: bogus"},
    {"SEND 1 2 x", "unknown command: SEND"},
    {" send 1 2 x", "must not start with a space"},
    {"quit\r\r", "unknown command: quit\\x0d"}, // one CR goes with the line end, not two
    {"\x01\x02", "unknown command: \\x01\\x02"},
    {"send", "send: missing C1"},
    {"send 1", "send: missing C2"},
    {"send 1 ", "send: missing C2"},
    {"send 1  2 x", "send: missing C2"},
    {"send x 2 a", "send: C1 must be"},
    {"send -1 2 a", "send: C1 must be"},
    {"send 1 65536 a", "send: C2 must be"},
    {"send 99999999999999999999 1 a", "send: C1 must be"},
    {"send 1 2 " + std::string(995, 'a'), "block of 995 bytes is longer than 994"},
    {"sendhex 1 2 abc", "odd number of hex digits"},
    {"sendhex 1 2 zz", "not a hex digit"},
    {"sendhex 1 2 00 11", "not a hex digit"},
    {"sendhex 1 2 " + std::string(1990, 'a'), "block of 995 bytes is longer than 994"},
    {"keepalive now", "keepalive takes no arguments"},
    {"sweep 1", "sweep takes no arguments"},
    {"netcut ", "netcut takes no arguments"},
    {"logout please", "logout takes no arguments"},
    {"login 127.0.0.1", "login takes no arguments"},
    {"quit now", "quit takes no arguments"},
    {"advance 10", "advance: the clock is not manual"},
    {std::string(5000, 'x'), "line longer than 4096 bytes"},
};

// Feeds all of kBadLines to one logged-in client, then one good line as an end marker, and
// compares both sides: the client's errors must match the table one for one, and the server must
// have heard the good line only.
TEST_F(ToolsTest, BadInputLinesGetOneErrorEachAndSendNothing) {
    startServer();
    ToolProcess& client = loggedInClient();
    // Wait until the login's exchange is over, so that every later server line is from below.
    ASSERT_TRUE(server().waitForPrefix("ack "));
    // Index of the first line the server will print after the login's exchange; everything from
    // here on was caused by the lines below.
    const std::size_t serverMark = server().out().size();
    // Nothing waits between the lines, so the errors are matched to the table by their order
    // alone.
    for (const auto& [line, error] : kBadLines) client.writeLine(line);
    // Input is read in order, so an answer to this line shows that the bad ones are behind it. It
    // also shows that "logout please" and "quit now" neither ended the session nor stopped the
    // client.
    client.writeLine("send 7 7 ok");
    // The block comes back from the server as codes 7 and 7, length 2 and the bytes in hex: "ok"
    // is 6f 6b.
    ASSERT_TRUE(client.waitForLine("data 7 7 2 6f6b")) << client.allOutput();
    // Standard error is a separate stream and may lag behind the answer above, so wait until the
    // last expected error is there before counting.
    ASSERT_TRUE(client.waitForErrorLine(
        [](const std::string&) { return true; }, kBadLines.size() - 1));

    // The exact count catches a bad line that gave two errors, and lets the loop below index err()
    // by the table's positions.
    ASSERT_EQ(client.err().size(), kBadLines.size()) << client.allOutput();
    for (std::size_t i = 0; i < kBadLines.size(); ++i) {
        EXPECT_TRUE(startsWith(client.err()[i], "error: ")) << client.err()[i];
        EXPECT_NE(client.err()[i].find(kBadLines[i].second), std::string::npos)
            << "line " << i << ": " << client.err()[i];
    }
    // The server heard only the good line (and its acknowledgement) after the login.
    ASSERT_TRUE(server().waitForLine(
        [](const std::string& line) { return startsWith(line, "ack "); }, serverMark + 1));
    // A copy of what the server printed from the mark on. The wait above started one line later,
    // at serverMark + 1, so that the acknowledgement it found comes after the data line.
    const std::vector<std::string> after(server().out().begin() + static_cast<long>(serverMark),
                                         server().out().end());
    // A bad line that was sent after all would add a line here, ahead of the good one, and break
    // this count.
    ASSERT_EQ(after.size(), 2u) << server().allOutput();
    EXPECT_TRUE(startsWith(after[0], "data ")) << after[0];
    EXPECT_NE(after[0].find(" codes 7 7 len 2 "), std::string::npos) << after[0];
    EXPECT_TRUE(startsWith(after[1], "ack ")) << after[1];
}

// Needs the client with the manual clock, which the second argument asks for; the ordinary one
// answers each advance line with "the clock is not manual", whatever its argument.
TEST_F(ToolsTest, BadAdvanceLinesInTheManualClockBuild) {
    startServer();
    ToolProcess& client = loggedInClient({}, true);
    const std::vector<std::pair<std::string, std::string>> lines{
        {"advance", "advance: SECONDS must be"},
        {"advance x", "advance: SECONDS must be"},
        {"advance -1", "advance: SECONDS must be"},
        {"advance 40000001", "advance: SECONDS must be"},
        {"advance 1 2", "advance: SECONDS must be"},
    };
    for (const auto& [line, error] : lines) client.writeLine(line);
    // A good line to finish with: its answer shows that the bad lines have been read, and "no" is
    // the answer expected from a clock that none of them moved.
    client.writeLine("netcut");
    ASSERT_TRUE(client.waitForLine("netcut no")) << "the clock did not move";
    // The search starts at the last expected error: with five bad lines that is index 4, so it
    // ends only when a fifth line has come.
    ASSERT_TRUE(client.waitForErrorLine([](const std::string&) { return true; }, lines.size() - 1));
    ASSERT_EQ(client.err().size(), lines.size()) << client.allOutput();
    for (std::size_t i = 0; i < lines.size(); ++i)
        EXPECT_NE(client.err()[i].find(lines[i].second), std::string::npos) << client.err()[i];
}

// Rows for this fixture leave env empty, and its test passes only the arguments on.
class BadServerCommandLine : public ToolsTest, public ::testing::WithParamInterface<BadRun> {};

TEST_P(BadServerCommandLine, GetsOneErrorLine) {
    ToolProcess& process = runToEnd(serverPath(), GetParam().args);
    expectOneError(process, GetParam());
}

// Here too many values lie just outside their range: port 65536, reply code 256 for a single byte,
// and seed 18446744073709551616, which is 2^64. Loss, duplication and reordering are
// probabilities, so 1.5, -0.1 and 2 fall outside 0 to 1. Options appear both as "--port 65536" and
// as "--bind=1.2.3", so both spellings are tried.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadServerCommandLine,
    ::testing::Values(
        BadRun{"unknown_option", {"--bogus"}, {}, "unknown option --bogus"},
        BadRun{"positional_argument", {"9000"}, {}, "unexpected argument 9000"},
        BadRun{"missing_value", {"--port"}, {}, "--port needs a value"},
        BadRun{"port_too_large", {"--port", "65536"}, {}, "--port: 65536 is not"},
        BadRun{"bind_name", {"--bind", "localhost"}, {}, "--bind: localhost is not"},
        BadRun{"bind_three_parts", {"--bind=1.2.3"}, {}, "--bind: 1.2.3 is not"},
        BadRun{"reply_code_too_large", {"--reply-code", "256"}, {}, "--reply-code"},
        BadRun{"loss_above_one", {"--loss", "1.5"}, {}, "--loss: 1.5 is not a probability"},
        BadRun{"loss_not_a_number", {"--loss", "lots"}, {}, "--loss"},
        BadRun{"dup_negative", {"--dup", "-0.1"}, {}, "--dup"},
        BadRun{"reorder_two", {"--reorder", "2"}, {}, "--reorder"},
        BadRun{"seed_too_large", {"--seed", "18446744073709551616"}, {}, "--seed"},
        BadRun{"seed_not_a_number", {"--seed", "0x10"}, {}, "--seed"},
        BadRun{"resend_zero", {"--resend-ms", "0"}, {}, "--resend-ms"},
        BadRun{"max_resends_too_large", {"--max-resends", "1001"}, {}, "--max-resends"},
        BadRun{"hold_zero", {"--hold-ms", "0"}, {}, "--hold-ms"},
        BadRun{"delay_too_long", {"--delay-ms", "60001"}, {}, "--delay-ms: 60001 is not"},
        BadRun{"jitter_negative", {"--jitter-ms=-5"}, {}, "--jitter-ms: -5 is not"},
        BadRun{"unknown_quirk", {"--quirk", "weird"}, {}, "--quirk: weird is not"},
        BadRun{"help_with_value", {"--help=1"}, {}, "--help takes no value"}),
    [](const auto& param) { return std::string(param.param.name); });

// Every row for this fixture also gives --port 9, so that a missing port cannot be the error
// reported in place of the bad host.
class BadLoadCommandLine : public ToolsTest, public ::testing::WithParamInterface<BadRun> {};

TEST_P(BadLoadCommandLine, GetsOneErrorLine) {
    ToolProcess& process = runToEnd(loadPath(), GetParam().args);
    expectOneError(process, GetParam());
}

// Every server address the library would refuse to log in to (the login carries the key in
// clear), refused before a socket is made.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadLoadCommandLine,
    ::testing::Values(
        BadRun{"host_multicast", {"--host", "224.0.0.1", "--port", "9"}, {}, "--host: 224.0.0.1 is not an IPv4 unicast"},
        BadRun{"host_scoped_multicast", {"--host=239.1.2.3", "--port", "9"}, {}, "--host: 239.1.2.3 is not an IPv4 unicast"},
        BadRun{"host_this_network", {"--host", "0.0.0.0", "--port", "9"}, {}, "--host: 0.0.0.0 is not an IPv4 unicast"},
        BadRun{"host_in_this_network", {"--host", "0.1.2.3", "--port", "9"}, {}, "--host: 0.1.2.3 is not an IPv4 unicast"},
        BadRun{"host_reserved", {"--host", "240.0.0.1", "--port", "9"}, {}, "--host: 240.0.0.1 is not an IPv4 unicast"},
        BadRun{"host_broadcast", {"--host", "255.255.255.255", "--port", "9"}, {}, "is not an IPv4 unicast"},
        BadRun{"host_name", {"--host", "localhost", "--port", "9"}, {}, "--host: localhost is not an IPv4 unicast"},
        BadRun{"host_trailing_text", {"--host", "1.2.3.4x", "--port", "9"}, {}, "is not an IPv4 unicast"}),
    [](const auto& param) { return std::string(param.param.name); });

// --version: the tool's version and the library's, alone on standard output, status 0, and
// nothing else runs (the client needs no key, HOST or PORT; the load generator no --port).
TEST_F(ToolsTest, EveryToolTellsItsVersionAndTheLibrarys) {
    // The name is the first word each tool must print, and it labels the trace when one of them
    // fails.
    const std::pair<const char*, const char*> tools[] = {
        {clientPath(), "kestrune-client"}, {serverPath(), "kestrune-server"}, {loadPath(), "kestrune-load"}};
    for (const auto& [path, name] : tools) {
        SCOPED_TRACE(name);
        ToolProcess& tool = runToEnd(path, {"--version"});
        const auto exit = tool.waitForExit();
        ASSERT_TRUE(exit);
        EXPECT_EQ(exit->code, 0) << tool.allOutput();
        // Compares the whole output, so an extra line fails as well. Tool and library share one
        // version string here, so the two numbers printed must be equal.
        EXPECT_EQ(tool.out(), std::vector<std::string>{std::string(name) + " " + KESTRUNE_VERSION_STRING +
                                                       " (library " + KESTRUNE_VERSION_STRING + ")"});
        EXPECT_TRUE(tool.err().empty()) << tool.allOutput();
        // The option takes no value, so giving it one is a usage error with status 2 instead of a
        // version line.
        ToolProcess& valued = runToEnd(path, {"--version=1"});
        // Must hold before the next line dereferences the result.
        ASSERT_TRUE(valued.waitForExit());
        EXPECT_EQ(valued.waitForExit()->code, 2) << valued.allOutput();
    }
}

// The first server already holds the port, so the second gets a valid command line that the system
// turns down. That is why the status is 1 and not 2.
TEST_F(ToolsTest, ServerThatCannotBindSaysSo) {
    startServer();
    ToolProcess& second = runToEnd(serverPath(), {"--port", serverPortText()});
    expectOneError(second, BadRun{"", {}, {}, "cannot bind 127.0.0.1:" + serverPortText(), 1});
    // The system's words, and what to do about them.
    if (!second.err().empty()) {
        // The whole line is compared, including the system's text for an address in use. The check
        // for an empty err() is needed because a failure inside expectOneError does not end this
        // test.
        EXPECT_EQ(second.err()[0], "error: cannot bind 127.0.0.1:" + serverPortText() +
                                       ": Address already in use (choose another --port, or 0)");
    }
}

// A group or broadcast address would hand every client's login (its key in clear) to whoever
// joins the group or shares the network: refused before the socket is bound.
TEST_F(ToolsTest, ServerRefusesGroupAndBroadcastBindAddresses) {
    for (const char* address : {"224.0.0.1", "239.1.2.3", "255.255.255.255"}) {
        SCOPED_TRACE(address);
        ToolProcess& server = runToEnd(serverPath(), {"--bind", address});
        // No --port is given, so the message shows port 0. The status is 1, as for a bind that the
        // system turns down.
        expectOneError(server, BadRun{"", {}, {}, std::string("cannot bind ") + address + ":0: the bind address is", 1});
    }
}

} // namespace
} // namespace tools_test
