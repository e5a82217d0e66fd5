/*
 * Brings a received payload and its expected plaintext into one form, so that they compare equal
 * in either build. With OpenSSL the received body is decrypted and the plaintext passes through;
 * without it the body stays encrypted and the plaintext is encrypted by the library's own cipher.
 */
#include <cstring>

#include "cipher/payload_cipher.h"
#include "loopback_fixture.h"

#ifdef KESTRUNE_HAVE_OPENSSL
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/des.h>

#include "../cipher/des_reference.h"
#endif

using namespace kestrune; // the library's internals under test

namespace e2e {

std::vector<std::uint8_t> decryptBody(const std::vector<std::uint8_t>& body) {
#ifdef KESTRUNE_HAVE_OPENSSL
    DES_cblock key;
    std::memcpy(key, kKey, 8);
    DES_key_schedule schedule;
    DES_set_key_unchecked(&key, &schedule);
    std::vector<std::uint8_t> plain(body.size());
    // Whole blocks only: a 20-byte body is decrypted at 0 and 8, and its last 4 bytes come back as
    // zeros.
    for (std::size_t at = 0; at + 8 <= body.size(); at += 8) {
        des_reference::Block in{};
        std::memcpy(in.data(), body.data() + at, 8);
        // encryptBlock(x) == IP(DES(IP^-1(x))), so x == IP(DES^-1(IP^-1(c))).
        des_reference::Block c = des_reference::ipInverse(in);
        DES_cblock input, output;
        std::memcpy(input, c.data(), 8);
        DES_ecb_encrypt(&input, &output, &schedule, DES_DECRYPT);
        std::memcpy(c.data(), output, 8);
        const des_reference::Block x = des_reference::ip(c);
        std::memcpy(plain.data() + at, x.data(), 8);
    }
    return plain;
#else
    return body;
#endif
}

std::vector<std::uint8_t> encryptForComparison(const std::vector<std::uint8_t>& plain) {
#ifdef KESTRUNE_HAVE_OPENSSL
    return plain;
#else
    std::vector<std::uint8_t> out = plain;
    setCipherKey(kKey);
    // Here a tail under 8 bytes stays as given.
    for (std::size_t at = 0; at + 8 <= out.size(); at += 8) encryptBlock(out.data() + at);
    return out;
#endif
}

} // namespace e2e
