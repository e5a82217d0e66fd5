// The standard's initial permutation and its inverse, which the payload cipher leaves out: with
// them a standard DES can be compared with encryptBlock, since
// encryptBlock(x) == IP(DES(IP^-1(x))).
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

#ifdef KESTRUNE_HAVE_OPENSSL
#ifndef OPENSSL_API_COMPAT
#define OPENSSL_API_COMPAT 10101
#endif
#ifndef OPENSSL_SUPPRESS_DEPRECATED
#define OPENSSL_SUPPRESS_DEPRECATED
#endif
#include <openssl/des.h>
#endif

namespace des_reference {

using Block = std::array<std::uint8_t, 8>;

// FIPS 46-3 IP: output bit i is input bit kIp[i] (bit 1 = most significant bit of byte 0).
constexpr std::uint8_t kIp[64] = {
    58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4, //
    62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8, //
    57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3, //
    61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7,
};

constexpr std::uint8_t kIpInverse[64] = {
    40, 8, 48, 16, 56, 24, 64, 32, 39, 7, 47, 15, 55, 23, 63, 31, //
    38, 6, 46, 14, 54, 22, 62, 30, 37, 5, 45, 13, 53, 21, 61, 29, //
    36, 4, 44, 12, 52, 20, 60, 28, 35, 3, 43, 11, 51, 19, 59, 27, //
    34, 2, 42, 10, 50, 18, 58, 26, 33, 1, 41, 9,  49, 17, 57, 25,
};

inline Block permute(const Block& in, const std::uint8_t (&table)[64]) {
    Block out{};
    for (unsigned i = 0; i < 64; ++i) {
        const unsigned from = table[i] - 1U;
        if (in[from / 8] & (0x80U >> (from % 8))) {
            out[i / 8] = static_cast<std::uint8_t>(out[i / 8] | (0x80U >> (i % 8)));
        }
    }
    return out;
}

inline Block ip(const Block& in) { return permute(in, kIp); }
inline Block ipInverse(const Block& in) { return permute(in, kIpInverse); }

// 16 hex digits to 8 bytes.
inline Block fromHex(const char* hex) {
    auto nibble = [](char c) {
        return static_cast<std::uint8_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    };
    Block out{};
    for (unsigned i = 0; i < 8; ++i) {
        out[i] = static_cast<std::uint8_t>((nibble(hex[2 * i]) << 4) | nibble(hex[2 * i + 1]));
    }
    return out;
}

#ifdef KESTRUNE_HAVE_OPENSSL
// OpenSSL's DES, with its initial and final permutations, under `key`.
inline Block standardDes(const Block& key, const Block& plaintext) {
    DES_cblock keyBlock;
    std::memcpy(keyBlock, key.data(), 8);
    DES_key_schedule schedule;
    DES_set_key_unchecked(&keyBlock, &schedule);
    DES_cblock in;
    DES_cblock out;
    std::memcpy(in, plaintext.data(), 8);
    DES_ecb_encrypt(&in, &out, &schedule, DES_ENCRYPT);
    Block result{};
    std::memcpy(result.data(), out, 8);
    return result;
}

// What the payload cipher must make of block x: IP(DES(IP^-1(x))).
inline Block withoutPermutations(const Block& key, const Block& x) {
    return ip(standardDes(key, ipInverse(x)));
}
#endif

} // namespace des_reference
