// Where the 8-byte login key comes from and how its text is read: 16 hex digits, from a file
// (--key-file) or from the environment variable KESTRUNE_KEY, never from the command line, where
// process lists would show it. Pure functions; the caller reads the file or the variable and
// wipes its copies. No message ever repeats the key text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrune::client {

constexpr const char* kKeyVariable = "KESTRUNE_KEY";
// A key file is a few bytes; anything much longer is not a key file.
constexpr std::size_t kMaxKeyFileSize = 256;

// The key, wiped when it goes.
struct LoginKey {
    std::uint8_t bytes[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    LoginKey() = default;
    LoginKey(const LoginKey&) = delete;
    LoginKey& operator=(const LoginKey&) = delete;
    ~LoginKey();
};

enum class KeyOrigin { File, Environment, Missing };

// The file wins when one is given; otherwise the variable when it is set (even if empty, so
// that an empty value is reported as a bad key rather than as a missing one).
KeyOrigin chooseKeyOrigin(bool haveKeyFile, bool haveVariable);

struct KeyParse {
    bool ok = false;
    std::string error; // without an "error: " prefix, never containing the key text
};

// Exactly 16 hex digits of either case, optionally surrounded by blanks, tabs, '\r' and '\n'
// (a key file normally ends with a line end). On failure key is left all zero.
KeyParse parseKey(std::string_view text, std::uint8_t key[8]);

// The error for a missing key.
std::string missingKeyMessage();

} // namespace kestrune::client
