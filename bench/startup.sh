#!/usr/bin/env bash
# Start-up time of the daemon: from its launch until its first honeypot is
# launched (logged after the manager's start-up has loaded the database,
# set up the chain and blocked the stored offenders again), with 0, 1,000
# and 10,000 stored offenders that are still within their block time.
# Real iptables, in a private network namespace. Five runs each (or
# $ULVO_BENCH_RUNS); the median and the slowest.
set -uo pipefail
source "$(dirname "$0")/lib/daemon.bash"
require_netns || exit 0
find_ulvo > /dev/null || exit 1

runs="${ULVO_BENCH_RUNS:-5}"
printf '%-22s %12s %12s\n' "stored offenders" "median ms" "max ms"
for n in 0 1000 10000; do
  times=()
  for ((r = 0; r < runs; r++)); do
    dir="$(config_copy)"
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
      echo "startup.sh: $blocks of $n offenders blocked again" >&2
      exit 1
    fi
    times+=($(( (started_at - launched_at) / 1000 )))
  done
  max="$(printf '%s\n' "${times[@]}" | sort -n | tail -1)"
  printf '%-22s %12s %12s\n' "$n" "$(median "${times[@]}")" "$max"
done
