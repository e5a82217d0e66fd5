// Which form encrypts a run of blocks. The bitsliced forms cost the same for every batch of up to
// 64, 128 or 256 blocks, the table form a fixed amount per block: the crossing points below were
// measured (docs/performance.md). What the processor supports is asked once.
#include "cipher/cipher_paths.h"

#include "cipher/des_bitsliced_paths.h"

namespace {

// From this many blocks on, a bitsliced form beats the table.
constexpr std::size_t kBitslicedFromBlocks = 24;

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
    if (blocks < kBitslicedFromBlocks) {
        return CipherPath::byteTable;
    }
    if (sse2Usable()) {
        return CipherPath::bitslicedSse2;
    }
    return CipherPath::bitslicedWords;
}
