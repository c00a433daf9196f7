#!/usr/bin/env bash
# Start-up time of the daemon: from its launch until its first honeypot is
# launched (logged after the manager's start-up has loaded the database,
# set up the firewall and blocked the stored offenders again), with 0,
# 1,000, 10,000 and 100,000 stored offenders that are still within their
# block time, in iptables mode and in nftables mode in the same run. Real
# iptables and nftables, in a private network namespace per start. Five
# runs each (or $ULVO_BENCH_RUNS), the modes taking turns; the median and
# the slowest.
set -uo pipefail
source "$(dirname "$0")/lib/daemon.bash"
require_netns || exit 0
find_ulvo > /dev/null || exit 1

runs="${ULVO_BENCH_RUNS:-5}"
modes=(iptables nftables)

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

printf '%-18s %-10s %12s %12s\n' "stored offenders" "mode" "median ms" "max ms"
for n in 0 1000 10000 100000; do
  times_iptables=()
  times_nftables=()
  for ((r = 0; r < runs; r++)); do
    for mode in "${modes[@]}"; do start_once "$mode" "$n"; done
  done
  for mode in "${modes[@]}"; do
    eval "times=(\"\${times_$mode[@]}\")"
    max="$(printf '%s\n' "${times[@]}" | sort -n | tail -1)"
    printf '%-18s %-10s %12s %12s\n' "$n" "$mode" "$(median "${times[@]}")" "$max"
  done
done
