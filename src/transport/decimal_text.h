// Unsigned decimal numbers written into a text being built, without the formatting machinery of
// printf or of streams: the received-packet line and the transport diagnostics are written on
// every packet, and the number in them is always plain unsigned decimal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// Appends the digits of value at out and returns the position after them. out needs room for 20
// characters (the digits of the largest 64-bit number).
inline char* appendDecimal(char* out, std::uint64_t value) {
    char digits[20];
    std::size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0) *out++ = digits[--n];
    return out;
}

// Appends a text of known length and returns the position after it.
template <std::size_t N> char* appendText(char* out, const char (&text)[N]) {
    std::memcpy(out, text, N - 1);
    return out + (N - 1);
}
