/*
 * Chooses where the key is read from and turns its text into eight bytes. loadKey asks
 * chooseKeyOrigin first, then passes the text it fetched to parseKey or reports missingKeyMessage.
 */
#include "client/key_source.h"

#include "common/text_parse.h"

namespace kestrune::client {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

LoginKey::~LoginKey() { tools::wipe(bytes, sizeof bytes); }

KeyOrigin chooseKeyOrigin(bool haveKeyFile, bool haveVariable) {
    if (haveKeyFile) return KeyOrigin::File;
    if (haveVariable) return KeyOrigin::Environment;
    return KeyOrigin::Missing;
}

KeyParse parseKey(std::string_view text, std::uint8_t key[8]) {
    KeyParse result;
    // Cleared first, so that no early return leaves an older key in place.
    for (int i = 0; i < 8; ++i) key[i] = 0;
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && isBlank(text[begin])) ++begin;
    while (end > begin && isBlank(text[end - 1])) --end;
    const std::size_t digits = end - begin;
    // Blanks between digits count as characters and fail here. The loop below relies on the exact
    // length to stay inside text.
    if (digits != 16) {
        result.error = "the key must be 16 hex digits, found " + std::to_string(digits) +
                       " characters";
        return result;
    }
    // Decoded aside, so a bad digit halfway leaves key zero, not partly filled.
    std::uint8_t parsed[8];
    for (std::size_t i = 0; i < 8; ++i) {
        const int high = hexValue(text[begin + 2 * i]);
        const int low = hexValue(text[begin + 2 * i + 1]);
        if (high < 0 || low < 0) {
            tools::wipe(parsed, sizeof parsed);
            result.error = "the key must be 16 hex digits, and it holds something else";
            return result;
        }
        // The first digit is the high half: "a7" gives 10 << 4 | 7, which is 167.
        parsed[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    for (int i = 0; i < 8; ++i) key[i] = parsed[i];
    tools::wipe(parsed, sizeof parsed);
    result.ok = true;
    return result;
}

std::string missingKeyMessage() {
    return std::string("no key: give --key-file FILE or set ") + kKeyVariable +
           " to 16 hex digits (the key is never taken from the command line)";
}

} // namespace kestrune::client
