// Hosts built by Microsoft's compiler keep the 32-bit stack aligned to 4 bytes only, while the
// SIMD forms of the cipher spill 16- and 32-byte registers to it. Every form, called with the
// stack at each 4-byte offset from a 16-byte boundary, must still give the table's bytes.
#include "cipher_fixture.h"

#include <cstring>
#include <random>
#include <vector>

#include "cipher/cipher_paths.h"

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

#endif

} // namespace
