// Small, strict text helpers shared by the two tools: decimal numbers, dotted IPv4 addresses,
// hex blocks, and a printable rendering of untrusted text for error messages. No I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::tools {

// Decimal digits only (no sign, no blanks), at least one, value at most max.
bool parseUnsigned(std::string_view text, std::uint64_t max, std::uint64_t* value);

// "a decimal number from MIN to MAX": how the tools' error messages name a range.
std::string numberRange(std::uint64_t min, std::uint64_t max);

// A probability from 0 to 1 in plain decimal form ("0", "0.3", "1", ".5", "1.0").
bool parseProbability(std::string_view text, double* value);

// Four decimal numbers from 0 to 255 separated by dots, nothing else: what the library accepts
// as a server address (it does no name lookup).
bool parseIpv4(std::string_view text, std::uint8_t address[4]);

// An even number of hex digits, either case, nothing else; an empty text is an empty block.
// On failure error says why, without repeating the text.
bool decodeHex(std::string_view text, std::vector<std::uint8_t>* bytes, std::string* error);

// Lowercase hex, two digits a byte.
std::string encodeHex(const std::uint8_t* bytes, std::size_t length);

// Untrusted text made safe to print inside a message: printable ASCII kept, everything else
// written as \xNN, cut to at most maxChars input bytes (an ellipsis marks the cut).
std::string printable(std::string_view text, std::size_t maxChars = 32);

// Overwrites memory in a way the compiler may not drop: for copies of the key.
void wipe(void* data, std::size_t length);

} // namespace kestrune::tools
