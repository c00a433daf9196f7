#!/usr/bin/env bash
# Resident size of the idle daemon (VmRSS, and its peak VmHWM, from
# /proc/PID/status): with the example configuration and an empty database,
# and with 100,000 stored offenders whose blocks have ended (kept for
# fourteen days, so all of them stay in the table) or are still running, and
# with 1,000,000 whose blocks have ended.
# Real iptables, in a private network namespace. MEMORY_SMAPS=1 adds, for
# each idle case, the resident kB of every file each process maps.
set -uo pipefail
source "$(dirname "$0")/lib/daemon.bash"
require_netns || exit 0
find_ulvo > /dev/null || exit 1

# The daemon is two processes: the main one and its firewall helper
# (ulvo-firewall, its child); each gets its row, and the sum of their Pss
# is what the two cost together.
helper_pid() { ps -o pid= --ppid "$daemon_pid" | awk 'NR == 1 { print $1 }'; }
status_kb() { awk -v key="$2:" '$1 == key { print $2 }' "/proc/$1/status"; }
rollup_kb() { awk -v key="$2:" '$1 == key { print $2 }' "/proc/$1/smaps_rollup"; }

# RssAnon from /proc/PID/status, Anonymous from /proc/PID/smaps_rollup.
printf '%-44s %-7s %9s %9s %10s %9s %9s %9s\n' "database" "process" "VmRSS kB" "VmHWM kB" \
  "RssAnon kB" "Anon kB" "Pss kB" "sum Pss"
row() {  # row LABEL PROCESS PID [SUM]
  printf '%-44s %-7s %9s %9s %10s %9s %9s %9s\n' "$1" "$2" "$(status_kb "$3" VmRSS)" \
    "$(status_kb "$3" VmHWM)" "$(status_kb "$3" RssAnon)" "$(rollup_kb "$3" Anonymous)" \
    "$(rollup_kb "$3" Pss)" "${4:-}"
}
# measure LABEL N AGE [MODE [RULES [SETTLE]]]: MODE iptables (the example's)
# or nftables; RULES log rules with findtime added, all on one log file;
# SETTLE seconds between the start and the figures (default 1). After 65 s
# the blocker's periodic firewall check has run twice, and the main
# process's heap has been trimmed once: its steady state.
measure() {
  local label="$1" n="$2" age="$3" mode="${4:-iptables}" rules="${5:-0}" settle="${6:-1}" dir i text=""
  dir="$(config_copy)"
  sed -i "s|<mode>iptables</mode>|<mode>$mode</mode>|" "$dir/config.xml"
  : > "$dir/mail.log"
  for ((i = 1; i <= rules; i++)); do
    text+="<logfilerule><name>m$i</name><logpath>$dir/mail.log</logpath><error>fail$i</error>"
    text+="<timesmax>3</timesmax><interval>5</interval><findtime>600</findtime><enable>true</enable></logfilerule>"
  done
  sed -i "0,/^  <logmonitor>/s||  <logmonitor>$text|" "$dir/config.xml"
  write_db "$dir/ipdb.csv" "$n" "$age"
  start_daemon "$dir" || exit 1
  if ! wait_started "$dir"; then
    stop_daemon
    rm -rf "$dir"
    exit 1
  fi
  sleep "$settle"  # let the detector and manager threads settle
  local helper sum
  helper="$(helper_pid)"
  if [ -n "$helper" ]; then
    sum=$(($(rollup_kb "$daemon_pid" Pss) + $(rollup_kb "$helper" Pss)))
    row "$label" main "$daemon_pid"
    row "" helper "$helper" "$sum"
  else
    row "$label" main "$daemon_pid" "$(rollup_kb "$daemon_pid" Pss)"
  fi
  if [ "${MEMORY_SMAPS:-}" = 1 ] && [ "$n" -eq 0 ]; then
    for pid in "$daemon_pid" $helper; do
      awk -v who="$pid" '/^[0-9a-f]+-[0-9a-f]+ / { name = (NF >= 6 ? $6 : "[anon]") }
        $1 == "Rss:" { rss[name] += $2 }
        END { for (n in rss) if (rss[n] > 0) printf "  %-7s %7d kB %s\n", who, rss[n], n }' \
        "/proc/$pid/smaps" | sort -k2 -rn
    done
  fi
  if [ "$n" -eq 0 ]; then
    # Loaded only when the configuration uses them (iptables mode, honeypots
    # and log files here): none of them should be mapped.
    for lib in libnats libssl libcrypto libnftables libsystemd libmicrohttpd; do
      grep -q "/$lib\." "/proc/$daemon_pid/maps" && echo "memory.sh: $lib is loaded" >&2
    done
    # The helper alone talks to the firewall: libnftables only there.
    for lib in libnats libssl libcrypto libsystemd libmicrohttpd; do
      [ -n "$helper" ] && grep -q "/$lib\." "/proc/$helper/maps" && echo "memory.sh: $lib is loaded in the helper" >&2
    done
  fi
  stop_daemon
  rm -rf "$dir"
}
measure "empty (idle, examples/)" 0 0
measure "empty (idle, examples/), nftables mode" 0 0 nftables
measure "empty, six rules with findtime on one log" 0 0 iptables 6
measure "10,000 records, all blocked" 10000 60
measure "empty (idle, examples/), 65 s later" 0 0 iptables 0 65
measure "empty, nftables mode, 65 s later" 0 0 nftables 0 65
measure "10,000 records, all blocked, 65 s later" 10000 60 iptables 0 65
# memory.sh idle: these seven only.
[ "${1:-}" = idle ] && exit 0
measure "100,000 records, blocks ended" 100000 7200
measure "100,000 records, all blocked again" 100000 60
measure "1,000,000 records, blocks ended" 1000000 7200
