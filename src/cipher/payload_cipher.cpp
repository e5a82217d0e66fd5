// DES without IP and IP^-1: the process-wide tables, the key schedule, and the encryption of
// packet bodies. The S-boxes and P are folded into one table of 8 x 64 words, E is done with
// shifts and rotations (des_rounds.h), and the key schedule holds the 16 round keys six bits to a
// byte.
#include "cipher/payload_cipher.h"

#include "cipher/cipher_allocator.h"
#include "cipher/des_rounds.h"
#include "cipher/des_tables.h"
#include "platform/secure_wipe.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr std::size_t kSpTableBytes = sizeof(std::uint32_t[8][64]);
constexpr std::size_t kKeyScheduleBytes = sizeof(std::uint8_t[16][8]);

static_assert(kSpTableBytes == 2048, "the S-P table is 8 x 64 32-bit words");
static_assert(kKeyScheduleBytes == 128, "the key schedule is 16 round keys of 8 bytes");

PayloadCipher cipherState;

void* mallocBytes(std::size_t bytes) { return std::malloc(bytes); }
void freeBytes(void* memory) { std::free(memory); }

CipherAllocator allocator = {mallocBytes, freeBytes};
// The release that belongs to the tables now held, whatever allocator is installed since.
void (*releaseTables)(void*) = nullptr;

void buildSpTable(std::uint32_t (*spTable)[64]) {
    // pbox[q]: where bit q of the S-boxes' joint output (0 = most significant) lands after P.
    std::uint8_t pbox[32];
    for (std::uint8_t q = 0; q < 32; ++q) {
        for (std::uint8_t k = 0; k < 32; ++k) {
            if (des::kP[k] == q + 1) {
                pbox[q] = k;
            }
        }
    }
    for (unsigned s = 0; s < 8; ++s) {
        for (unsigned i = 0; i < 64; ++i) {
            // The outer two input bits pick the row, the middle four the column.
            const unsigned row = ((i >> 4) & 2U) | (i & 1U);
            const unsigned column = (i >> 1) & 15U;
            const unsigned value = des::kSBoxes[s][row][column];
            std::uint32_t word = 0;
            for (unsigned j = 0; j < 4; ++j) {
                if (value & (8U >> j)) {
                    word |= std::uint32_t{1} << (31 - pbox[4 * s + j]);
                }
            }
            spTable[s][i] = word;
        }
    }
}

} // namespace

CipherAllocator defaultCipherAllocator() { return {mallocBytes, freeBytes}; }

void setCipherAllocator(const CipherAllocator& replacement) { allocator = replacement; }

PayloadCipher& payloadCipher() { return cipherState; }

std::int32_t initCipher(std::int32_t mode) {
    if (cipherReady()) {
        return 0;
    }
    void* spMemory = allocator.allocate(kSpTableBytes);
    if (spMemory == nullptr) {
        return -1;
    }
    void* keyMemory = allocator.allocate(kKeyScheduleBytes);
    if (keyMemory == nullptr) {
        allocator.release(spMemory);
        return -1;
    }
    auto* spTable = static_cast<std::uint32_t(*)[64]>(spMemory);
    auto* keySchedule = static_cast<std::uint8_t(*)[8]>(keyMemory);
    buildSpTable(spTable);
    // Cleared, so that anything encrypted before the first key is at least deterministic.
    std::memset(keySchedule, 0, kKeyScheduleBytes);

    cipherState.cipherMode = mode;
    cipherState.spTable = spTable;
    cipherState.keySchedule = keySchedule;
    releaseTables = allocator.release;
    return 0;
}

void freeCipher() {
    if (!cipherReady()) {
        return;
    }
    releaseTables(cipherState.spTable);
    kestrune::platform::secureWipe(cipherState.keySchedule, kKeyScheduleBytes); // the last login key's round keys
    releaseTables(cipherState.keySchedule);
    cipherState.spTable = nullptr;
    cipherState.keySchedule = nullptr;
    releaseTables = nullptr;
}

bool cipherReady() { return cipherState.spTable != nullptr && cipherState.keySchedule != nullptr; }

void setCipherKey(const std::uint8_t key[8]) {
    if (!cipherReady()) {
        return;
    }
    std::uint8_t (*keySchedule)[8] = cipherState.keySchedule;
    std::memset(keySchedule, 0, kKeyScheduleBytes);

    // CD as one bit to a byte: C is cd[0..27], D is cd[28..55]. Parity bits are never chosen.
    std::uint8_t cd[56];
    for (unsigned j = 0; j < 56; ++j) {
        const unsigned l = des::kPc1[j] - 1U;
        cd[j] = (key[l / 8] & (128U >> (l % 8))) != 0 ? 1 : 0;
    }
    for (unsigned round = 0; round < 16; ++round) {
        // C and D rotate separately, each by the cumulative count, starting from the first CD.
        std::uint8_t rotated[56];
        for (unsigned j = 0; j < 56; ++j) {
            unsigned l = j + des::kRotations[round];
            if ((j < 28 && l >= 28) || (j >= 28 && l >= 56)) {
                l -= 28;
            }
            rotated[j] = cd[l];
        }
        for (unsigned j = 0; j < 48; ++j) {
            if (rotated[des::kPc2[j] - 1U] != 0) {
                keySchedule[round][j / 6] =
                    static_cast<std::uint8_t>(keySchedule[round][j / 6] | (32U >> (j % 6)));
            }
        }
        kestrune::platform::secureWipe(rotated, sizeof rotated);
    }
    kestrune::platform::secureWipe(cd, sizeof cd);
}

void encryptBlock(std::uint8_t block[8]) {
    if (!cipherReady()) {
        return;
    }
    des::encryptOne(cipherState.spTable, des::packSchedule(cipherState.keySchedule), block);
}

bool encryptBlocks(std::uint8_t* bytes, std::size_t length) {
    if (!cipherReady() || length % kCipherBlockSize != 0) {
        return false;
    }
    const std::uint32_t (*sp)[64] = cipherState.spTable;
    const des::PackedSchedule ks = des::packSchedule(cipherState.keySchedule);
    // Each block is encrypted on its own (no chaining), so they may be taken two at a time.
    std::size_t p = 0;
    for (; p + 2 * kCipherBlockSize <= length; p += 2 * kCipherBlockSize) {
        des::encryptTwo(sp, ks, bytes + p, bytes + p + kCipherBlockSize);
    }
    if (p < length) {
        des::encryptOne(sp, ks, bytes + p);
    }
    return true;
}
