// What a Microsoft-ABI caller expects of every form of the cipher. On 32-bit Windows such hosts
// keep the stack aligned to 4 bytes only, while the SIMD forms spill 16- and 32-byte registers to
// it: every form, called with the stack at each 4-byte offset from a 16-byte boundary, must still
// give the table's bytes. On 64-bit Windows a caller keeps RBX, RBP, RDI, RSI, R12-R15 and
// XMM6-XMM15 across a call (where System V, which the assembly form was first written for, lets
// the callee change RDI, RSI and every XMM register): every form must give the table's bytes and
// leave all of those as they were (RBP is the calling frame's own: losing it would crash).
#include "cipher_fixture.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "cipher/cipher_paths.h"
#include "support/win64_checked_call.h" // x64: callWithStack

using namespace kestrune; // the library's internals under test

namespace {

#if defined(__i386__) && defined(__GNUC__)

// encryptBlocks(bytes, blocks) with the stack pointer `offset` bytes (0, 4, 8 or 12) past a
// 16-byte boundary just before the call.
void encryptBlocksWithStackAt(std::uint32_t offset, std::uint8_t* bytes, std::size_t blocks) {
    // Read through one register: once the stack pointer moves, nothing may be addressed by it.
    struct Call {
        std::uint32_t offset;
        std::uint8_t* bytes;
        std::size_t blocks;
    } call{offset, bytes, blocks};
    __asm__ volatile(
        "mov %%esp, %%esi\n\t"
        "and $-16, %%esp\n\t"
        "sub $16, %%esp\n\t"
        "add (%%edi), %%esp\n\t"
        "sub $8, %%esp\n\t" // the two arguments: the offset holds at the call
        "mov 4(%%edi), %%eax\n\t"
        "mov %%eax, (%%esp)\n\t"
        "mov 8(%%edi), %%eax\n\t"
        "mov %%eax, 4(%%esp)\n\t"
        "call %P[function]\n\t"
        "mov %%esi, %%esp\n\t"
        :
        : "D"(&call), [function] "i"(&encryptBlocks)
        : "esi", "eax", "ecx", "edx", "memory", "cc");
}

using StackAlignmentTest = FreshCipher;

TEST_F(StackAlignmentTest, EveryFormWorksWithTheStackAtAnyFourByteOffset) {
    const CipherPath paths[] = {CipherPath::byteTable, CipherPath::bitslicedWords, CipherPath::bitslicedSse2,
                                CipherPath::byteTableAsm};
    std::mt19937 rng(0x53544B);
    setKey("6CF99ADF5DBFE158");
    std::vector<std::uint8_t> plain(8 * 125);
    for (auto& byte : plain) byte = static_cast<std::uint8_t>(rng());
    std::vector<std::uint8_t> expected = plain;
    for (std::size_t p = 0; p < expected.size(); p += 8) encryptBlock(&expected[p]);

    for (CipherPath path : paths) {
        if (!forceCipherPath(path)) continue;
        for (std::uint32_t offset : {0U, 4U, 8U, 12U}) {
            SCOPED_TRACE(static_cast<int>(path));
            SCOPED_TRACE(offset);
            std::vector<std::uint8_t> blocks = plain;
            encryptBlocksWithStackAt(offset, blocks.data(), 125);
            EXPECT_EQ(blocks, expected);
        }
    }
    forceCipherPath(CipherPath::automatic);
}

#elif defined(__x86_64__) && defined(__GNUC__)

using KeptRegistersTest = FreshCipher;

TEST_F(KeptRegistersTest, EveryFormKeepsTheRegistersAWindowsCallerKeeps) {
    const CipherPath paths[] = {CipherPath::table,          CipherPath::byteTable,
                                CipherPath::byteTableAsm,   CipherPath::bitslicedWords,
                                CipherPath::bitslicedSse2};
    const char* const names[] = {"RBX", "RSI", "RDI", "R13", "R14", "R15"};
    constexpr unsigned long long kMark = 0x5eed1e555eed1e55ULL;
    // The assembly form's four-, two- and one-block loops, and batches of the bitsliced forms.
    const std::size_t runs[] = {1, 2, 3, 4, 7, 125};
    std::mt19937 rng(0x57494E);
    setKey("6CF99ADF5DBFE158");
    std::vector<std::uint8_t> plain(8 * 125);
    for (auto& byte : plain) byte = static_cast<std::uint8_t>(rng());
    std::vector<std::uint8_t> expected = plain;
    for (std::size_t p = 0; p < expected.size(); p += 8) encryptBlock(&expected[p]);

    // The x86-64 forms are all built here, so none of them is skipped below without notice.
    EXPECT_TRUE(cipherPathAvailable(CipherPath::byteTableAsm));
    EXPECT_TRUE(cipherPathAvailable(CipherPath::bitslicedSse2));
    for (CipherPath path : paths) {
        if (!forceCipherPath(path)) continue;
        for (std::size_t blocks : runs) {
            SCOPED_TRACE(static_cast<int>(path));
            SCOPED_TRACE(blocks);
            std::vector<std::uint8_t> bytes(plain.begin(), plain.begin() + 8 * blocks);
            // encryptBlocks(bytes, blocks): bytes in RCX, where a member's object goes.
            const std::size_t args[] = {blocks};
            CallRecord after{};
            callWithStack(reinterpret_cast<const void*>(&encryptBlocks), bytes.data(), args, 1, 0,
                          &after);
            EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), expected.begin()));
            for (std::size_t r = 0; r < 6; ++r) EXPECT_EQ(after.gpr[r], kMark) << names[r];
            for (std::size_t x = 0; x < 20; ++x) EXPECT_EQ(after.xmm[x], kMark) << "XMM" << 6 + x / 2;
            EXPECT_EQ(after.r12After, after.rspAfter) << "R12";
            EXPECT_EQ(after.popped, 0);
        }
    }
    forceCipherPath(CipherPath::automatic);
}

#endif

} // namespace
