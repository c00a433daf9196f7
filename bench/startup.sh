#!/usr/bin/env bash
# Start-up time of the daemon: from its launch until its first honeypot is
# launched (logged after the manager's start-up has loaded the database,
# set up the firewall and blocked the stored offenders again), with 0,
# 1,000, 10,000 and 100,000 stored offenders that are still within their
# block time, in iptables mode and in nftables mode in the same run. Real
# iptables and nftables, in a private network namespace per start. Five
# runs each (or $ULVO_BENCH_RUNS), the modes taking turns; the median and
# the slowest. Beside them, as "restore", the reference of iptables mode:
# iptables-restore of the same rules alone, timed in the same turns, and
# as "nft -f", that of nftables mode: one nft -f of the table inet ulvo
# with the same addresses in its set. $ULVO_BENCH_MODES (both) names the
# modes to start, so that 1,000,000 offenders can be timed in nftables mode
# alone.
set -uo pipefail
source "$(dirname "$0")/lib/daemon.bash"
require_netns || exit 0
find_ulvo > /dev/null || exit 1

runs="${ULVO_BENCH_RUNS:-5}"
read -r -a modes <<< "${ULVO_BENCH_MODES:-iptables nftables}"

# start_once MODE N: one start; appends its time in ms to times_MODE.
start_once() {
  local mode="$1" n="$2" dir blocks
  dir="$(config_copy)"
  sed -i "s|<mode>iptables</mode>|<mode>$mode</mode>|" "$dir/config.xml"
  grep -q "<mode>$mode</mode>" "$dir/config.xml" || { echo "startup.sh: no <mode> in the example" >&2; exit 1; }
  write_db "$dir/ipdb.csv" "$n" 60
  start_daemon "$dir" || exit 1
  if ! wait_started "$dir"; then
    stop_daemon
    rm -rf "$dir"
    exit 1
  fi
  blocks="$(grep -c "Initial block ip" "$dir/log")"
  stop_daemon
  rm -rf "$dir"
  if [ "$blocks" -ne "$n" ]; then
    echo "startup.sh: $mode: $blocks of $n offenders blocked again" >&2
    exit 1
  fi
  eval "times_$mode+=($(( (started_at - launched_at) / 1000 )))"
}

# restore_once N: the reference of iptables mode, in a namespace of its
# own: one iptables-restore of the N rules the daemon appends for the same
# offenders, into an empty chain ULVO; appends its time in ms to
# times_restore.
restore_once() {
  local n="$1" rules start
  rules="$(mktemp "${TMPDIR:-/tmp}/ulvo-bench-rules.XXXXXX")"
  awk -v n="$n" 'BEGIN {
    print "*filter"
    for (i = 0; i < n; i++)
      printf "-A ULVO -s 172.%d.%d.%d -j REJECT\n", 16 + int(i / 65536), int(i / 256) % 256, i % 256
    print "COMMIT"
  }' > "$rules"
  start="${EPOCHREALTIME/./}"
  unshare -n sh -c 'iptables -N ULVO && iptables-restore --noflush < "$1"' sh "$rules" ||
    { echo "startup.sh: iptables-restore of $n rules failed" >&2; exit 1; }
  times_restore+=($(( (${EPOCHREALTIME/./} - start) / 1000 )))
  rm -f "$rules"
}

# nft_once N: the reference of nftables mode, in a namespace of its own:
# one nft -f of a table holding the N addresses in a set, as the daemon's
# refill fills it; appends its time in ms to times_nft.
nft_once() {
  local n="$1" rules start
  rules="$(mktemp "${TMPDIR:-/tmp}/ulvo-bench-nft.XXXXXX")"
  awk -v n="$n" 'BEGIN {
    print "table inet ulvo {"
    print "  set ulvo4 { type ipv4_addr; }"
    print "  chain input { type filter hook input priority filter - 10; policy accept; ip saddr @ulvo4 counter reject; }"
    print "}"
    if (n > 0) {
      printf "add element inet ulvo ulvo4 {"
      for (i = 0; i < n; i++)
        printf "%s172.%d.%d.%d", (i ? "," : " "), 16 + int(i / 65536), int(i / 256) % 256, i % 256
      print " }"
    }
  }' > "$rules"
  start="${EPOCHREALTIME/./}"
  unshare -n nft -f "$rules" || { echo "startup.sh: nft -f of $n addresses failed" >&2; exit 1; }
  times_nft+=($(( (${EPOCHREALTIME/./} - start) / 1000 )))
  rm -f "$rules"
}

printf '%-18s %-10s %12s %12s\n' "stored offenders" "mode" "median ms" "max ms"
# $ULVO_BENCH_OFFENDERS: the numbers of stored offenders to start with.
for n in ${ULVO_BENCH_OFFENDERS:-0 1000 10000 100000}; do
  times_iptables=()
  times_nftables=()
  times_restore=()
  times_nft=()
  refs=()
  for mode in "${modes[@]}"; do refs+=("$([ "$mode" = iptables ] && echo restore || echo nft)"); done
  for ((r = 0; r < runs; r++)); do
    for mode in "${modes[@]}"; do start_once "$mode" "$n"; done
    for ref in "${refs[@]}"; do "${ref}_once" "$n"; done
  done
  for mode in "${modes[@]}" "${refs[@]}"; do
    eval "times=(\"\${times_$mode[@]}\")"
    max="$(printf '%s\n' "${times[@]}" | sort -n | tail -1)"
    printf '%-18s %-10s %12s %12s\n' "$n" "$mode" "$(median "${times[@]}")" "$max"
  done
done
