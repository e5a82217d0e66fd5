/*
 * Turns one line of input into a Command or an error text, keeping no state between calls.
 * parseCommand checks the length, cuts off the first word and hands the rest to the parser for
 * that word; words without arguments are looked up in a table. The helpers report through a bool
 * and an error that lacks the command's name, which their caller puts in front before failure
 * wraps it.
 */
#include "client/command_parser.h"

#include <algorithm>

#include "common/text_parse.h"

namespace kestrune::client {

namespace {

ParseResult failure(std::string message) {
    ParseResult result;
    result.error = std::move(message);
    return result;
}

ParseResult success(Command command) {
    ParseResult result;
    result.ok = true;
    result.command = std::move(command);
    return result;
}

// Splits off the word before the next space; rest is what follows that one space, or empty
// (and hadSpace false) when the word ends the line.
struct Split {
    // Both views point into the caller's text, so a Split is good only as long as the line it was
    // cut from.
    std::string_view word;
    std::string_view rest;
    bool hadSpace = false;
};

// Spaces are not skipped, so two in a row yield an empty word on the next call: "5  x" gives "5"
// and " x", then "" and "x". hadSpace tells "stats" from "stats ", which both have an empty rest.
Split splitWord(std::string_view text) {
    Split split;
    const std::size_t space = text.find(' ');
    if (space == std::string_view::npos) {
        split.word = text;
        return split;
    }
    split.word = text.substr(0, space);
    split.rest = text.substr(space + 1);
    split.hadSpace = true;
    return split;
}

bool parseCode(std::string_view text, const char* which, std::uint16_t* code, std::string* error) {
    std::uint64_t value = 0;
    // An empty word gets its own message, since quoting it as a bad number would show nothing. It
    // arises from a doubled space as well: in "send 5  x" C2 is empty.
    if (text.empty()) {
        *error = std::string("missing ") + which;
        return false;
    }
    if (!tools::parseUnsigned(text, 65535, &value)) {
        *error = std::string(which) + " must be a decimal number from 0 to 65535: " +
                 tools::printable(text);
        return false;
    }
    *code = static_cast<std::uint16_t>(value);
    return true;
}

// "C1 C2" and what follows the space after C2 (empty when the line ends after C2).
bool parseCodes(std::string_view text, Command* command, std::string_view* payload,
                std::string* error) {
    const Split first = splitWord(text);
    if (!parseCode(first.word, "C1", &command->code1, error)) return false;
    // This catches "send 5". With a space at the end, "send 5 ", the code goes on and parseCode
    // gives the same message for the empty C2.
    if (!first.hadSpace) {
        *error = "missing C2";
        return false;
    }
    // Just the one space after C2 is dropped. From "5 7  hi" the payload is " hi", its second
    // space being data.
    const Split second = splitWord(first.rest);
    if (!parseCode(second.word, "C2", &command->code2, error)) return false;
    *payload = second.hadSpace ? second.rest : std::string_view();
    return true;
}

std::string tooLong(std::size_t size) {
    return "block of " + std::to_string(size) + " bytes is longer than " +
           std::to_string(kMaxBlock) + " bytes";
}

ParseResult parseSend(std::string_view args, bool hex) {
    Command command;
    command.kind = CommandKind::Send;
    std::string_view payload;
    std::string error;
    if (!parseCodes(args, &command, &payload, &error))
        return failure(std::string(hex ? "sendhex" : "send") + ": " + error);
    if (hex) {
        // The limit counts decoded bytes, not digits, so the size is tested after decoding: 994
        // bytes take 1988 digits.
        if (!tools::decodeHex(payload, &command.block, &error)) return failure("sendhex: " + error);
        if (command.block.size() > kMaxBlock) return failure("sendhex: " + tooLong(command.block.size()));
    } else {
        if (payload.size() > kMaxBlock) return failure("send: " + tooLong(payload.size()));
        // The bytes are copied, so the Command stays usable after the line is gone.
        command.block.assign(payload.begin(), payload.end());
    }
    return success(std::move(command));
}

ParseResult parseAdvance(std::string_view args, const ParseOptions& options) {
    // Tested before the number, so without a manual clock even a malformed "advance" gets this
    // message.
    if (!options.manualClock) return failure("advance: the clock is not manual (start with --manual-clock)");
    Command command;
    command.kind = CommandKind::Advance;
    if (!tools::parseUnsigned(args, kMaxAdvanceSeconds, &command.seconds))
        return failure("advance: SECONDS must be a decimal number from 0 to " +
                       std::to_string(kMaxAdvanceSeconds) + ": " + tools::printable(args));
    return success(std::move(command));
}

// "NAME" as a number from min to max, or an error that names it.
bool parseBounded(std::string_view text, const char* name, std::uint64_t min, std::uint64_t max,
                  std::uint64_t* value, std::string* error) {
    if (text.empty()) {
        *error = std::string("missing ") + name;
        return false;
    }
    // The parser is given only the upper bound, so min is compared here, and only after a
    // successful parse. When this fails, *value may already hold the refused number; the callers
    // drop the whole Command then.
    if (!tools::parseUnsigned(text, max, value) || *value < min) {
        *error = std::string(name) + " must be a decimal number from " + std::to_string(min) +
                 " to " + std::to_string(max) + ": " + tools::printable(text);
        return false;
    }
    return true;
}

// wait login [MS] | wait data N [MS] | wait quiet MS [MAX]
ParseResult parseWait(std::string_view args) {
    Command command;
    command.kind = CommandKind::Wait;
    const Split what = splitWord(args);
    std::string error;
    std::vector<std::string_view> numbers;
    // The starting Split is made up: its hadSpace says whether anything follows the first word,
    // and each round cuts off one more. "data 5 200" gives "5" and "200"; "data 5 " gives "5" and
    // "", and the empty one is later reported as a missing time-out.
    for (Split rest = {std::string_view(), what.rest, what.hadSpace}; rest.hadSpace;) {
        rest = splitWord(rest.rest);
        numbers.push_back(rest.word);
    }
    // Index of the first number not used yet. Each form takes its required number, if it has one,
    // then the optional time-out is read, and whatever is left over is too many.
    std::size_t next = 0;
    if (what.word == "login") {
        command.waitFor = WaitFor::Login;
    } else if (what.word == "data") {
        command.waitFor = WaitFor::Data;
        if (numbers.empty()) return failure("wait data: missing N");
        if (!parseBounded(numbers[next++], "N", 1, kMaxWaitBlocks, &command.count, &error))
            return failure("wait data: " + error);
    } else if (what.word == "quiet") {
        command.waitFor = WaitFor::Quiet;
        if (numbers.empty()) return failure("wait quiet: missing MS");
        if (!parseBounded(numbers[next++], "MS", 1, kMaxWaitMs, &command.quietMs, &error))
            return failure("wait quiet: " + error);
        // A quiet period longer than the default time-out raises it, or the wait would run out
        // first: MS 60000 gives a time-out of 60000 instead of 35000. A time-out given on the line
        // replaces this value below.
        command.timeoutMs = std::max(command.timeoutMs, command.quietMs);
    } else {
        return failure("wait: expected login, data N or quiet MS, not " +
                       tools::printable(what.word));
    }
    const std::string name = "wait " + std::string(what.word);
    if (next < numbers.size()) {
        if (!parseBounded(numbers[next++], "the time-out", 1, kMaxWaitMs, &command.timeoutMs, &error))
            return failure(name + ": " + error);
        // Equal values pass, because the client's wait loop tests for quiet before it tests the
        // time-out. "wait quiet 500 200" is refused, as 500 ms of quiet cannot fit into 200.
        if (command.waitFor == WaitFor::Quiet && command.timeoutMs < command.quietMs)
            return failure(name + ": the time-out must not be shorter than MS");
    }
    if (next < numbers.size()) return failure(name + ": too many arguments");
    return success(std::move(command));
}

struct Simple {
    const char* word;
    CommandKind kind;
};

// A word added here must also go into the list in parseCommand's "unknown command" message, which
// is written out by hand.
constexpr Simple kSimpleCommands[] = {
    {"keepalive", CommandKind::KeepAlive}, {"sweep", CommandKind::Sweep},
    {"netcut", CommandKind::NetCut},       {"stats", CommandKind::Stats},
    {"logout", CommandKind::Logout},
    {"login", CommandKind::Login},         {"quit", CommandKind::Quit},
};

} // namespace

ParseResult parseCommand(std::string_view line, const ParseOptions& options) {
    if (line.size() > kMaxLine)
        return failure("line of " + std::to_string(line.size()) + " bytes is longer than " +
                       std::to_string(kMaxLine) + " bytes");
    // Must come before the split: past this point an empty first word can only mean a leading
    // space, which the check near the end relies on.
    if (line.empty()) return success(Command{});

    const Split split = splitWord(line);
    if (split.word == "send") return parseSend(split.rest, false);
    if (split.word == "sendhex") return parseSend(split.rest, true);
    if (split.word == "advance") return parseAdvance(split.rest, options);
    if (split.word == "wait") return parseWait(split.rest);
    for (const Simple& simple : kSimpleCommands) {
        if (split.word != simple.word) continue;
        // Testing hadSpace rather than rest refuses "stats " too, although nothing follows its
        // space.
        if (split.hadSpace) return failure(std::string(simple.word) + " takes no arguments");
        Command command;
        command.kind = simple.kind;
        return success(std::move(command));
    }
    if (split.word.empty()) return failure("a line must not start with a space");
    return failure("unknown command: " + tools::printable(split.word) +
                   " (send, sendhex, keepalive, sweep, netcut, stats, wait, logout, login, quit)");
}

} // namespace kestrune::client
