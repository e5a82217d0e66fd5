#!/usr/bin/env bash
# Builds tests/msvc_host/msvc_host.cpp as a host built with Microsoft's C++ ABI would be: clang's
# i686-pc-windows-msvc or x86_64-pc-windows-msvc target (the machine of the Kestrune.dll it is
# built against), the unchanged public headers, no Microsoft headers or libraries, linked by
# lld-link. Two programs come out, beside a copy of Kestrune.dll:
#   msvc_host_listed.exe   linked against an import library made here from the decorated names
#                          written out below (what such a host was linked with before us);
#   msvc_host_shipped.exe  linked against the Kestrune.lib that the build ships.
#
#   .ci/msvc-host.sh OUT_DIR [MINGW_BUILD_DIR]     (default build/mingw32, or build/mingw64 for
#                                                   x64; .ci/wine-host.sh calls it and runs both)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:?usage: msvc-host.sh OUT_DIR [MINGW_BUILD_DIR]}
build=${2:-$root/build/mingw32}
mkdir -p "$out"

for file in "$build/Kestrune.dll" "$build/Kestrune.lib"; do
    [[ -f $file ]] || { echo "msvc-host: no $file: build the mingw32 or mingw64 preset first" >&2; exit 1; }
done

# The members of CKestruneModule as Microsoft's compiler decorates them for a host of the DLL's
# machine, the table of virtual operations as data, and the C functions the host calls.
case $(file -b "$build/Kestrune.dll") in
    *x86-64*)
        target=x86_64-pc-windows-msvc machine=i386:x86-64 stdcall=()
        members='    ??0CKestruneModule@@QEAA@XZ
    ??0CKestruneModule@@QEAA@AEBV0@@Z
    ??1CKestruneModule@@QEAA@XZ
    ??4CKestruneModule@@QEAAAEAV0@AEBV0@@Z
    ?UDP_Login@CKestruneModule@@QEAAXPEADII0@Z
    ?UDP_Logout@CKestruneModule@@QEAAXXZ
    ?UDP_CheckSendQueue@CKestruneModule@@QEAAXXZ
    ?UDP_SendKeepActive@CKestruneModule@@QEAAXXZ
    ?UDP_SendDataToServer@CKestruneModule@@QEAAXPEAEGGG@Z
    ?UDP_NetCut@CKestruneModule@@QEAA_NXZ' ;;
    *)
        target=i686-pc-windows-msvc machine=i386 stdcall=(-k)
        members='    ??0CKestruneModule@@QAE@XZ
    ??0CKestruneModule@@QAE@ABV0@@Z
    ??1CKestruneModule@@QAE@XZ
    ??4CKestruneModule@@QAEAAV0@ABV0@@Z
    ?UDP_Login@CKestruneModule@@QAEXPADII0@Z
    ?UDP_Logout@CKestruneModule@@QAEXXZ
    ?UDP_CheckSendQueue@CKestruneModule@@QAEXXZ
    ?UDP_SendKeepActive@CKestruneModule@@QAEXXZ
    ?UDP_SendDataToServer@CKestruneModule@@QAEXPAEGGG@Z
    ?UDP_NetCut@CKestruneModule@@QAE_NXZ' ;;
esac
cat >"$out/Kestrune.def" <<EOF
LIBRARY Kestrune.dll
EXPORTS
$members
    ??_7CKestruneModule@@6B@ DATA
    kestrune_module_create
    kestrune_module_destroy
    kestrune_login
    kestrune_logout
    kestrune_send_data
    kestrune_net_cut
    kestrune_get_statistics
    kestrune_set_event_callback
    kestrune_cxx_get_statistics
    kestrune_cxx_set_event_callback
EOF
# The system calls, __stdcall on x86: symbols with @N, exported without it (-k). On x64 there is
# one convention and no @N.
cat >"$out/kernel32.def" <<'EOF'
LIBRARY KERNEL32.dll
EXPORTS
    GetTickCount@0
    ExitProcess@4
EOF
cat >"$out/user32.def" <<'EOF'
LIBRARY USER32.dll
EXPORTS
    MsgWaitForMultipleObjects@20
    PeekMessageW@20
    TranslateMessage@4
    DispatchMessageW@4
EOF
if [[ $target == x86_64-* ]]; then
    sed -i 's/@[0-9]*$//' "$out/kernel32.def" "$out/user32.def"
fi
cat >"$out/msvcrt.def" <<'EOF'
LIBRARY msvcrt.dll
EXPORTS
    printf
    puts
    fflush
    getenv
    strtoul
    memcmp
    memcpy
    memset
    strlen
    malloc
    free
    __getmainargs
EOF
mkdir -p "$out/listed"
llvm-dlltool -m "$machine" -d "$out/Kestrune.def" -l "$out/listed/Kestrune.lib"
for system in kernel32 user32 msvcrt; do
    llvm-dlltool -m "$machine" "${stdcall[@]}" -d "$out/$system.def" -l "$out/$system.lib"
done

clang --target="$target" -std=c++17 -O2 -fno-exceptions -fno-rtti \
    -fno-stack-protector -Wall -Wextra -Werror -I"$root/include" \
    -c "$root/tests/msvc_host/msvc_host.cpp" -o "$out/msvc_host.obj"

link_host() { # OUTPUT KESTRUNE_LIB
    lld-link /nologo /entry:hostEntry /subsystem:console /nodefaultlib /out:"$1" \
        "$out/msvc_host.obj" "$2" "$out/kernel32.lib" "$out/user32.lib" "$out/msvcrt.lib"
}
link_host "$out/msvc_host_listed.exe" "$out/listed/Kestrune.lib"
link_host "$out/msvc_host_shipped.exe" "$build/Kestrune.lib"
cp "$build/Kestrune.dll" "$out/"
echo "msvc-host: built $out/msvc_host_listed.exe and $out/msvc_host_shipped.exe ($target)"
