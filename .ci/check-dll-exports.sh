#!/usr/bin/env bash
# Checks a built Kestrune.dll, 32-bit (x86) or 64-bit (x86-64), whichever it is: a DLL of that
# machine that needs nothing but system DLLs, and whose export table holds the public surface
# only — the members of CKestruneModule under GCC's names and under the names Microsoft's
# compiler gives them for that machine, and the C functions (kestrune_*) that the public headers
# declare — and nothing of the library's internals. Kestrune.lib beside it must be an import
# library for the same machine that imports the Microsoft names. A 64-bit DLL must also hold no
# aligned 32-byte move to or from the stack (see below).
#
#   .ci/check-dll-exports.sh [path/to/Kestrune.dll]     (default: build/mingw32/Kestrune.dll)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
dll=${1:-$root/build/mingw32/Kestrune.dll}
failures=0
fail() { echo "check-dll-exports: $*" >&2; failures=$((failures + 1)); }

[[ -f $dll ]] || { echo "check-dll-exports: no $dll" >&2; exit 1; }

# The machine, from the PE header; the names Microsoft's compiler gives the members and the
# table on it (P: pointer, A: reference, E: a 64-bit pointer, Q..AA / QAE: public member, with
# or without the __thiscall of x86), and the machine an import library for it names.
kind=$(file -b "$dll")
case $kind in
    "PE32 executable (DLL)"*"Intel 80386"*)
        triple=i686-w64-mingw32 lib_machine=i386 msvc_members=(
            '??0CKestruneModule@@QAE@XZ'
            '??0CKestruneModule@@QAE@ABV0@@Z'
            '??1CKestruneModule@@QAE@XZ'
            '??4CKestruneModule@@QAEAAV0@ABV0@@Z'
            '?UDP_Login@CKestruneModule@@QAEXPADII0@Z'
            '?UDP_Logout@CKestruneModule@@QAEXXZ'
            '?UDP_CheckSendQueue@CKestruneModule@@QAEXXZ'
            '?UDP_SendKeepActive@CKestruneModule@@QAEXXZ'
            '?UDP_SendDataToServer@CKestruneModule@@QAEXPAEGGG@Z'
            '?UDP_NetCut@CKestruneModule@@QAE_NXZ'
            '??_7CKestruneModule@@6B@'
        ) ;;
    "PE32+ executable (DLL)"*"x86-64"*)
        triple=x86_64-w64-mingw32 lib_machine=x86_64 msvc_members=(
            '??0CKestruneModule@@QEAA@XZ'
            '??0CKestruneModule@@QEAA@AEBV0@@Z'
            '??1CKestruneModule@@QEAA@XZ'
            '??4CKestruneModule@@QEAAAEAV0@AEBV0@@Z'
            '?UDP_Login@CKestruneModule@@QEAAXPEADII0@Z'
            '?UDP_Logout@CKestruneModule@@QEAAXXZ'
            '?UDP_CheckSendQueue@CKestruneModule@@QEAAXXZ'
            '?UDP_SendKeepActive@CKestruneModule@@QEAAXXZ'
            '?UDP_SendDataToServer@CKestruneModule@@QEAAXPEAEGGG@Z'
            '?UDP_NetCut@CKestruneModule@@QEAA_NXZ'
            '??_7CKestruneModule@@6B@'
        ) ;;
    *)
        echo "check-dll-exports: not a 32-bit x86 or a 64-bit x86-64 DLL: $kind" >&2
        exit 1 ;;
esac
objdump=${OBJDUMP:-$triple-objdump}
cxxfilt=${CXXFILT:-$triple-c++filt}
declare -A is_msvc_member=()
for name in "${msvc_members[@]}"; do is_msvc_member[$name]=1; done
headers=$("$objdump" -p "$dll")

# x64 Windows keeps the stack aligned to 16 bytes, and GCC cannot realign it there for 32-byte
# values: an AVX spill that demands 32-byte alignment (vmovdqa, vmovaps, vmovapd with a YMM
# register and a stack address) would fault on every other call. The AVX2 forms of the cipher
# must spill with unaligned moves only.
if [[ $triple == x86_64-* ]]; then
    aligned=$("$objdump" -d --no-show-raw-insn "$dll" |
              grep -E 'vmova(p[sd])?|vmovdqa' | grep -E '%ymm' | grep -E '\(%r[sb]p' | head -3 || true)
    [[ -z $aligned ]] || fail "aligned 32-byte moves on the stack: $aligned"
fi

# Imports: Windows' own DLLs only; no compiler runtime (libgcc, libstdc++, libwinpthread).
while read -r imported; do
    case ${imported,,} in
        kernel32.dll | user32.dll | ws2_32.dll | msvcrt.dll | advapi32.dll) ;;
        *) fail "imports $imported, which is not part of Windows" ;;
    esac
done < <(sed -n 's/^\s*DLL Name: //p' <<<"$headers")

# Export names: the lines "[ n] name" of the name table.
mapfile -t exports < <(sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/s/^\s*\[ *[0-9]*\] //p' \
                       <<<"$headers")
declare -A exported=()
for name in "${exports[@]}"; do
    if [[ -n ${is_msvc_member[$name]:-} ]]; then
        exported[$name]=1
        continue
    fi
    readable=$("$cxxfilt" -n "$name") # export names carry no leading underscore
    exported[$readable]=1
    case $readable in
        kestrune_*) ;;                        # the C API and the message loop
        CKestruneModule::*) ;;                # the exported class's members
        "vtable for CKestruneModule" | "typeinfo for CKestruneModule" | \
        "typeinfo name for CKestruneModule") ;;
        *) fail "exports an internal symbol: $readable ($name)" ;;
    esac
done

# Every C function that a public header declares is exported (the name before the parenthesis:
# a return type such as kestrune_module* is not one), but for the server's (kestrune/server.h),
# which is not built for Windows: those must not be there.
while read -r function; do
    [[ -n ${exported[$function]:-} ]] || fail "does not export $function"
done < <(grep -ohE 'KESTRUNE_API[^;(]*\<kestrune_[a-z0-9_]+\s*\(' $(ls "$root"/include/kestrune/*.h | grep -v '/server\.h$') |
         grep -oE 'kestrune_[a-z0-9_]+\s*\($' | grep -oE 'kestrune_[a-z0-9_]+' | sort -u)

for name in "${!exported[@]}"; do
    [[ $name != kestrune_server_* ]] || fail "exports $name: the server is not built for Windows"
done

# Once the module is implemented, all of its public members are exported.
if grep -rqs 'CKestruneModule::UDP_Login' "$root"/src/module/; then
    for member in \
        'CKestruneModule::CKestruneModule()' \
        'CKestruneModule::CKestruneModule(CKestruneModule const&)' \
        'CKestruneModule::~CKestruneModule()' \
        'CKestruneModule::operator=(CKestruneModule const&)' \
        'CKestruneModule::UDP_Login(char*, unsigned int, unsigned int, char*)' \
        'CKestruneModule::UDP_Logout()' \
        'CKestruneModule::UDP_CheckSendQueue()' \
        'CKestruneModule::UDP_SendKeepActive()' \
        'CKestruneModule::UDP_SendDataToServer(unsigned char*, unsigned short, unsigned short, unsigned short)' \
        'CKestruneModule::UDP_NetCut()' \
        'vtable for CKestruneModule' "${msvc_members[@]}"; do
        [[ -n ${exported[$member]:-} ]] || fail "does not export $member"
    done

    # Kestrune.lib, for Microsoft linkers: an import of each Microsoft name, the table as data.
    lib=$(dirname "$dll")/Kestrune.lib
    if [[ ! -f $lib ]]; then
        fail "no $lib beside the DLL (the build makes it with llvm-dlltool, package llvm)"
    else
        # The archive's objects (its import descriptors) are for the DLL's machine: an x86 .lib
        # does not link an x64 host. (Its short import entries name no machine to llvm-readobj.)
        machines=$(${READOBJ:-llvm-readobj} "$lib" 2>/dev/null | sed -n 's/^Arch: //p' | sort -u)
        [[ $machines == "$lib_machine" ]] || fail "$lib is for ${machines:-no machine}, not $lib_machine"
        imports=$(${NM:-llvm-nm} "$lib" 2>/dev/null | sed -n 's/^[0-9a-f]* [TD] __imp_//p')
        for member in "${msvc_members[@]}"; do
            grep -qxF "$member" <<<"$imports" || fail "$lib does not import $member"
        done
        ${NM:-llvm-nm} "$lib" 2>/dev/null | grep -qxF '00000000 D __imp_??_7CKestruneModule@@6B@' ||
            fail "$lib does not import the table ??_7CKestruneModule@@6B@ as data"
    fi
fi

if ((failures > 0)); then
    echo "check-dll-exports: $dll: $failures problem(s)" >&2
    exit 1
fi
echo "check-dll-exports: $dll ($triple): ${#exports[@]} exports, all public," \
    "${#msvc_members[@]} of them under Microsoft's names; imports only system DLLs"
