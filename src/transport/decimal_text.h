// Unsigned decimal numbers written into a text being built, without the formatting machinery of
// printf or of streams: the received-packet line and the transport diagnostics are written on
// every packet, and the number in them is always plain unsigned decimal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace kestrune {

// The hundred pairs "00".."99": two digits per look-up.
inline constexpr char kDigitPairs[] = "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
                                      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
                                      "8081828384858687888990919293949596979899";

// Appends the digits of value at out and returns the position after them. out needs room for
// kDecimalRoom characters, whatever the value: the digits are made from the back in a scratch
// area and then copied as a whole run of fixed length, with no count of digits first.
inline constexpr std::size_t kDecimalRoom = 20; // the digits of the largest 64-bit number
template <typename Unsigned> char* appendDecimal(char* out, Unsigned value) {
    static_assert(std::is_unsigned<Unsigned>::value && sizeof(Unsigned) <= 8, "unsigned numbers only");
    char scratch[2 * kDecimalRoom];
    char* const last = scratch + kDecimalRoom;
    char* first = last; // filled from the back
    while (value >= 100) {
        first -= 2;
        std::memcpy(first, kDigitPairs + static_cast<std::size_t>(value % 100) * 2, 2);
        value = static_cast<Unsigned>(value / 100);
    }
    if (value >= 10) {
        first -= 2;
        std::memcpy(first, kDigitPairs + static_cast<std::size_t>(value) * 2, 2);
    } else {
        *--first = static_cast<char>('0' + value);
    }
    std::memcpy(out, first, kDecimalRoom); // what follows the digits is overwritten next
    return out + (last - first);
}

// Appends a text of known length and returns the position after it.
template <std::size_t N> char* appendText(char* out, const char (&text)[N]) {
    std::memcpy(out, text, N - 1);
    return out + (N - 1);
}

} // namespace kestrune
