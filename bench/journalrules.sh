#!/usr/bin/env bash
# Threads and descriptors of the idle daemon with N journal rules (10 by
# default), each on a unit of its own, all on one journal directory of
# their own (written through systemd-journal-remote, no journald needed):
# the daemon's processes together, from /proc/PID/task and /proc/PID/fd.
# Real iptables, in a private network namespace.
# Usage: journalrules.sh [N]   (ULVO_BIN chooses the daemon; SHOW_FDS=1
# lists the descriptors of each process by kind)
set -uo pipefail
source "$(dirname "$0")/lib/daemon.bash"
source "$root/tests/lib/journal.sh"
require_netns || exit 0
find_ulvo > /dev/null || exit 1
rules="${1:-10}"

# The daemon's process and those it started, one pid a line.
family() {
  local pid="$1" child
  echo "$pid"
  for child in $(cat /proc/"$pid"/task/*/children 2>/dev/null); do family "$child"; done
}
count() {  # count SUBDIR: entries of /proc/PID/SUBDIR over the family
  local n=0 pid
  for pid in $(family "$daemon_pid"); do
    n=$((n + $(ls /proc/"$pid"/"$1" 2>/dev/null | wc -l)))
  done
  echo "$n"
}

measure() {  # measure LABEL N
  local label="$1" n="$2" dir i text=""
  dir="$(config_copy)"
  mkdir "$dir/journal"
  for ((i = 1; i <= n; i++)); do
    journal_append "$dir/journal/system.journal" "u$i.service" "up" || exit 1
    text+="<logfilerule><name>j$i</name><journal>_SYSTEMD_UNIT=u$i.service</journal>"
    text+="<journaldir>$dir/journal</journaldir><error>Failed password for .* from</error>"
    text+="<timesmax>3</timesmax><interval>5</interval><findtime>600</findtime><enable>true</enable></logfilerule>"
  done
  sed -i "0,/^  <logmonitor>/s||  <logmonitor>$text|" "$dir/config.xml"
  # A socket of its own: another daemon may answer on the default one.
  sed -i "s|<socket>/run/ulvo/ulvo.sock</socket>|<socket>$dir/ulvo.sock</socket>|" "$dir/config.xml"
  start_daemon "$dir" || exit 1
  local deadline=$((SECONDS + 30))
  until [ "$(grep -c "Open logfile journal" "$dir/log")" -ge "$n" ] || [ "$SECONDS" -ge "$deadline" ]; do
    kill -0 "$daemon_pid" 2>/dev/null || { tail -5 "$dir/log" >&2; exit 1; }
    sleep 0.05
  done
  sleep 1  # the threads settle
  [ -n "${SHOW_FDS:-}" ] && for pid in $(family "$daemon_pid"); do ls -l /proc/"$pid"/fd | awk '{print $NF}' | sed "s/[0-9]\+/N/g" | sort | uniq -c; done >&2
  printf '%-34s %8s %12s\n' "$label" "$(count task)" "$(count fd)"
  stop_daemon
  rm -rf "$dir"
}

printf '%-34s %8s %12s   (%s, load %s)\n' "journal rules" "threads" "descriptors" \
  "$(find_ulvo)" "$(cut -d' ' -f1-3 /proc/loadavg)"
measure "none" 0
measure "one" 1
measure "$rules, one journal directory" "$rules"
