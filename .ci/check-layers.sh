#!/usr/bin/env bash
# The library's layers point down. Fails, naming each offending line, when a file under src/
# includes a header of a layer above its own or beside it, or when a file outside src/platform/
# includes a system header for sockets, clocks, windows or standard streams.
#
# The layers, from the top; a layer may include only those below it:
#
#   server      the server side: its engine, its runner (server/posix/) and its C interface
#   module      CKestruneModule, the application object, the C interface
#   link        QorLink
#   transport   packets, UdpSession, ServerSession, ReceiveWindow
#   cipher      socket   (side by side: neither includes the other)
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
    cipher | socket) echo 1 ;;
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
            target=$(layer_of_include "${BASH_REMATCH[1]}")
            [[ -z $target || $target == "$layer" ]] && continue
            height=$(rank "$target")
            if [[ -z $height ]] || ((height >= own)); then
                echo "check-layers: src/$relative:$number: $layer includes ${BASH_REMATCH[1]} ($target is not below $layer)"
                faults=$((faults + 1))
            fi
        elif [[ $layer != platform && $relative != server/posix/* && $line =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\<($system_only)\> ]]; then
            echo "check-layers: src/$relative:$number: <${BASH_REMATCH[1]}> belongs to the platform layer"
            faults=$((faults + 1))
        fi
    done <"$file"
done < <(find "$src" -type f \( -name '*.h' -o -name '*.cpp' \) -print0 | sort -z)

if ((faults > 0)); then
    echo "check-layers: $faults include(s) against the order server > module > link > transport > cipher, socket > platform" >&2
    exit 1
fi
echo "check-layers: every include in $src points down"
