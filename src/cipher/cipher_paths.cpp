// Which form encrypts a run of blocks. A bitsliced form costs the same for every batch of up to
// 64 or 128 blocks, a table form a fixed amount per block; the costs below, in blocks through
// the byte table (its x86-64 assembly form where that is built), were measured with
// kestrune_bench (docs/performance.md). There is no AVX2 form: with 256 lanes a batch holds twice
// the longest body, so it cost what SSE2 costs and gained nothing, and the gathers of eight
// look-ups were slower than the byte table's loads. What the processor supports is asked once.
#include "cipher/cipher_paths.h"

#include "cipher/des_bitsliced_paths.h"
#include "cipher/des_byte_table_asm.h"

namespace kestrune {

namespace {

// What one batch costs, in blocks through the table form that would take the body instead.
struct BatchCosts {
    std::size_t sse2;  // a batch of up to 128 blocks
    std::size_t words; // a batch of up to 64 blocks
};
constexpr BatchCosts kThroughByteTable = {32, 36};
constexpr BatchCosts kThroughByteTableAsm = {51, 55};

bool batchesPay(std::size_t blocks, std::size_t batchBlocks, std::size_t batchCost) {
    const std::size_t batches = (blocks + batchBlocks - 1) / batchBlocks;
    return batches * batchCost <= blocks;
}

CipherPath forced = CipherPath::automatic;

// The forms built into this library that this processor can run, asked once.
struct UsableForms {
    bool sse2 = false;
};

UsableForms findUsableForms() {
    UsableForms forms;
#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
    __builtin_cpu_init();
#if defined(__x86_64__)
    const bool hasSse2 = true;
#else
    const bool hasSse2 = __builtin_cpu_supports("sse2");
#endif
    forms.sse2 = des::bitslicedSse2Built() && hasSse2;
#endif
    return forms;
}

const UsableForms& usableForms() {
    static const UsableForms forms = findUsableForms();
    return forms;
}

} // namespace

bool cipherPathAvailable(CipherPath path) {
    switch (path) {
    case CipherPath::automatic:
    case CipherPath::table:
    case CipherPath::byteTable:
    case CipherPath::bitslicedWords:
        return true;
    case CipherPath::byteTableAsm:
        return des::byteTableAsmBuilt();
    case CipherPath::bitslicedSse2:
        return usableForms().sse2;
    }
    return false;
}

bool forceCipherPath(CipherPath path) {
    if (!cipherPathAvailable(path)) {
        return false;
    }
    forced = path;
    return true;
}

CipherPath cipherPathFor(std::size_t blocks) {
    if (forced != CipherPath::automatic) {
        return forced;
    }
    const CipherPath byBlock = des::byteTableAsmBuilt() ? CipherPath::byteTableAsm : CipherPath::byteTable;
    const BatchCosts& costs = des::byteTableAsmBuilt() ? kThroughByteTableAsm : kThroughByteTable;
    if (usableForms().sse2) {
        return batchesPay(blocks, 128, costs.sse2) ? CipherPath::bitslicedSse2 : byBlock;
    }
    return batchesPay(blocks, 64, costs.words) ? CipherPath::bitslicedWords : byBlock;
}

} // namespace kestrune
