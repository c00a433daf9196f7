#!/usr/bin/env bash
# Packet path: how much of the unblocked small-packet rate a host keeps
# while it blocks many addresses, per-address iptables REJECT rules (today)
# against one nftables set. An attacker namespace sends 64-byte UDP
# datagrams as fast as it can (iperf3 -u -l 64 -b 0) over a veth pair to a
# server namespace that holds the firewall; the rate is what the server
# received. The blocked addresses are others (172.16.0.0 onwards), so every
# datagram walks the whole firewall and is let through.
#
# Cases: no firewall at all (the unblocked rate), then 0, 10,000 and
# 100,000 blocked addresses in each mode, and a block list of 100,000
# networks in each mode (ipset: an ipset hash:net with its one rule in
# ULVO; nftlist: an interval set in table inet ulvo): iptables mode as the daemon
# builds it (chain ULVO jumped to first from INPUT, one "-s ip -j REJECT"
# per address, loaded by iptables-restore) and nftables mode as
# firewall::nftTableText builds it (table inet ulvo, set elements). Each
# case has a server namespace of its own, all set up before the first run,
# so the runs can go round the cases: $ULVO_PP_ROUNDS (5) rounds of one
# $ULVO_PP_SECONDS (1) second run per case. On a machine shared with other
# work, load that comes and goes then falls on every case alike. Printed
# per case: the median and the best run, each as a share of the same
# figure without firewall (the best run is the closest to the host's
# capacity when other work takes the CPU now and then). Root only; skipped
# otherwise.
set -uo pipefail
source "$(dirname "$0")/lib/daemon.bash"
require_netns || exit 0
command -v iperf3 > /dev/null || { echo "packetpath.sh: iperf3 is not installed" >&2; exit 1; }

rounds="${ULVO_PP_ROUNDS:-5}"
seconds="${ULVO_PP_SECONDS:-1}"
id=$$
atk=ulvo-pp-$id-a
work="$(mktemp -d "${TMPDIR:-/tmp}/ulvo-pp.XXXXXX")"
cases=("none 0" "iptables 0" "iptables 10000" "iptables 100000" "nftables 0" "nftables 10000" "nftables 100000"
  "ipset 100000" "nftlist 100000")
server_pids=()

cleanup() {
  local pid k
  for pid in "${server_pids[@]}"; do
    kill "$pid" 2> /dev/null && wait "$pid" 2> /dev/null
  done
  for k in "${!cases[@]}"; do ip netns del "ulvo-pp-$id-$k" 2> /dev/null; done
  ip netns del "$atk" 2> /dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# addresses N: N distinct addresses from 172.16.0.0 on, one a line.
addresses() {
  awk -v n="$1" 'BEGIN { for (i = 0; i < n; i++)
    printf "172.%d.%d.%d\n", 16 + int(i / 65536), int(i / 256) % 256, i % 256 }'
}

iptables_mode() {  # iptables_mode NS N
  ip netns exec "$1" iptables -N ULVO &&
    ip netns exec "$1" iptables -I INPUT -j ULVO &&
    { echo '*filter'; addresses "$2" | sed 's/^/-A ULVO -s /; s/$/ -j REJECT/'; echo COMMIT; } |
    ip netns exec "$1" iptables-restore --noflush
}

# The same table as firewall::nftTableText(false), then the elements.
nftables_mode() {  # nftables_mode NS N
  {
    cat << 'NFT'
table inet ulvo {
	set ulvo4 {
		type ipv4_addr
	}
	set ulvo6 {
		type ipv6_addr
	}
	chain input {
		type filter hook input priority filter - 10; policy accept;
		ip saddr @ulvo4 counter reject with icmp port-unreachable
		ip6 saddr @ulvo6 counter reject with icmpv6 port-unreachable
	}
}
NFT
    if [ "$2" -gt 0 ]; then
      echo 'add element inet ulvo ulvo4 {'
      addresses "$2" | sed 's/$/,/'
      echo '}'
    fi
  } > "$work/ruleset.nft"
  ip netns exec "$1" nft -f "$work/ruleset.nft"
}

# networks N: N /24 networks from 11.0.0.0 on, one a line: a block list.
networks() {
  awk -v n="$1" 'BEGIN { for (i = 0; i < n; i++)
    printf "%d.%d.%d.0/24\n", 11 + int(i / 65536), int(i / 256) % 256, i % 256 }'
}

# A block list of N networks as iptables mode holds it: an ipset of type
# hash:net and its one rule at the top of chain ULVO.
ipset_mode() {  # ipset_mode NS N
  { echo "create ulvo_drop_4 hash:net family inet hashsize 65536 maxelem $2"
    networks "$2" | sed 's/^/add ulvo_drop_4 /'; } | ip netns exec "$1" ipset restore &&
    ip netns exec "$1" iptables -N ULVO &&
    ip netns exec "$1" iptables -I INPUT -j ULVO &&
    ip netns exec "$1" iptables -A ULVO -m set --match-set ulvo_drop_4 src -j REJECT
}

# The same in nftables mode: the interval set bl_drop_4 and its rule
# before the (empty) set of single blocks.
nftlist_mode() {  # nftlist_mode NS N
  {
    cat << 'NFT'
table inet ulvo {
	set ulvo4 {
		type ipv4_addr
	}
	set bl_drop_4 {
		type ipv4_addr
		flags interval
	}
	chain input {
		type filter hook input priority filter - 10; policy accept;
		ip saddr @bl_drop_4 counter reject with icmp port-unreachable
		ip saddr @ulvo4 counter reject with icmp port-unreachable
	}
}
NFT
    echo 'add element inet ulvo bl_drop_4 {'
    networks "$2" | sed 's/$/,/'
    echo '}'
  } > "$work/list.nft"
  ip netns exec "$1" nft -f "$work/list.nft"
}

# Case k: namespace ulvo-pp-ID-k, server 198.51.100.(16k+1)/28 on a veth
# pair of its own, the attacker at .(16k+2); its firewall; an iperf3 server.
ip netns add "$atk" && ip -n "$atk" link set lo up || exit 1
for k in "${!cases[@]}"; do
  ns="ulvo-pp-$id-$k"
  read -r mode n <<< "${cases[$k]}"
  ip netns add "$ns" || exit 1
  ip link add "pps$id-$k" netns "$ns" type veth peer name "ppa$id-$k" netns "$atk" || exit 1
  ip -n "$ns" addr add "198.51.100.$((16 * k + 1))/28" dev "pps$id-$k"
  ip -n "$atk" addr add "198.51.100.$((16 * k + 2))/28" dev "ppa$id-$k"
  ip -n "$ns" link set lo up
  ip -n "$ns" link set "pps$id-$k" up
  ip -n "$atk" link set "ppa$id-$k" up
  case "$mode" in
    iptables) iptables_mode "$ns" "$n" || exit 1 ;;
    nftables) nftables_mode "$ns" "$n" || exit 1 ;;
    ipset) ipset_mode "$ns" "$n" || exit 1 ;;
    nftlist) nftlist_mode "$ns" "$n" || exit 1 ;;
  esac
  ip netns exec "$ns" iperf3 -s > /dev/null 2>&1 &
  server_pids+=($!)
done
for k in "${!cases[@]}"; do
  for _ in $(seq 50); do
    ip netns exec "ulvo-pp-$id-$k" ss -ltn | grep -q ':5201 ' && break
    sleep 0.1
  done
done

# Datagrams a second that the server of case k received in one run.
one_rate() {
  ip netns exec "$atk" iperf3 -c "198.51.100.$((16 * $1 + 1))" -u -l 64 -b 0 -t "$seconds" 2> /dev/null |
    awk '/receiver/ {
      for (i = 1; i <= NF; i++) if ($i ~ /^[0-9]+\/[0-9]+$/) { split($i, lt, "/"); got = lt[2] - lt[1] }
      split($3, span, "-")
      printf "%d\n", got / (span[2] - span[1])
    }'
}

declare -A rates
for ((r = 0; r < rounds; r++)); do
  for k in "${!cases[@]}"; do
    value="$(one_rate "$k")"
    if [ -z "$value" ]; then
      echo "packetpath.sh: no rate for ${cases[$k]}" >&2
      exit 1
    fi
    rates[$k]="${rates[$k]:-} $value"
  done
done

best() { printf '%s\n' "$@" | sort -n | tail -1; }
share() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f%%", 100 * a / b }'; }
median0="$(median ${rates[0]})"
best0="$(best ${rates[0]})"
printf '%-9s %8s %11s %7s %11s %7s   %s\n' mode blocked "median/s" share "best/s" share "datagrams/s of each run"
for k in "${!cases[@]}"; do
  read -r mode n <<< "${cases[$k]}"
  m="$(median ${rates[$k]})"
  b="$(best ${rates[$k]})"
  printf '%-9s %8d %11d %7s %11d %7s  %s\n' "$mode" "$n" "$m" "$(share "$m" "$median0")" "$b" "$(share "$b" "$best0")" "${rates[$k]}"
done
