// CKestruneModule under the names and conventions of Microsoft's C++ compiler, so that Kestrune.dll
// serves hosts built with that compiler as well as mingw-w64 hosts. Only the shared library is
// built with this file; every entry below ends in the member that GCC compiled.
//
// What the two ABIs share on 32-bit Windows, and what was checked against clang's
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

    # The table itself is the linker's (see above); it is exported here as data.
    .section .drectve
    .ascii " -export:\"??_7CKestruneModule@@6B@\",data"
    .text
)");
// clang-format on

#endif
