// DES without its initial and final permutations, under the key given at login: the cipher of
// outgoing packet bodies, which it sees only as runs of blocks (the transport's encryptBody fills
// a body to whole blocks and hands it over). Process-wide state; the library only ever encrypts.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrune {

// The cipher works on blocks of 8 bytes; a body is zero-filled to a whole number of them.
constexpr std::size_t kCipherBlockSize = 8;

struct PayloadCipher {
    std::int32_t cipherMode = 0;
    std::uint32_t (*spTable)[64] = nullptr;   // [8][64], present or absent with keySchedule
    std::uint8_t (*keySchedule)[8] = nullptr; // [16][8], six key bits to a byte
};

// Fills an [8][64] table with the S-boxes and P combined: what the process-wide state holds, for
// whoever needs one that outlives it (the server side's decryption).
void buildSpTable(std::uint32_t (*spTable)[64]);

// The one cipher state of the process.
PayloadCipher& payloadCipher();

// 0: tables present (made now or already there); -1: an allocation failed, nothing held.
std::int32_t initCipher(std::int32_t mode);
void freeCipher();
bool cipherReady();
// Replaces the key schedule; the 8 bytes are only read. Does nothing without tables.
void setCipherKey(const std::uint8_t key[8]);
void encryptBlock(std::uint8_t block[8]);
// Encrypts `blocks` whole 8-byte blocks in place, each on its own, under the current schedule:
// what a body's encryption comes down to. Does nothing without tables.
void encryptBlocks(std::uint8_t* bytes, std::size_t blocks);

} // namespace kestrune
