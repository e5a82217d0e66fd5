#!/usr/bin/env bash
# The library's layers point down. Fails, naming each offending line, when a file under src/
# includes a header of a layer above its own or beside it, when a file outside src/platform/
# includes a system header for sockets, clocks, windows or standard streams, or when a file under
# src/transport/ includes the platform's socket or clock contract (the core takes bytes and time
# and gives bytes: whoever drives it holds the socket and reads the clock).
#
# The layers, from the top; a layer may include only those below it:
#
#   server      the server side: its engine, its runner (server/posix/) and its C interface
#   module      CKestruneModule, the application object, the C interface
#   link        QorLink, the client's socket (CMySocket, the registry) and its receive and send steps
#   transport   packets, UdpSession, ServerSession, ReceiveWindow: no socket, no clock
#   cipher      the DES payload cipher over a byte range
#   platform    the only code that touches the operating system
#
# The public headers count as a layer too: kestrune/kestrune.h as link (the exported class, whose
# two callbacks only the link calls; the module implements the rest of it), kestrune/kestrune_c.h
# as module, kestrune/server.h as server, kestrune/message_loop.h as platform; kestrune/export.h
# may be included anywhere. The server's runner (server/posix/) is the one folder outside
# platform/ that may use the system's socket and poll headers: the server's own I/O.
#
#   .ci/check-layers.sh [SRC]     (default: src/ of this checkout)
set -euo pipefail

src=${1:-$(cd "$(dirname "$0")/.." && pwd)/src}

rank() { # layer -> height; empty for what is not a layer
    case $1 in
    server) echo 5 ;;
    module) echo 4 ;;
    link) echo 3 ;;
    transport) echo 2 ;;
    cipher) echo 1 ;;
    platform) echo 0 ;;
    esac
}

layer_of_include() { # the path an include names -> its layer, or nothing
    case $1 in
    kestrune/kestrune.h) echo link ;;
    kestrune/kestrune_c.h) echo module ;;
    kestrune/server.h) echo server ;;
    kestrune/message_loop.h) echo platform ;;
    kestrune/*) ;;
    */*) echo "${1%%/*}" ;;
    esac
}

# What of the platform layer the transport may not include: the contract with the clock and the
# sockets, the back ends behind it, the test hooks, the hosts' message loop.
transport_forbidden='platform/platform\.h|platform/backend\.h|platform/testing\.h|platform/posix/.*|platform/win32/.*|kestrune/message_loop\.h'

system_only='iostream|ostream|istream|fstream|windows\.h|winsock2\.h|ws2tcpip\.h|mswsock\.h|sys/socket\.h|netinet/in\.h|arpa/inet\.h|poll\.h|unistd\.h|fcntl\.h|time\.h|ctime|chrono'

[[ -d $src ]] || { echo "check-layers: no folder $src" >&2; exit 2; }
faults=0
while IFS= read -r -d '' file; do
    relative=${file#"$src"/}
    layer=${relative%%/*}
    own=$(rank "$layer")
    [[ -n $own ]] || { echo "check-layers: $relative is in no layer (add its folder to the order)"; faults=$((faults + 1)); continue; }
    number=0
    while IFS= read -r line; do
        number=$((number + 1))
        if [[ $line =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\"([^\"]+)\" ]]; then
            included=${BASH_REMATCH[1]}
            if [[ $layer == transport && $included =~ ^($transport_forbidden)$ ]]; then
                echo "check-layers: src/$relative:$number: transport includes $included (a socket or clock header: the session is handed bytes and time)"
                faults=$((faults + 1))
                continue
            fi
            target=$(layer_of_include "$included")
            [[ -z $target || $target == "$layer" ]] && continue
            height=$(rank "$target")
            if [[ -z $height ]] || ((height >= own)); then
                echo "check-layers: src/$relative:$number: $layer includes $included ($target is not below $layer)"
                faults=$((faults + 1))
            fi
        elif [[ $layer != platform && $relative != server/posix/* && $line =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\<($system_only)\> ]]; then
            echo "check-layers: src/$relative:$number: <${BASH_REMATCH[1]}> belongs to the platform layer"
            faults=$((faults + 1))
        fi
    done <"$file"
done < <(find "$src" -type f \( -name '*.h' -o -name '*.cpp' \) -print0 | sort -z)

if ((faults > 0)); then
    echo "check-layers: $faults include(s) against the order server > module > link > transport > cipher > platform" >&2
    exit 1
fi
echo "check-layers: every include in $src points down"
