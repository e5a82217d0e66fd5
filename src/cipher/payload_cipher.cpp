// DES without IP and IP^-1: the process-wide tables, the key schedule, and the encryption of
// runs of blocks (packet bodies, filled by the transport). The S-boxes and P are folded into one table of 8 x 64 words, E is done with
// shifts and rotations (des_rounds.h), and the key schedule holds the 16 round keys six bits to a
// byte. Long bodies go through the bitsliced forms instead (des_bitslice.h); each form is chosen
// in cipher_paths.cpp, and all give the same bytes.
#include "cipher/payload_cipher.h"

#include "cipher/cipher_allocator.h"
#include "cipher/cipher_paths.h"
#include "cipher/des_bitslice.h"
#include "cipher/des_bitsliced_paths.h"
#include "cipher/des_byte_table.h"
#include "cipher/des_byte_table_asm.h"
#include "cipher/des_key_schedule.h"
#include "cipher/des_rounds.h"
#include "cipher/des_tables.h"
#include "platform/secure_wipe.h"

#include <cstdlib>
#include <cstring>

namespace kestrune {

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

// The schedule in the two forms the rounds use, made from keySchedule when first needed after a
// key is set, and cleared when the key changes or the tables go.
struct DerivedSchedules {
    des::PackedSchedule packed;
    des::BitslicedSchedule bitsliced;
    bool packedReady = false;
    bool bitslicedReady = false;
};
DerivedSchedules derived;

void forgetDerivedSchedules() {
    if (derived.packedReady) {
        kestrune::platform::secureWipe(&derived.packed, sizeof derived.packed);
        derived.packedReady = false;
    }
    if (derived.bitslicedReady) {
        kestrune::platform::secureWipe(&derived.bitsliced, sizeof derived.bitsliced);
        derived.bitslicedReady = false;
    }
}

const des::PackedSchedule& packedSchedule() {
    if (!derived.packedReady) {
        derived.packed = des::packSchedule(cipherState.keySchedule);
        derived.packedReady = true;
    }
    return derived.packed;
}

const des::BitslicedSchedule& bitslicedSchedule() {
    if (!derived.bitslicedReady) {
        for (unsigned round = 0; round < 16; ++round) {
            for (unsigned j = 0; j < 48; ++j) {
                const unsigned bit = (cipherState.keySchedule[round][j / 6] >> (5 - j % 6)) & 1U;
                const std::uint64_t mask = bit != 0 ? ~std::uint64_t{0} : 0;
                for (std::uint64_t& word : derived.bitsliced.bit[round][j].word) {
                    word = mask;
                }
            }
        }
        derived.bitslicedReady = true;
    }
    return derived.bitsliced;
}

void encryptWithTable(std::uint8_t* bytes, std::size_t blocks) {
    const std::uint32_t (*sp)[64] = cipherState.spTable;
    const des::PackedSchedule& ks = packedSchedule();
    // Each block is encrypted on its own (no chaining), so they may be taken two at a time.
    for (; blocks >= 2; blocks -= 2, bytes += 2 * kCipherBlockSize) {
        des::encryptTwo(sp, ks, bytes, bytes + kCipherBlockSize);
    }
    if (blocks == 1) {
        des::encryptOne(sp, ks, bytes);
    }
}

void encryptWithByteTable(std::uint8_t* bytes, std::size_t blocks) {
    const des::PackedSchedule& ks = packedSchedule();
    for (; blocks >= 2; blocks -= 2, bytes += 2 * kCipherBlockSize) {
        des::encryptTwoByByteTable(ks, bytes, bytes + kCipherBlockSize);
    }
    if (blocks == 1) {
        des::encryptOneByByteTable(ks, bytes);
    }
}

#if defined(KESTRUNE_BYTE_TABLE_ASM)
void encryptWithByteTableAsm(std::uint8_t* bytes, std::size_t blocks) {
    const des::PackedSchedule& ks = packedSchedule();
    for (; blocks >= 4; blocks -= 4, bytes += 4 * kCipherBlockSize) {
        des::encryptSideBySideByByteTableAsm<4>(ks, bytes);
    }
    for (; blocks >= 2; blocks -= 2, bytes += 2 * kCipherBlockSize) {
        des::encryptSideBySideByByteTableAsm<2>(ks, bytes);
    }
    if (blocks == 1) {
        des::encryptSideBySideByByteTableAsm<1>(ks, bytes);
    }
}
#endif


} // namespace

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
    forgetDerivedSchedules();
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
    forgetDerivedSchedules();
    des::makeKeySchedule(key, cipherState.keySchedule);
}

void encryptBlock(std::uint8_t block[8]) {
    if (!cipherReady()) {
        return;
    }
    des::encryptOne(cipherState.spTable, packedSchedule(), block);
}

void encryptBlocks(std::uint8_t* bytes, std::size_t blocks) {
    if (!cipherReady() || blocks == 0) {
        return;
    }
    switch (cipherPathFor(blocks)) {
    case CipherPath::bitslicedSse2:
        des::encryptBitslicedSse2(bytes, blocks, bitslicedSchedule());
        break;
    case CipherPath::bitslicedWords:
        des::encryptBitslicedWords(bytes, blocks, bitslicedSchedule());
        break;
    case CipherPath::byteTable:
        encryptWithByteTable(bytes, blocks);
        break;
    case CipherPath::byteTableAsm:
#if defined(KESTRUNE_BYTE_TABLE_ASM)
        encryptWithByteTableAsm(bytes, blocks);
#else
        encryptWithByteTable(bytes, blocks); // never chosen where it is not built
#endif
        break;
    case CipherPath::automatic:
    case CipherPath::table:
        encryptWithTable(bytes, blocks);
        break;
    }
}

} // namespace kestrune
