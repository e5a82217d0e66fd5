// Which form encrypts a run of blocks. A bitsliced form costs the same for every batch of up to
// 64 or 128 blocks, a table form a fixed amount per block; the costs below, in blocks through
// the byte table, were measured with kestrune_bench (docs/performance.md). AVX2 is not chosen:
// with 256 lanes a batch holds twice the longest body, so it costs what SSE2 costs and gains
// nothing, and the gathers of eight look-ups were slower than the byte table's loads. What the
// processor supports is asked once.
#include "cipher/cipher_paths.h"

#include "cipher/des_bitsliced_paths.h"

namespace {

// What one batch costs, in blocks through the byte table.
constexpr std::size_t kSse2BatchCost = 32;  // a batch of up to 128 blocks
constexpr std::size_t kWordsBatchCost = 36; // a batch of up to 64 blocks

bool batchesPay(std::size_t blocks, std::size_t batchBlocks, std::size_t batchCost) {
    const std::size_t batches = (blocks + batchBlocks - 1) / batchBlocks;
    return batches * batchCost <= blocks;
}

CipherPath forced = CipherPath::automatic;

bool processorHasSse2() {
#if defined(__x86_64__) || defined(_M_X64)
    return true;
#elif (defined(__i386__) || defined(_M_IX86)) && (defined(__GNUC__) || defined(__clang__))
    __builtin_cpu_init();
    return __builtin_cpu_supports("sse2");
#else
    return false;
#endif
}

bool processorHasAvx2() {
#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

bool sse2Usable() {
    static const bool usable = des::bitslicedSse2Built() && processorHasSse2();
    return usable;
}

bool avx2Usable() {
    static const bool usable = des::bitslicedAvx2Built() && processorHasAvx2();
    return usable;
}

bool gatherUsable() {
    static const bool usable = des::gatherAvx2Built() && processorHasAvx2();
    return usable;
}

} // namespace

bool cipherPathAvailable(CipherPath path) {
    switch (path) {
    case CipherPath::automatic:
    case CipherPath::table:
    case CipherPath::byteTable:
    case CipherPath::bitslicedWords:
        return true;
    case CipherPath::bitslicedSse2:
        return sse2Usable();
    case CipherPath::bitslicedAvx2:
        return avx2Usable();
    case CipherPath::gatherAvx2:
        return gatherUsable();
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
    if (sse2Usable()) {
        return batchesPay(blocks, 128, kSse2BatchCost) ? CipherPath::bitslicedSse2 : CipherPath::byteTable;
    }
    return batchesPay(blocks, 64, kWordsBatchCost) ? CipherPath::bitslicedWords : CipherPath::byteTable;
}
