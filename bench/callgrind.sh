#!/usr/bin/env bash
# User-space instructions per operation, counted by valgrind's callgrind: unlike wall times on a
# shared machine, these do not drift from run to run. Kernel work (the system calls) is not
# counted. Usage: bench/callgrind.sh [BUILD_DIR]   (default build/release, configured with
# -DCMAKE_BUILD_TYPE=Release -DKESTRUNE_BUILD_BENCH=ON and built).
set -euo pipefail
build=${1:-build/release}
bench=$build/bench/kestrune_bench
out=$build/callgrind
mkdir -p "$out"

profile() { # name filter
  valgrind --tool=callgrind --callgrind-out-file="$out/$1.out" "$bench" \
    --benchmark_filter="$2" --benchmark_min_time=0.05 >/dev/null 2>&1
  callgrind_annotate --threshold=100 --tree=caller --inclusive=yes "$out/$1.out" >"$out/$1.txt" 2>/dev/null
}

# Inclusive instructions of a function divided by the number of its calls, from one profile.
per_call() { # profile function-name-prefix
  python3 - "$out/$1.txt" "$2" <<'PY'
import re, sys
text, name = open(sys.argv[1]).read(), sys.argv[2]
for block in text.split("\n\n"):
    lines = block.strip("\n").splitlines()
    own = [l for l in lines if re.search(r"\s\*\s+\S*:(?:.*::)?" + re.escape(name) + r"[(\s]", l)]
    if not own:
        continue
    ir = int(own[0].split()[0].replace(",", ""))
    calls = sum(int(m.group(1).replace(",", "")) for l in lines if re.search(r"\)\s+<\s", l)
                for m in [re.search(r"\(([\d,]+)x\)", l)] if m)
    print(f"{ir / calls:,.0f}" if calls else "n/a")
    break
else:
    print("n/a")
PY
}

profile pingpong 'BM_PingPong_Kestrune'
profile enet 'BM_PingPong_ENet'
profile raw 'BM_PingPong_RawUdp'
profile cipher 'BM_EncryptBody_(Kestrune|OpenSSL)/1000$'
profile cipher14 'BM_EncryptBody_(Kestrune|OpenSSL)/112$'
profile setkey 'BM_SetKey'

send=$(per_call pingpong 'CKestruneModule::UDP_SendDataToServer')
receive=$(per_call pingpong 'kestrune_dispatch')
printf '%-58s %s\n' 'Kestrune: UDP_SendDataToServer (100-byte block)' "$send"
printf '%-58s %s\n' 'Kestrune: kestrune_dispatch of the answer (receive, ack)' "$receive"
printf '%-58s %s\n' 'Kestrune: one round trip (the two above)' \
  "$(python3 -c "print(f'{$(tr -d , <<<"$send") + $(tr -d , <<<"$receive"):,.0f}')")"
printf '%-58s %s\n' 'Plain sockets: one round trip, both ends' \
  "$(python3 -c "
a='$(per_call raw 'bench::PlainUdpSocket::send')'.replace(',','')
b='$(per_call raw 'bench::PlainUdpSocket::receive')'.replace(',','')
print(f'{3*float(a)+3*float(b):,.0f}')")"
printf '%-58s %s\n' 'ENet: one round trip, both hosts' "$(per_call enet 'ENetPair::roundTrip')"
printf '%-58s %s\n' 'Kestrune: encryptBody of a 1000-byte body' \
  "$(per_call cipher 'encryptBody')"
printf '%-58s %s\n' 'OpenSSL: DES_ecb_encrypt of one block, times 125' \
  "$(python3 -c "print(f'{125*float(\"$(per_call cipher 'DES_ecb_encrypt')\".replace(\",\",\"\")):,.0f}')")"
body14=$(per_call cipher14 'encryptBody')
printf '%-58s %s\n' 'Kestrune: encryptBody of a 112-byte body (14 blocks)' "$body14"
printf '%-58s %s\n' 'Kestrune: the same, per block' \
  "$(python3 -c "print(f'{float(\"$body14\".replace(\",\",\"\"))/14:,.0f}')")"
printf '%-58s %s\n' 'OpenSSL: DES_ecb_encrypt of one block, times 14' \
  "$(python3 -c "print(f'{14*float(\"$(per_call cipher14 'DES_ecb_encrypt')\".replace(\",\",\"\")):,.0f}')")"
printf '%-58s %s\n' 'Kestrune: setCipherKey' "$(per_call setkey 'setCipherKey')"
printf '%-58s %s\n' 'OpenSSL: DES_set_key_unchecked' "$(per_call setkey 'DES_set_key_unchecked')"
