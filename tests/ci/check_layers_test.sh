#!/usr/bin/env bash
# The layer check against a copy of src/: the tree as it is passes, and each planted include that
# breaks the order (up, sideways, a system header outside the platform layer, the platform's
# socket or clock contract in the transport) fails the check with exactly one line naming the
# file and the line.
#
#   check_layers_test.sh CHECK_SCRIPT SRC
set -euo pipefail

check=$1
src=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if ! out=$(bash "$check" "$src" 2>&1); then
    echo "the tree as it is should pass:"
    echo "$out"
    exit 1
fi

failures=0
plant() { # file, include line, what the report must say
    rm -rf "$work/src"
    cp -R "$src" "$work/src"
    printf '%s\n' "$2" >>"$work/src/$1"
    local lines
    lines=$(wc -l <"$work/src/$1")
    if out=$(bash "$check" "$work/src" 2>&1); then
        echo "not caught: $2 in $1"
        failures=$((failures + 1))
        return
    fi
    local reported
    reported=$(grep -c '^check-layers: src/' <<<"$out" || true)
    if [[ $reported != 1 ]] || ! grep -q "^check-layers: src/$1:$lines: $3" <<<"$out"; then
        echo "for $2 in $1, expected one line saying \"$3\", got:"
        echo "$out"
        failures=$((failures + 1))
    fi
}

plant transport/packet.cpp '#include "link/qor_link.h"' 'transport includes link/qor_link.h'
plant transport/packet.h '#include "kestrune/kestrune.h"' 'transport includes kestrune/kestrune.h'
plant cipher/payload_cipher.cpp '#include "link/socket_registry.h"' 'cipher includes link/socket_registry.h'
plant transport/receive_window.cpp '#include "link/socket_registry.h"' 'transport includes link/socket_registry.h'
plant transport/udp_session.cpp '#include "platform/platform.h"' 'transport includes platform/platform.h (a socket or clock header'
plant transport/server_session.h '#include "platform/backend.h"' 'transport includes platform/backend.h (a socket or clock header'
plant transport/packet.cpp '#include <chrono>' '<chrono> belongs to the platform layer'
plant platform/common.cpp '#include "module/kestrune_app.h"' 'platform includes module/kestrune_app.h'
plant link/qor_link.cpp '#include <iostream>' '<iostream> belongs to the platform layer'
plant module/kestrune_c.cpp '#include "server/server_engine.h"' 'module includes server/server_engine.h'
plant transport/packet.cpp '#include "kestrune/server.h"' 'transport includes kestrune/server.h'
plant server/server_engine.cpp '#include <sys/socket.h>' '<sys/socket.h> belongs to the platform layer'

if ((failures > 0)); then
    echo "$failures planted include(s) not reported as they should be"
    exit 1
fi
echo "the layer check passes the tree and fails each planted include"
