// The library's host-text reader on arbitrary text, against the system's own inet_aton: the same
// texts accepted, the same address given, all ones left where the text is refused.
#include <arpa/inet.h>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/platform.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& text) {
    std::fprintf(stderr, "host-text check failed: %s for \"%s\"\n", what, text.c_str());
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A C string, as hosts pass it: up to the first NUL.
    const char* chars = reinterpret_cast<const char*>(data);
    const std::string text(chars, strnlen(chars, size));
    in_addr reference{};
    const bool expected = inet_aton(text.c_str(), &reference) != 0;
    std::uint8_t bytes[4] = {9, 9, 9, 9};
    const bool parsed = kestrune::platform::parseIpv4(text.c_str(), bytes);
    if (parsed != expected) fail(expected ? "an address refused" : "a non-address accepted", text);
    std::uint8_t wanted[4] = {255, 255, 255, 255};
    if (expected) std::memcpy(wanted, &reference.s_addr, sizeof wanted);
    if (std::memcmp(bytes, wanted, sizeof wanted) != 0) fail("another address", text);
    return 0;
}
