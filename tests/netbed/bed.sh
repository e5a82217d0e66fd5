#!/usr/bin/env bash
# The network test bed: two hosts, each in a network namespace of its own, joined through a
# bridge that lives in a third namespace, with a bad network between them on demand. Run as root.
#
#   bed.sh need                          check iproute2, ping, nftables and vde2; install what is missing
#   bed.sh up ID [--delay-client D] [--delay-server D] [--mtu N]
#                                        make bed ID (D: wirefilter's MS or MS+JITTER, default 0)
#   bed.sh down ID                       end its processes (by their pids) and remove it all
#   bed.sh loss ID PERCENT               drop PERCENT of the client host's UDP datagrams, each way
#   bed.sh cut ID both|to-client|to-server   drop every UDP datagram that way (a partition)
#   bed.sh heal ID                       end the cut (the loss stays)
#   bed.sh rebind ID PORT NEWPORT        the client's source port PORT is seen as NEWPORT from now
#                                        on, and what is sent to PORT no longer reaches it
#   bed.sh client|server ID CMD...       run CMD on that host
#
# Layout of bed ID (namespaces nb-ID-c, nb-ID-s and nb-ID-n):
#
#   client host h0 10.250.30.1 ==veth== ch (nb-ID-n) -- bridge bc -- tap ca == vde hub + wirefilter
#       == tap cb -- bridge br0 -- tap sb == wirefilter + vde hub == tap sa -- bridge bs -- sh
#   ==veth== h0 10.250.30.2 server host
#
# Each host's link passes a vde_switch hub and a wirefilter, which delays both directions by D
# (the two delays add up one way: the round trip is twice the sum). Loss, cuts and the port
# rebinding are nftables rules on the client host's link (table inet netbed). The hosts have
# static ARP entries and no route anywhere else: no datagram leaves the three namespaces.
set -euo pipefail

client_ip=10.250.30.1
server_ip=10.250.30.2
client_mac=02:6b:6e:62:00:01
server_mac=02:6b:6e:62:00:02
state_root=/run/kestrune-netbed

die() { echo "bed.sh: $*" >&2; exit 1; }

need() {
  local missing=() tool package
  for tool in ip:iproute2 ping:iputils-ping nft:nftables vde_switch:vde2 wirefilter:vde2; do
    package=${tool#*:}
    command -v "${tool%%:*}" >/dev/null 2>&1 || missing+=("$package")
  done
  ((${#missing[@]} == 0)) && return 0
  [ "$(id -u)" = 0 ] || die "missing ${missing[*]} (run as root to install them)"
  echo "bed.sh: installing ${missing[*]}"
  local unique
  mapfile -t unique < <(printf '%s\n' "${missing[@]}" | sort -u)
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${unique[@]}" >/dev/null
}

check_id() {
  [[ $1 =~ ^[a-z0-9]{1,6}$ ]] || die "ID must be 1 to 6 lowercase letters or digits: $1"
}

ns() { echo "nb-$1-$2"; }           # ns ID c|s|n
in_ns() { local n=$1; shift; ip netns exec "$n" "$@"; }

# A wirefilter's delay: MS or MS+JITTER, both whole milliseconds.
check_delay() {
  [[ $1 =~ ^[0-9]{1,5}(\+[0-9]{1,5})?$ ]] || die "delay must be MS or MS+JITTER: $1"
}

# One host's link: veth h0 (in the host) to HOST_h in the bridge namespace, on bridge bHOST with
# tap HOSTa; tap HOSTb on br0; a vde hub on HOSTa and a wirefilter from the hub to HOSTb.
host_link() {
  local id=$1 side=$2 ip=$3 mac=$4 delay=$5 mtu=$6
  local host net dir
  host=$(ns "$id" "$side")
  net=$(ns "$id" n)
  dir=$state_root/$id
  ip link add h0 netns "$host" type veth peer name "${side}h" netns "$net"
  in_ns "$host" ip link set h0 address "$mac" mtu "$mtu"
  in_ns "$host" ip addr add "$ip/24" dev h0
  in_ns "$host" ip link set lo up
  in_ns "$host" ip link set h0 up
  in_ns "$net" ip link add "b$side" type bridge
  in_ns "$net" ip tuntap add "${side}a" mode tap
  in_ns "$net" ip tuntap add "${side}b" mode tap
  in_ns "$net" ip link set "${side}h" master "b$side"
  in_ns "$net" ip link set "${side}a" master "b$side"
  in_ns "$net" ip link set "${side}b" master br0
  local dev
  for dev in "${side}h" "${side}a" "${side}b" "b$side"; do in_ns "$net" ip link set "$dev" up; done
  in_ns "$net" vde_switch --daemon --hub --tap "${side}a" --sock "$dir/$side.sw" \
    --pidfile "$dir/$side.sw.pid" </dev/null >"$dir/$side.sw.log" 2>&1
  # wirefilter reads its standard input for commands: a sleep that never writes keeps it open.
  # setsid makes the shell a process group leader, so its pid names the group to end.
  in_ns "$net" setsid -f sh -c "echo \$\$ >'$dir/$side.wf.pid'; sleep infinity |
    wirefilter -v '$dir/$side.sw:tap://${side}b' -d '$delay'" </dev/null >"$dir/$side.wf.log" 2>&1
}

nft_rules() {
  in_ns "$(ns "$1" c)" nft -f - <<'EOF'
table inet netbed {
  chain output { type filter hook output priority 0; policy accept;
    oifname "h0" meta l4proto udp jump cut_out; oifname "h0" meta l4proto udp jump loss_out; }
  chain input { type filter hook input priority 0; policy accept;
    iifname "h0" meta l4proto udp jump cut_in; iifname "h0" meta l4proto udp jump loss_in; }
  chain cut_out { }
  chain cut_in { }
  chain loss_out { }
  chain loss_in { }
  # Port rebinding, before connection tracking sees the datagram either way.
  chain rebind_out { type filter hook output priority -300; policy accept; }
  chain rebind_in { type filter hook prerouting priority -300; policy accept; }
}
EOF
}

up() {
  local id=$1 delay_c=0 delay_s=0 mtu=1500
  shift
  while (($#)); do
    case $1 in
      --delay-client) delay_c=$2; shift 2 ;;
      --delay-server) delay_s=$2; shift 2 ;;
      --mtu) mtu=$2; shift 2 ;;
      *) die "unknown option $1" ;;
    esac
  done
  check_delay "$delay_c"
  check_delay "$delay_s"
  if ! [[ $mtu =~ ^[0-9]+$ ]] || ((mtu < 576 || mtu > 1500)); then
    die "MTU must be 576 to 1500: $mtu"
  fi
  [ ! -e "$state_root/$id" ] || die "bed $id exists (bed.sh down $id)"
  mkdir -p "$state_root/$id"
  local side
  for side in c s n; do ip netns add "$(ns "$id" "$side")"; done
  local net
  net=$(ns "$id" n)
  in_ns "$net" ip link set lo up
  in_ns "$net" ip link add br0 type bridge
  in_ns "$net" ip link set br0 up
  host_link "$id" c "$client_ip" "$client_mac" "$delay_c" "$mtu"
  host_link "$id" s "$server_ip" "$server_mac" "$delay_s" "$mtu"
  in_ns "$(ns "$id" c)" ip neigh replace "$server_ip" lladdr "$server_mac" dev h0 nud permanent
  in_ns "$(ns "$id" s)" ip neigh replace "$client_ip" lladdr "$client_mac" dev h0 nud permanent
  nft_rules "$id"
  # The hub and the wirefilter take a moment to join their taps.
  local _
  for _ in $(seq 50); do
    if in_ns "$(ns "$id" c)" ping -c 1 -W 1 -q "$server_ip" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  cat "$state_root/$id"/*.log >&2 || true
  die "bed $id: the hosts cannot reach each other"
}

# Whether PID still runs (a zombie no parent has reaped does not).
alive() {
  local state
  state=$(awk '{ print $3 }' "/proc/$1/stat" 2>/dev/null) || return 1
  [ -n "$state" ] && [ "$state" != Z ]
}

# Ends the process group whose leader's pid is in FILE, then waits (at most 2 s) for it to go.
end_group() {
  local file=$1 pid _
  [ -s "$file" ] || return 0
  pid=$(cat "$file")
  [[ $pid =~ ^[0-9]+$ ]] || return 0
  kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 20); do alive "$pid" || return 0; sleep 0.1; done
  kill -KILL -- "-$pid" 2>/dev/null || kill -KILL "$pid" 2>/dev/null || true
}

end_pid() {
  local file=$1 pid _
  [ -s "$file" ] || return 0
  pid=$(cat "$file")
  [[ $pid =~ ^[0-9]+$ ]] || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 20); do alive "$pid" || return 0; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
}

down() {
  local id=$1 dir=$state_root/$1 side
  for side in c s; do
    end_group "$dir/$side.wf.pid"
    end_pid "$dir/$side.sw.pid"
  done
  for side in c s n; do
    ip netns del "$(ns "$id" "$side")" 2>/dev/null || true
  done
  rm -rf "$dir"
}

loss() {
  local id=$1 percent=$2 host
  [[ $percent =~ ^[0-9]{1,2}(\.[0-9])?$ ]] || die "PERCENT must be 0 to 99.9: $percent"
  local per_mille
  per_mille=$(awk -v p="$percent" 'BEGIN { printf "%d", p * 10 }')
  host=$(ns "$id" c)
  in_ns "$host" nft flush chain inet netbed loss_out
  in_ns "$host" nft flush chain inet netbed loss_in
  ((per_mille == 0)) && return 0
  in_ns "$host" nft add rule inet netbed loss_out numgen random mod 1000 "<" "$per_mille" drop
  in_ns "$host" nft add rule inet netbed loss_in numgen random mod 1000 "<" "$per_mille" drop
}

cut() {
  local id=$1 way=$2 host
  host=$(ns "$id" c)
  case $way in
    both) in_ns "$host" nft add rule inet netbed cut_out drop
          in_ns "$host" nft add rule inet netbed cut_in drop ;;
    to-client) in_ns "$host" nft add rule inet netbed cut_in drop ;;
    to-server) in_ns "$host" nft add rule inet netbed cut_out drop ;;
    *) die "cut: both, to-client or to-server, not $way" ;;
  esac
}

heal() {
  local host
  host=$(ns "$1" c)
  in_ns "$host" nft flush chain inet netbed cut_out
  in_ns "$host" nft flush chain inet netbed cut_in
}

# As a NAT does when its mapping has lapsed: the same socket appears from another port, and
# answers to the old port are dropped (nobody holds that mapping any more). Stateless: both ways
# rewritten in place, the UDP checksum with them.
rebind() {
  local id=$1 port=$2 new=$3 host
  [[ $port =~ ^[0-9]+$ && $new =~ ^[0-9]+$ ]] || die "rebind: PORT and NEWPORT are numbers"
  host=$(ns "$id" c)
  in_ns "$host" nft -f - <<EOF
flush chain inet netbed rebind_out
flush chain inet netbed rebind_in
add rule inet netbed rebind_out oifname "h0" udp sport $port notrack udp sport set $new
add rule inet netbed rebind_in iifname "h0" udp dport $port drop
add rule inet netbed rebind_in iifname "h0" udp dport $new notrack udp dport set $port
EOF
}

command=${1:-}
[ -n "$command" ] || die "usage: bed.sh need|up|down|loss|cut|heal|rebind|client|server ID ..."
shift
case $command in
  need) need ;;
  up|down|loss|cut|heal|rebind)
    [ "$(id -u)" = 0 ] || die "run as root"
    (($# >= 1)) || die "$command: missing ID"
    check_id "$1"
    "$command" "$@" ;;
  client|server)
    (($# >= 2)) || die "$command: ID CMD..."
    check_id "$1"
    id=$1; shift
    exec ip netns exec "$(ns "$id" "${command:0:1}")" "$@" ;;
  *) die "unknown command $command" ;;
esac
