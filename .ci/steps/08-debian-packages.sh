#!/usr/bin/env bash
# The Debian packages as a user gets them: cpack makes libkestrune0, libkestrune-dev and
# kestrune-tools from the shared release build; lintian must find no error in them; they are
# installed with apt-get, examples/echo_host and a C host are built against the installed files
# alone and run against the packaged kestrune-server; then the packages are removed again.
# Needs root (apt-get); installs lintian and the tools cpack uses for Debian packages.
set -euo pipefail
cd "$(dirname "$0")/../.."

fail() { echo "debian-packages: $*" >&2; exit 1; }
[ "$(id -u)" = 0 ] || fail "installs packages with apt-get: run it as root"

export DEBIAN_FRONTEND=noninteractive
apt=(apt-get -y -q -o DPkg::Lock::Timeout=300 --no-install-recommends)
missing=()
for package in lintian dpkg-dev file binutils pkg-config cmake g++; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if ((${#missing[@]} > 0)); then
  echo "debian-packages: installing ${missing[*]}"
  apt-get update -qq
  "${apt[@]}" install "${missing[@]}" >/dev/null
fi

build=$(bash .ci/ci-install-build.sh)
rm -rf "$build/packages"
(cd "$build" && cpack -G DEB) >"$build/cpack.log" 2>&1 || { cat "$build/cpack.log"; exit 1; }
packages=(libkestrune0 libkestrune-dev kestrune-tools)
debs=()
for package in "${packages[@]}"; do
  deb=$(find "$build/packages" -name "${package}_*.deb")
  [ -n "$deb" ] || fail "cpack made no $package"
  debs+=("$deb")
done

contents() { dpkg-deb -c "$1" | awk '{ print $6 }'; }
has() { contents "$1" | grep -qE "$2" || fail "$(basename "$1") lacks $2"; }
arch_lib=usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)
has "${debs[0]}" "^\./$arch_lib/libkestrune\.so\.0\.[0-9]+\.[0-9]+$"
has "${debs[1]}" "^\./$arch_lib/libkestrune\.a$"
has "${debs[1]}" "^\./$arch_lib/pkgconfig/kestrune\.pc$"
has "${debs[1]}" "^\./$arch_lib/cmake/Kestrune/kestrune-config-version\.cmake$"
has "${debs[1]}" "^\./usr/include/kestrune/version\.h$"
has "${debs[2]}" "^\./usr/share/man/man1/kestrune-server\.1\.gz$"
has "${debs[2]}" "^\./usr/share/man/man1/kestrune-client\.1\.gz$"
has "${debs[2]}" "^\./usr/share/man/man1/kestrune-load\.1\.gz$"
unpacked=$(mktemp -d)
dpkg-deb -x "${debs[0]}" "$unpacked"
soname=$(readelf -d "$unpacked/$arch_lib"/libkestrune.so.0.*.* | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
rm -rf "$unpacked"
[ "$soname" = libkestrune.so.0 ] || fail "the library's SONAME is '$soname'"

echo "debian-packages: lintian"
lintian --fail-on error,warning --suppress-tags initial-upload-closes-no-bugs "${debs[@]}" ||
  fail "lintian found errors or warnings"
for deb in "${debs[@]}"; do
  scripts=$(dpkg-deb -I "$deb" | grep -oE ' (preinst|postinst|prerm|postrm)$' || true)
  [ -z "$scripts" ] || fail "$(basename "$deb") has maintainer scripts:$scripts"
done
dpkg-deb -f "${debs[0]}" Multi-Arch | grep -qx same || fail "${packages[0]} is not Multi-Arch: same"
has "${debs[2]}" "^\./usr/share/kestrune/wireshark/kestrune\.lua$"

work=$(mktemp -d)
. scripts/server-on-port0.sh
remove() {
  stop_server
  "${apt[@]}" purge "${packages[@]}" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap remove EXIT
"${apt[@]}" install "${debs[@]/#/$PWD/}" >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "apt-get install failed"; }

# Built against /usr alone: no prefix, no path into the source tree but the examples' sources.
cmake -S examples/echo_host -B "$work/echo_host" >/dev/null
cmake --build "$work/echo_host" >/dev/null
cmake -S tests/consumers/installed -B "$work/installed" >/dev/null
cmake --build "$work/installed" >/dev/null
found=$(sed -n 's/^Kestrune_DIR:PATH=//p' "$work/installed/CMakeCache.txt")
[ "$found" = "/$arch_lib/cmake/Kestrune" ] || fail "find_package took Kestrune from $found"
[ -x "$work/installed/game_static" ] || fail "the CMake package has no Kestrune::kestrune_static"
# shellcheck disable=SC2046 # the flags are words
cc -o "$work/pkg_config_game" tests/consumers/version_host.c $(pkg-config --cflags --libs kestrune)
for game in installed/game installed/game_lower_case installed/game_static pkg_config_game; do
  "$work/$game" >/dev/null || fail "$game did not run against the installed library"
done
readelf -d "$work/installed/game_static" | grep -q 'NEEDED.*libkestrune' && fail "game_static needs the shared library"

kestrune-client --help >/dev/null || fail "the packaged kestrune-client does not start"
start_server /usr/bin/kestrune-server "$work/server.log"
KESTRUNE_KEY=0123456789abcdef timeout 60 "$work/echo_host/echo_host" 127.0.0.1 "$server_port" ||
  fail "echo_host got no echo from the packaged kestrune-server"
stop_server

# Removed, not purged: with no maintainer scripts and no configuration files, nothing is left,
# not even the "rc" state of a package whose scripts are kept for its purge.
"${apt[@]}" remove "${packages[@]}" >/dev/null
for package in "${packages[@]}"; do
  state=$(dpkg-query -W -f='${db:Status-Abbrev}' "$package" 2>/dev/null || true)
  case $state in "" | "un "*) ;; *) fail "$package is left in state '$state' after its removal" ;; esac
done
[ ! -e "/$arch_lib/libkestrune.so.0" ] || fail "the library stayed after the removal"
echo "debian-packages: ${packages[*]} built, lintian-clean, installed, used and removed"
