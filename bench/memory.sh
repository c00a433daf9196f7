#!/usr/bin/env bash
# Resident size of the idle daemon (VmRSS, and its peak VmHWM, from
# /proc/PID/status): with the example configuration and an empty database,
# and with 100,000 stored offenders whose blocks have ended (kept for
# fourteen days, so all of them stay in the table) or are still running, and
# with 1,000,000 whose blocks have ended.
# Real iptables, in a private network namespace.
set -uo pipefail
source "$(dirname "$0")/lib/daemon.bash"
require_netns || exit 0
find_ulvo > /dev/null || exit 1

status_kb() { awk -v key="$1:" '$1 == key { print $2 }' "/proc/$daemon_pid/status"; }

# RssAnon from /proc/PID/status, Anonymous from /proc/PID/smaps_rollup.
printf '%-40s %10s %10s %10s %10s %10s\n' "database" "VmRSS kB" "VmHWM kB" "RssAnon kB" "Anon kB" "Pss kB"
# measure LABEL N AGE [MODE [RULES]]: MODE iptables (the example's) or
# nftables; RULES log rules with findtime added, all on one log file.
measure() {
  local label="$1" n="$2" age="$3" mode="${4:-iptables}" rules="${5:-0}" dir i text=""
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
  sleep 1  # let the detector and manager threads settle
  printf '%-40s %10s %10s %10s %10s %10s\n' "$label" "$(status_kb VmRSS)" "$(status_kb VmHWM)" \
    "$(status_kb RssAnon)" "$(awk '$1 == "Anonymous:" { print $2 }' "/proc/$daemon_pid/smaps_rollup")" \
    "$(awk '$1 == "Pss:" { print $2 }' "/proc/$daemon_pid/smaps_rollup")"
  if [ "$n" -eq 0 ]; then
    # Loaded only when the configuration uses them (iptables mode, honeypots
    # and log files here): none of them should be mapped.
    for lib in libnats libssl libcrypto libnftables libsystemd libmicrohttpd; do
      grep -q "/$lib\." "/proc/$daemon_pid/maps" && echo "memory.sh: $lib is loaded" >&2
    done
  fi
  stop_daemon
  rm -rf "$dir"
}
measure "empty (idle, examples/)" 0 0
measure "empty (idle, examples/), nftables mode" 0 0 nftables
measure "empty, six rules with findtime on one log" 0 0 iptables 6
measure "10,000 records, all blocked" 10000 60
measure "100,000 records, blocks ended" 100000 7200
measure "100,000 records, all blocked again" 100000 60
measure "1,000,000 records, blocks ended" 1000000 7200
