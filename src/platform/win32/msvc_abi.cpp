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
//     pointer as __thiscall with zero-extended 32-bit arguments, which is how those overrides
//     expect to be called;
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
// and nothing below assumes more than these entries were given.
//
// On PE for x86 a C symbol carries a leading underscore that its export name does not; the
// Microsoft names are defined here with it ("_??0...") and exported without it.
#if defined(__i386__)

// clang-format off
asm(R"(
    .text

    .globl "_??0CKestruneModule@@QAE@XZ"
    .def   "_??0CKestruneModule@@QAE@XZ"; .scl 2; .type 32; .endef
"_??0CKestruneModule@@QAE@XZ":                      # CKestruneModule()
    pushl  %ecx                                    # this, for the caller's EAX
    call   __ZN15CKestruneModuleC2Ev               # ECX is still this
    popl   %eax
    ret

    .globl "_??0CKestruneModule@@QAE@ABV0@@Z"
    .def   "_??0CKestruneModule@@QAE@ABV0@@Z"; .scl 2; .type 32; .endef
"_??0CKestruneModule@@QAE@ABV0@@Z":                 # CKestruneModule(const CKestruneModule&)
    pushl  %ecx                                    # this, for the caller's EAX
    pushl  8(%esp)                                 # other, again: GCC's member pops its copy
    call   __ZN15CKestruneModuleC2ERKS_
    popl   %eax
    ret    $4                                      # other

    .globl "_??1CKestruneModule@@QAE@XZ"
    .def   "_??1CKestruneModule@@QAE@XZ"; .scl 2; .type 32; .endef
"_??1CKestruneModule@@QAE@XZ":                      # ~CKestruneModule()
    jmp    __ZN15CKestruneModuleD2Ev

    .globl "_??4CKestruneModule@@QAEAAV0@ABV0@@Z"
    .def   "_??4CKestruneModule@@QAEAAV0@ABV0@@Z"; .scl 2; .type 32; .endef
"_??4CKestruneModule@@QAEAAV0@ABV0@@Z":             # operator=(const CKestruneModule&)
    jmp    __ZN15CKestruneModuleaSERKS_

    .globl "_?UDP_Login@CKestruneModule@@QAEXPADII0@Z"
    .def   "_?UDP_Login@CKestruneModule@@QAEXPADII0@Z"; .scl 2; .type 32; .endef
"_?UDP_Login@CKestruneModule@@QAEXPADII0@Z":
    jmp    __ZN15CKestruneModule9UDP_LoginEPcjjS0_

    .globl "_?UDP_Logout@CKestruneModule@@QAEXXZ"
    .def   "_?UDP_Logout@CKestruneModule@@QAEXXZ"; .scl 2; .type 32; .endef
"_?UDP_Logout@CKestruneModule@@QAEXXZ":
    jmp    __ZN15CKestruneModule10UDP_LogoutEv

    .globl "_?UDP_CheckSendQueue@CKestruneModule@@QAEXXZ"
    .def   "_?UDP_CheckSendQueue@CKestruneModule@@QAEXXZ"; .scl 2; .type 32; .endef
"_?UDP_CheckSendQueue@CKestruneModule@@QAEXXZ":
    jmp    __ZN15CKestruneModule18UDP_CheckSendQueueEv

    .globl "_?UDP_SendKeepActive@CKestruneModule@@QAEXXZ"
    .def   "_?UDP_SendKeepActive@CKestruneModule@@QAEXXZ"; .scl 2; .type 32; .endef
"_?UDP_SendKeepActive@CKestruneModule@@QAEXXZ":
    jmp    __ZN15CKestruneModule18UDP_SendKeepActiveEv

    .globl "_?UDP_SendDataToServer@CKestruneModule@@QAEXPAEGGG@Z"
    .def   "_?UDP_SendDataToServer@CKestruneModule@@QAEXPAEGGG@Z"; .scl 2; .type 32; .endef
"_?UDP_SendDataToServer@CKestruneModule@@QAEXPAEGGG@Z":
    jmp    __ZN15CKestruneModule20UDP_SendDataToServerEPhttt

    .globl "_?UDP_NetCut@CKestruneModule@@QAE_NXZ"
    .def   "_?UDP_NetCut@CKestruneModule@@QAE_NXZ"; .scl 2; .type 32; .endef
"_?UDP_NetCut@CKestruneModule@@QAE_NXZ":
    jmp    __ZN15CKestruneModule10UDP_NetCutEv

    .section .drectve
    .ascii " -export:\"??0CKestruneModule@@QAE@XZ\""
    .ascii " -export:\"??0CKestruneModule@@QAE@ABV0@@Z\""
    .ascii " -export:\"??1CKestruneModule@@QAE@XZ\""
    .ascii " -export:\"??4CKestruneModule@@QAEAAV0@ABV0@@Z\""
    .ascii " -export:\"?UDP_Login@CKestruneModule@@QAEXPADII0@Z\""
    .ascii " -export:\"?UDP_Logout@CKestruneModule@@QAEXXZ\""
    .ascii " -export:\"?UDP_CheckSendQueue@CKestruneModule@@QAEXXZ\""
    .ascii " -export:\"?UDP_SendKeepActive@CKestruneModule@@QAEXXZ\""
    .ascii " -export:\"?UDP_SendDataToServer@CKestruneModule@@QAEXPAEGGG@Z\""
    .ascii " -export:\"?UDP_NetCut@CKestruneModule@@QAE_NXZ\""
    .ascii " -export:\"??_7CKestruneModule@@6B@\",data"
    .text
)");
// clang-format on

#endif
