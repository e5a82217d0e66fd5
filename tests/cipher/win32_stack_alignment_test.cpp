// What a Microsoft-ABI caller expects of every form of the cipher. On 32-bit Windows such hosts
// keep the stack aligned to 4 bytes only, while the SIMD forms spill 16- and 32-byte registers to
// it: every form, called with the stack at each 4-byte offset from a 16-byte boundary, must still
// give the table's bytes. On 64-bit Windows a caller keeps RBX, RBP, RDI, RSI, R12-R15 and
// XMM6-XMM15 across a call (where System V, which the assembly form was first written for, lets
// the callee change RDI, RSI and every XMM register): every form must give the table's bytes and
// leave all of those as they were.
#include "cipher_fixture.h"

#include <algorithm>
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
    const CipherPath paths[] = {CipherPath::byteTable, CipherPath::gatherAvx2, CipherPath::bitslicedWords,
                                CipherPath::bitslicedSse2, CipherPath::bitslicedAvx2, CipherPath::byteTableAsm};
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

// The registers a 64-bit Windows caller keeps, as a call left them.
struct KeptRegisters {
    std::uint64_t gpr[8];  // RBX, RBP, RSI, RDI, R12, R13, R14, R15
    std::uint64_t xmm[20]; // XMM6-XMM15, low and high halves
};
constexpr std::uint64_t kMark = 0x6b6570745f6d6b21; // in every kept register before the call

extern "C" void encryptBlocksMarkingRegisters(std::uint8_t* bytes, std::size_t blocks,
                                              KeptRegisters* after,
                                              void (*encrypt)(std::uint8_t*, std::size_t));

// encrypt(bytes, blocks) with kMark in every register the callee must keep; what they hold
// afterwards goes to *after. This function itself keeps them all for its own caller.
// clang-format off
asm(R"(
    .text
    .globl encryptBlocksMarkingRegisters
    .def   encryptBlocksMarkingRegisters; .scl 2; .type 32; .endef
encryptBlocksMarkingRegisters:
    pushq  %rbp
    pushq  %rbx
    pushq  %rsi
    pushq  %rdi
    pushq  %r12
    pushq  %r13
    pushq  %r14
    pushq  %r15
    subq   $200, %rsp                 # home space, after, the caller's XMM6-XMM15; RSP 16n
    movq   %r8, 32(%rsp)
    movdqu %xmm6, 40(%rsp)
    movdqu %xmm7, 56(%rsp)
    movdqu %xmm8, 72(%rsp)
    movdqu %xmm9, 88(%rsp)
    movdqu %xmm10, 104(%rsp)
    movdqu %xmm11, 120(%rsp)
    movdqu %xmm12, 136(%rsp)
    movdqu %xmm13, 152(%rsp)
    movdqu %xmm14, 168(%rsp)
    movdqu %xmm15, 184(%rsp)
    movabsq $0x6b6570745f6d6b21, %rax
    movq   %rax, %rbx
    movq   %rax, %rbp
    movq   %rax, %rsi
    movq   %rax, %rdi
    movq   %rax, %r12
    movq   %rax, %r13
    movq   %rax, %r14
    movq   %rax, %r15
    movq   %rax, %xmm6
    punpcklqdq %xmm6, %xmm6
    movdqa %xmm6, %xmm7
    movdqa %xmm6, %xmm8
    movdqa %xmm6, %xmm9
    movdqa %xmm6, %xmm10
    movdqa %xmm6, %xmm11
    movdqa %xmm6, %xmm12
    movdqa %xmm6, %xmm13
    movdqa %xmm6, %xmm14
    movdqa %xmm6, %xmm15
    call   *%r9                       # bytes and blocks still in RCX and RDX
    movq   32(%rsp), %r8
    movq   %rbx, 0(%r8)
    movq   %rbp, 8(%r8)
    movq   %rsi, 16(%r8)
    movq   %rdi, 24(%r8)
    movq   %r12, 32(%r8)
    movq   %r13, 40(%r8)
    movq   %r14, 48(%r8)
    movq   %r15, 56(%r8)
    movdqu %xmm6, 64(%r8)
    movdqu %xmm7, 80(%r8)
    movdqu %xmm8, 96(%r8)
    movdqu %xmm9, 112(%r8)
    movdqu %xmm10, 128(%r8)
    movdqu %xmm11, 144(%r8)
    movdqu %xmm12, 160(%r8)
    movdqu %xmm13, 176(%r8)
    movdqu %xmm14, 192(%r8)
    movdqu %xmm15, 208(%r8)
    movdqu 40(%rsp), %xmm6
    movdqu 56(%rsp), %xmm7
    movdqu 72(%rsp), %xmm8
    movdqu 88(%rsp), %xmm9
    movdqu 104(%rsp), %xmm10
    movdqu 120(%rsp), %xmm11
    movdqu 136(%rsp), %xmm12
    movdqu 152(%rsp), %xmm13
    movdqu 168(%rsp), %xmm14
    movdqu 184(%rsp), %xmm15
    addq   $200, %rsp
    popq   %r15
    popq   %r14
    popq   %r13
    popq   %r12
    popq   %rdi
    popq   %rsi
    popq   %rbx
    popq   %rbp
    ret
)");
// clang-format on

using KeptRegistersTest = FreshCipher;

TEST_F(KeptRegistersTest, EveryFormKeepsTheRegistersAWindowsCallerKeeps) {
    const CipherPath paths[] = {CipherPath::table,          CipherPath::byteTable,
                                CipherPath::byteTableAsm,   CipherPath::gatherAvx2,
                                CipherPath::bitslicedWords, CipherPath::bitslicedSse2,
                                CipherPath::bitslicedAvx2};
    const char* const names[] = {"RBX", "RBP", "RSI", "RDI", "R12", "R13", "R14", "R15"};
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
            KeptRegisters after{};
            encryptBlocksMarkingRegisters(bytes.data(), blocks, &after, &encryptBlocks);
            EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), expected.begin()));
            for (std::size_t r = 0; r < 8; ++r) EXPECT_EQ(after.gpr[r], kMark) << names[r];
            for (std::size_t x = 0; x < 20; ++x) EXPECT_EQ(after.xmm[x], kMark) << "XMM" << 6 + x / 2;
        }
    }
    forceCipherPath(CipherPath::automatic);
}

#endif

} // namespace
