// The inverse of the library's body cipher (DES without its initial and final permutations,
// each 8-byte block on its own): the library only encrypts, so the server side lives here. It
// runs the library's S-P table (a copy of its own) and key schedule with the sixteen rounds in
// reverse order, and touches none of the client's process-wide cipher state.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrune::server {

class BodyDecryptor {
public:
    // Makes the server's S-P table now rather than at the first decryption (it is made once, on
    // first use, in any case). Always true.
    static bool prepareTables();

    // Keeps the 8-byte key (not its 128-byte schedule, which each decryption makes: an idle
    // session costs the key only).
    explicit BodyDecryptor(const std::uint8_t key[8]);
    ~BodyDecryptor(); // wipes the key
    BodyDecryptor(const BodyDecryptor& other);
    BodyDecryptor& operator=(const BodyDecryptor& other);

    void decryptBlock(std::uint8_t block[8]) const;
    // Whether the schedule is that of this key (keys that differ only in the bits DES leaves
    // out, each byte's lowest, are the same key to the cipher). In time independent of where
    // the schedules differ.
    bool sameKey(const std::uint8_t key[8]) const;
    // False, with nothing changed, when n is not a whole number of blocks.
    bool decryptBody(std::uint8_t* body, std::size_t n) const;

private:
    std::uint8_t key_[8];
};

} // namespace kestrune::server
