// A call that reports what the callee did to the registers its caller keeps, on 64-bit Windows:
// RBX, RSI, RDI, R12-R15 and XMM6-XMM15 hold a mark over the call and RSP is compared before and
// after. Shared by the Microsoft-ABI host (tests/msvc_host, clang's x86_64-pc-windows-msvc) and
// the cipher's tests (mingw-w64 g++): both compilers take the same assembly. It defines
// callWithStack, so include it in one file of a program only.
#pragma once

#include <stddef.h>

#if defined(_WIN32) && defined(__x86_64__)

struct CallRecord {
    long long popped;            // how far RSP moved over the call: the caller pops on x64
    unsigned long long gpr[6];   // RBX, RSI, RDI, R13, R14, R15 after the call
    unsigned long long xmm[20];  // XMM6-XMM15 after the call, low and high halves
    unsigned long long r12After; // R12, which held RSP at the call
    unsigned long long rspAfter;
};

inline bool keptRegisters(const CallRecord& record) {
    constexpr unsigned long long mark = 0x5eed1e555eed1e55ULL; // in every kept register before
    for (unsigned long long value : record.gpr)
        if (value != mark) return false;
    for (unsigned long long value : record.xmm)
        if (value != mark) return false;
    return record.r12After == record.rspAfter;
}

extern "C" size_t callWithStack(const void* target, void* self, const size_t* args,
                                unsigned count, unsigned misalignment, CallRecord* record);

// Calls target with RCX = self and args[k] as the argument after it: RDX, R8, R9, then the stack
// above the 32 bytes of home space, RSP 16-byte aligned at the call (misalignment is for x86
// only). Every register the callee must keep holds a mark; callWithStack records them after
// the call and returns RAX. RBP is this frame's own: a callee that lost it would not get here.
// clang-format off
asm(R"(
    .text
    .globl callWithStack
callWithStack:
    pushq  %rbp
    movq   %rsp, %rbp
    pushq  %rbx
    pushq  %rsi
    pushq  %rdi
    pushq  %r12
    pushq  %r13
    pushq  %r14
    pushq  %r15
    subq   $168, %rsp                 # the caller's XMM6-XMM15, RSP 16n again
    movdqu %xmm6, 0(%rsp)
    movdqu %xmm7, 16(%rsp)
    movdqu %xmm8, 32(%rsp)
    movdqu %xmm9, 48(%rsp)
    movdqu %xmm10, 64(%rsp)
    movdqu %xmm11, 80(%rsp)
    movdqu %xmm12, 96(%rsp)
    movdqu %xmm13, 112(%rsp)
    movdqu %xmm14, 128(%rsp)
    movdqu %xmm15, 144(%rsp)
    movq   %rcx, %r10                 # target
    movq   %rdx, %r11                 # self
    movl   %r9d, %ecx                 # count
    leaq   48(,%rcx,8), %rax
    movq   %rsp, %rdi
    subq   %rax, %rdi
    andq   $-16, %rdi
    movq   %rdi, %rsp
    addq   $8, %rdi                   # args[k] to [rsp + 8 (k + 1)], home slots included
    movq   %r8, %rsi
    cld
    rep movsq
    movq   8(%rsp), %rdx
    movq   16(%rsp), %r8
    movq   24(%rsp), %r9
    movq   %r11, %rcx
    movq   %rsp, %r12                 # RSP at the call, kept by the callee
    movabsq $0x5eed1e555eed1e55, %rbx
    movq   %rbx, %rsi
    movq   %rbx, %rdi
    movq   %rbx, %r13
    movq   %rbx, %r14
    movq   %rbx, %r15
    movq   %rbx, %xmm6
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
    call   *%r10
    movq   56(%rbp), %rdx             # record, the sixth argument
    movq   %rsp, %rcx
    subq   %r12, %rcx
    movq   %rcx, 0(%rdx)              # popped
    movq   %rbx, 8(%rdx)
    movq   %rsi, 16(%rdx)
    movq   %rdi, 24(%rdx)
    movq   %r13, 32(%rdx)
    movq   %r14, 40(%rdx)
    movq   %r15, 48(%rdx)
    movdqu %xmm6, 56(%rdx)
    movdqu %xmm7, 72(%rdx)
    movdqu %xmm8, 88(%rdx)
    movdqu %xmm9, 104(%rdx)
    movdqu %xmm10, 120(%rdx)
    movdqu %xmm11, 136(%rdx)
    movdqu %xmm12, 152(%rdx)
    movdqu %xmm13, 168(%rdx)
    movdqu %xmm14, 184(%rdx)
    movdqu %xmm15, 200(%rdx)
    movq   %r12, 216(%rdx)            # r12After
    movq   %rsp, 224(%rdx)            # rspAfter
    leaq   -224(%rbp), %rsp
    movdqu 0(%rsp), %xmm6
    movdqu 16(%rsp), %xmm7
    movdqu 32(%rsp), %xmm8
    movdqu 48(%rsp), %xmm9
    movdqu 64(%rsp), %xmm10
    movdqu 80(%rsp), %xmm11
    movdqu 96(%rsp), %xmm12
    movdqu 112(%rsp), %xmm13
    movdqu 128(%rsp), %xmm14
    movdqu 144(%rsp), %xmm15
    addq   $168, %rsp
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

#endif
