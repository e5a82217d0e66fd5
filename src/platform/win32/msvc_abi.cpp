// CKestruneModule under the names and conventions of Microsoft's C++ compiler, so that Kestrune.dll
// serves hosts built with that compiler as well as mingw-w64 hosts. Only the shared library is
// built with this file; every entry below ends in the member that GCC compiled.
//
// 32-bit Windows. What the two ABIs share, and what was checked against clang's
// i686-pc-windows-msvc output and our own disassembly:
//   - members are __thiscall in both: the object in ECX, arguments pushed right to left, the
//     callee pops them; EBX, ESI, EDI and EBP are kept by the callee;
//   - the object is the same: the table pointer at offset 0, `link` at 4, 8 bytes in all
//     (static_asserts in src/module/kestrune_module.cpp);
//   - the table pointer points at the first slot in both, and both tables hold UDP_OnRecvData
//     then UDP_OnLoginReply. The library calls a host's overrides through the object's own table
//     pointer as __thiscall, each 16-bit argument in a 32-bit slot, and leaves the popping to
//     the override, which is how an override of that ABI expects to be called;
//   - bool comes back in AL and a reference in EAX (operator=), as from GCC's members.
// What differs: a Microsoft-ABI constructor returns the object's address in EAX, which callers may
// use as `this` afterwards, and GCC's constructors return nothing. The two constructors therefore
// get adapters; every other name jumps straight to GCC's member, leaving ECX and the stack as the
// caller made them.
//
// Microsoft's table for the class, ??_7CKestruneModule@@6B@, is the table that GCC's constructors
// install: GCC's vtable from its first slot on (its two pure slots; the word before them is not
// part of a Microsoft table). The linker defines it (cmake/msvc_vftable.ld), since an assembler
// cannot place a symbol inside another object's vtable.
//
// A Microsoft-ABI caller keeps the stack aligned to 4 bytes only. The library is built for that
// (-mincoming-stack-boundary=2, CMakeLists.txt): every function that needs more realigns itself,
// and the entries here assume no alignment at all.
//
// On PE for x86 a C symbol carries a leading underscore that its export name does not; the
// Microsoft names are defined here with it ("_??0...") and exported without it.
#if defined(__i386__)

// clang-format off
asm(R"(
    # export_function NAME: defines the Microsoft name NAME here and exports it.
    .macro export_function name
    .section .drectve
    .ascii " -export:\"\name\""
    .text
    .globl "_\name"
    .def   "_\name"; .scl 2; .type 32; .endef
"_\name":
    .endm

    # jump_to_member NAME, GCC_MEMBER: NAME is GCC's member as it stands.
    .macro jump_to_member name, member
    export_function \name
    jmp    \member
    .endm

    .text

    export_function ??0CKestruneModule@@QAE@XZ      # CKestruneModule()
    pushl  %ecx                                     # this, for the caller's EAX
    call   __ZN15CKestruneModuleC2Ev                # ECX is still this
    popl   %eax
    ret

    export_function ??0CKestruneModule@@QAE@ABV0@@Z # CKestruneModule(const CKestruneModule&)
    pushl  %ecx                                     # this, for the caller's EAX
    pushl  8(%esp)                                  # other, again: GCC's member pops its copy
    call   __ZN15CKestruneModuleC2ERKS_
    popl   %eax
    ret    $4                                       # other

    jump_to_member ??1CKestruneModule@@QAE@XZ, __ZN15CKestruneModuleD2Ev
    jump_to_member ??4CKestruneModule@@QAEAAV0@ABV0@@Z, __ZN15CKestruneModuleaSERKS_
    jump_to_member ?UDP_Login@CKestruneModule@@QAEXPADII0@Z, __ZN15CKestruneModule9UDP_LoginEPcjjS0_
    jump_to_member ?UDP_Logout@CKestruneModule@@QAEXXZ, __ZN15CKestruneModule10UDP_LogoutEv
    jump_to_member ?UDP_CheckSendQueue@CKestruneModule@@QAEXXZ, __ZN15CKestruneModule18UDP_CheckSendQueueEv
    jump_to_member ?UDP_SendKeepActive@CKestruneModule@@QAEXXZ, __ZN15CKestruneModule18UDP_SendKeepActiveEv
    jump_to_member ?UDP_SendDataToServer@CKestruneModule@@QAEXPAEGGG@Z, __ZN15CKestruneModule20UDP_SendDataToServerEPhttt
    jump_to_member ?UDP_NetCut@CKestruneModule@@QAE_NXZ, __ZN15CKestruneModule10UDP_NetCutEv
)");
// clang-format on

#elif defined(__x86_64__)

// 64-bit Windows. Both compilers use the one x64 calling convention, which this was checked
// against (clang's x86_64-pc-windows-msvc output for a host that calls every member, and the
// disassembly of GCC's members and of the library's calls into the host):
//   - the object in RCX, the arguments in RDX, R8 and R9, the fifth (code2 of
//     UDP_SendDataToServer, key of UDP_Login) on the stack above the caller's 32 bytes of home
//     space; the caller pops; RBX, RBP, RDI, RSI, R12-R15 and XMM6-XMM15 are kept by the callee;
//   - a Microsoft-ABI caller sets only the low 16 bits of an unsigned short argument (movw), in a
//     register or in its stack slot. GCC's members and the library's calls of the host's overrides
//     widen every such argument themselves before using or passing it, and clang's overrides read
//     only the low 16 bits, so neither side relies on the rest;
//   - the object is the same: the table pointer at offset 0, `link` at 8, 16 bytes in all; a
//     derived class's own fields start at 16 in both;
//   - the table pointer points at the first slot in both, UDP_OnRecvData then UDP_OnLoginReply,
//     8 bytes each; the library calls them through the object's own table as the convention
//     above says, which is how a Microsoft-ABI override expects to be called;
//   - bool comes back in AL and a reference in RAX (operator=), as from GCC's members.
// What differs is what differs on x86: a Microsoft-ABI constructor returns the object's address in
// RAX, and GCC's return nothing. The two constructors get adapters, with unwind information so
// that a debugger or a crash handler can walk the stack through them; every other name jumps
// straight to GCC's member. The stack is 16-byte aligned at every call in both ABIs.
//
// The table, ??_7CKestruneModule@@6B@, is GCC's vtable from its first slot on, past the offset to
// the top and the type information (16 bytes); the linker defines it (cmake/msvc_vftable64.ld).
// On x64 a symbol's name is its export name, without a leading underscore.

// clang-format off
asm(R"(
    # export_function NAME: defines the Microsoft name NAME here and exports it.
    .macro export_function name
    .section .drectve
    .ascii " -export:\"\name\""
    .text
    .globl "\name"
    .def   "\name"; .scl 2; .type 32; .endef
"\name":
    .endm

    # constructor NAME, GCC_MEMBER: NAME calls GCC's constructor, whose arguments are in RCX and
    # RDX as the caller left them, and returns this in RAX.
    .macro constructor name, member
    export_function \name
    .seh_proc "\name"
    pushq  %rbx
    .seh_pushreg %rbx
    subq   $32, %rsp                                # the callee's home space; RSP is 16n again
    .seh_stackalloc 32
    .seh_endprologue
    movq   %rcx, %rbx                               # this, for the caller's RAX
    call   \member
    movq   %rbx, %rax
    addq   $32, %rsp
    popq   %rbx
    ret
    .seh_endproc
    .endm

    # jump_to_member NAME, GCC_MEMBER: NAME is GCC's member as it stands.
    .macro jump_to_member name, member
    export_function \name
    jmp    \member
    .endm

    .text

    constructor ??0CKestruneModule@@QEAA@XZ, _ZN15CKestruneModuleC2Ev
    constructor ??0CKestruneModule@@QEAA@AEBV0@@Z, _ZN15CKestruneModuleC2ERKS_
    jump_to_member ??1CKestruneModule@@QEAA@XZ, _ZN15CKestruneModuleD2Ev
    jump_to_member ??4CKestruneModule@@QEAAAEAV0@AEBV0@@Z, _ZN15CKestruneModuleaSERKS_
    jump_to_member ?UDP_Login@CKestruneModule@@QEAAXPEADII0@Z, _ZN15CKestruneModule9UDP_LoginEPcjjS0_
    jump_to_member ?UDP_Logout@CKestruneModule@@QEAAXXZ, _ZN15CKestruneModule10UDP_LogoutEv
    jump_to_member ?UDP_CheckSendQueue@CKestruneModule@@QEAAXXZ, _ZN15CKestruneModule18UDP_CheckSendQueueEv
    jump_to_member ?UDP_SendKeepActive@CKestruneModule@@QEAAXXZ, _ZN15CKestruneModule18UDP_SendKeepActiveEv
    jump_to_member ?UDP_SendDataToServer@CKestruneModule@@QEAAXPEAEGGG@Z, _ZN15CKestruneModule20UDP_SendDataToServerEPhttt
    jump_to_member ?UDP_NetCut@CKestruneModule@@QEAA_NXZ, _ZN15CKestruneModule10UDP_NetCutEv
)");
// clang-format on

#endif

#if defined(__i386__) || defined(__x86_64__)
// The table itself is the linker's (see above), under the same name on both machines; it is
// exported here as data.
asm(R"(
    .section .drectve
    .ascii " -export:\"??_7CKestruneModule@@6B@\",data"
    .text
)");
#endif
