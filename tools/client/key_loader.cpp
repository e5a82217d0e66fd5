#include "client/key_loader.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdlib.h> // unsetenv
#include <sys/stat.h>

#include "common/text_parse.h"

extern char** environ;

namespace kestrune::client {

namespace {

bool readKeyFile(const std::string& path, char* buffer, std::size_t capacity, std::size_t* length,
                 std::string* error) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) {
        *error = "cannot read the key file " + tools::printable(path, 200) + ": " +
                 std::strerror(errno);
        return false;
    }
    // As ssh does with a private key: a key file that group or others may use is not a secret
    // any more, and is refused before a byte of it is read. Pipes (--key-file <(...)) are not
    // files anyone else can open by name.
    struct stat status;
    const bool known = ::fstat(fileno(file), &status) == 0;
    // A directory opens for reading as a file does; only its read would fail, without a word.
    if (known && S_ISDIR(status.st_mode)) {
        std::fclose(file);
        *error = "cannot read the key file " + tools::printable(path, 200) + ": " + std::strerror(EISDIR);
        return false;
    }
    if (known && S_ISREG(status.st_mode) &&
        (status.st_mode & 077) != 0) {
        std::fclose(file);
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
        *error = "permissions " + std::string(mode) + " for the key file " +
                 tools::printable(path, 200) +
                 " are too open: it must be readable by its owner only (chmod 600 FILE)";
        return false;
    }
    errno = 0;
    const std::size_t n = std::fread(buffer, 1, capacity, file);
    const int reason = errno;
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed) {
        *error = "cannot read the key file " + tools::printable(path, 200) +
                 (reason != 0 ? std::string(": ") + std::strerror(reason) : std::string());
        return false;
    }
    *length = n;
    return true;
}

// Overwrites the value of every KESTRUNE_KEY entry of the environment in place, then takes the
// variable out. unsetenv alone only unlinks the entry: the value stays in the environment block,
// which /proc/PID/environ shows to every process of the same user for the life of this one.
// Every entry, not only the one getenv finds: a parent may have passed the name twice.
void wipeKeyVariable() {
    const std::size_t nameLength = std::strlen(kKeyVariable);
    for (char** entry = environ; entry && *entry; ++entry) {
        if (std::strncmp(*entry, kKeyVariable, nameLength) != 0 || (*entry)[nameLength] != '=') continue;
        char* value = *entry + nameLength + 1;
        tools::wipe(value, std::strlen(value));
    }
    unsetenv(kKeyVariable);
}

// Runs wipeKeyVariable when loadKey returns, whichever way: with a key file given, with a bad
// key or with none, the variable goes all the same.
struct KeyVariableWipe {
    KeyVariableWipe() = default;
    KeyVariableWipe(const KeyVariableWipe&) = delete;
    KeyVariableWipe& operator=(const KeyVariableWipe&) = delete;
    ~KeyVariableWipe() { wipeKeyVariable(); }
};

} // namespace

bool loadKey(bool haveKeyFile, const std::string& keyFile, LoginKey* key, std::string* error) {
    const KeyVariableWipe wipeOnReturn;
    const char* variable = std::getenv(kKeyVariable);
    switch (chooseKeyOrigin(haveKeyFile, variable != nullptr)) {
    case KeyOrigin::Missing:
        *error = missingKeyMessage();
        return false;
    case KeyOrigin::File: {
        // One byte more than allowed, to tell a full file from an oversized one.
        char text[kMaxKeyFileSize + 1];
        std::size_t length = 0;
        if (!readKeyFile(keyFile, text, sizeof text, &length, error)) return false;
        bool ok = false;
        if (length > kMaxKeyFileSize) {
            *error = "the key file " + tools::printable(keyFile, 200) + " is longer than " +
                     std::to_string(kMaxKeyFileSize) + " bytes: not a key file";
        } else {
            const KeyParse parse = parseKey(std::string_view(text, length), key->bytes);
            ok = parse.ok;
            if (!ok) *error = parse.error + " (in the key file " + tools::printable(keyFile, 200) + ")";
        }
        tools::wipe(text, sizeof text);
        return ok;
    }
    case KeyOrigin::Environment: {
        const KeyParse parse = parseKey(variable, key->bytes);
        if (!parse.ok) *error = parse.error + " (in " + kKeyVariable + ")";
        return parse.ok;
    }
    }
    return false;
}

} // namespace kestrune::client
