// The client tool's command parser on arbitrary lines. The first byte holds the options (bit 0:
// the manual clock, which admits "advance"); the rest is the line. Every accepted command must
// come back the same from a canonical rendering of it, a send block must be exactly the end of
// the line, and every error must be short printable text: the tool prints it to a terminal.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client/command_parser.h"
#include "common/text_parse.h"

namespace {

using kestrune::client::Command;
using kestrune::client::CommandKind;
using kestrune::client::ParseOptions;
using kestrune::client::ParseResult;
using kestrune::client::WaitFor;

// Prints the line's length but not its bytes, which may be unprintable. The abort is what makes
// the fuzzer report the input and keep it.
[[noreturn]] void fail(const char* what, std::string_view line) {
    std::fprintf(stderr, "command-parser check failed: %s (line of %zu bytes)\n", what, line.size());
    std::abort();
}

// Also compares fields that the command's kind does not use, so the parser must leave those at the
// same values for both spellings. A field added to Command needs a comparison here, or the round
// trip cannot notice its loss.
bool sameCommand(const Command& a, const Command& b) {
    return a.kind == b.kind && a.code1 == b.code1 && a.code2 == b.code2 && a.block == b.block &&
           a.seconds == b.seconds && a.waitFor == b.waitFor && a.count == b.count &&
           a.quietMs == b.quietMs && a.timeoutMs == b.timeoutMs;
}

// The command as a line the parser must read back into the same command.
std::string canonical(const Command& c) {
    // A new kind needs a case here, or it falls through to the "?" at the end.
    switch (c.kind) {
    case CommandKind::Empty: return "";
    case CommandKind::Send:
        // Written as hex because a block may hold bytes that plain text cannot show. Codes 1 and 2
        // with the block "A" give "sendhex 1 2 41"; an empty block leaves out the last space too.
        return "sendhex " + std::to_string(c.code1) + " " + std::to_string(c.code2) +
               (c.block.empty() ? "" : " " + kestrune::tools::encodeHex(c.block.data(), c.block.size()));
    case CommandKind::KeepAlive: return "keepalive";
    case CommandKind::Sweep: return "sweep";
    case CommandKind::NetCut: return "netcut";
    case CommandKind::Stats: return "stats";
    case CommandKind::Logout: return "logout";
    case CommandKind::Login: return "login";
    case CommandKind::Quit: return "quit";
    case CommandKind::Advance: return "advance " + std::to_string(c.seconds);
    case CommandKind::Wait:
        switch (c.waitFor) {
        case WaitFor::Login: return "wait login " + std::to_string(c.timeoutMs);
        case WaitFor::Data:
            return "wait data " + std::to_string(c.count) + " " + std::to_string(c.timeoutMs);
        case WaitFor::Quiet:
            return "wait quiet " + std::to_string(c.quietMs) + " " + std::to_string(c.timeoutMs);
        }
        return "?";
    }
    return "?";
}

void checkError(const ParseResult& r, std::string_view line) {
    if (r.error.empty()) fail("a refusal without a reason", line);
    // A fixed bound, so a message cannot quote a long line whole.
    if (r.error.size() > 400) fail("an error message that grows with the input", line);
    // Bytes from 0x80 up fail either way: where char is signed they are negative and so below
    // 0x20, elsewhere they are above 0x7e. Newlines and escape characters fail as well.
    for (const char ch : r.error)
        if (ch < 0x20 || ch > 0x7e) fail("an error message with a byte that is not printable ASCII", line);
}

void checkAccepted(const ParseResult& r, std::string_view line, const ParseOptions& options) {
    const Command& c = r.command;
    if (c.block.size() > kestrune::client::kMaxBlock) fail("a block longer than the library sends", line);
    if (c.kind != CommandKind::Send && !c.block.empty()) fail("a block on a command that sends none", line);
    if (c.kind == CommandKind::Advance && (!options.manualClock || c.seconds > kestrune::client::kMaxAdvanceSeconds))
        fail("an advance the options do not allow", line);
    // The timeout must lie between 1 and kMaxWaitMs. A quiet period longer than the timeout is
    // refused too: 500 ms of quiet can never be seen within 300 ms.
    if (c.kind == CommandKind::Wait &&
        (c.timeoutMs == 0 || c.timeoutMs > kestrune::client::kMaxWaitMs ||
         (c.waitFor == WaitFor::Quiet && c.quietMs > c.timeoutMs)))
        fail("a wait that may never end", line);
    // Only a line of length zero may give Empty; one made of spaces alone must not.
    if (c.kind == CommandKind::Empty && !line.empty()) fail("a non-empty line taken as blank", line);
    if (c.kind == CommandKind::Send && line.rfind("send ", 0) == 0 && !c.block.empty() &&
        line.substr(line.size() - c.block.size()) !=
            std::string_view(reinterpret_cast<const char*>(c.block.data()), c.block.size()))
        fail("a send block that is not the end of the line", line);
    const std::string again = canonical(c);
    // Parsed with the same options, since an "advance" accepted under the manual clock needs that
    // clock again.
    const ParseResult back = kestrune::client::parseCommand(again, options);
    if (!back.ok || !sameCommand(back.command, c)) fail("a command that does not read back the same", line);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Without a first byte there are no options to read, and size - 1 below would wrap round.
    if (size == 0) return 0;
    ParseOptions options;
    options.manualClock = (data[0] & 1) != 0;
    // The view may hold zero bytes and has no terminator. An input of one byte gives an empty
    // line.
    const std::string_view line(reinterpret_cast<const char*>(data + 1), size - 1);
    const ParseResult r = kestrune::client::parseCommand(line, options);
    if (r.ok) checkAccepted(r, line, options);
    else checkError(r, line);
    if (line.size() > kestrune::client::kMaxLine && r.ok) fail("an overlong line accepted", line);
    return 0;
}
