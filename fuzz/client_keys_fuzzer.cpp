// The client tool's key parser on arbitrary text. A key is accepted exactly when the text,
// without blanks, tabs and line ends around it, is 16 hex digits, and it is then those digits;
// otherwise the key stays all zero, and the error, like every message of the tool, must not
// carry the key text: it may hold no run of hex digits long enough to be part of one.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "client/key_source.h"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "key-parser check failed: %s\n", what);
    std::abort();
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

int digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::uint8_t key[8];
    for (std::uint8_t& b : key) b = 0xee; // parseKey must overwrite every byte
    const kestrune::client::KeyParse r = kestrune::client::parseKey(text, key);

    std::size_t begin = 0, end = text.size();
    while (begin < end && blank(text[begin])) ++begin;
    while (end > begin && blank(text[end - 1])) --end;
    bool isKey = end - begin == 16;
    for (std::size_t i = begin; isKey && i < end; ++i) isKey = digit(text[i]) >= 0;

    if (r.ok != isKey) fail(isKey ? "a well-formed key refused" : "a malformed key accepted");
    if (r.ok) {
        for (std::size_t i = 0; i < 8; ++i)
            if (key[i] != (digit(text[begin + 2 * i]) << 4 | digit(text[begin + 2 * i + 1])))
                fail("a key that differs from its digits");
        if (!r.error.empty()) fail("an accepted key with an error");
        return 0;
    }
    for (const std::uint8_t b : key)
        if (b != 0) fail("a refused key left bytes behind");
    if (r.error.empty()) fail("a refusal without a reason");
    std::size_t run = 0;
    for (const char c : r.error) {
        run = digit(c) >= 0 ? run + 1 : 0;
        if (run >= 6) fail("an error with a run of hex digits: key text may leak");
        if (!std::isprint(static_cast<unsigned char>(c))) fail("an error with a byte that is not printable");
    }
    return 0;
}
