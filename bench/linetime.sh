#!/usr/bin/env bash
# Log rules deciding at the line against rules counting per pass, with the
# real daemon and the real firewall in a private network namespace, both
# firewall modes:
# - latency: from the write of the line that reaches timesmax (3) to the
#   address in the firewall (polled with nft / iptables): 1,000 offenders
#   for a rule with findtime (interval 3600, so only the line can decide),
#   $ULVO_BENCH_PASS_OFFENDERS (30) for the same rule without findtime at
#   interval 1 (a pass rule reacts within one interval);
# - idle CPU: a daemon with ten rules over ten idle logs for 20 s, rules
#   with findtime against the same rules without (interval 5), both at once.
set -uo pipefail
source "$(dirname "$0")/lib/daemon.bash"

# config DIR MODE FINDTIME INTERVAL RULES: a configuration of RULES log
# rules over DIR/log1 ... DIR/logRULES.
config() {
  local dir="$1" mode="$2" findtime="$3" interval="$4" rules="$5" i
  : > "$dir/trusted-ip.txt"
  : > "$dir/trusted-dns.txt"
  {
    echo "<config><settings><firewall><mode>$mode</mode></firewall></settings><logmonitor>"
    for ((i = 1; i <= rules; i++)); do
      : > "$dir/log$i"
      echo "<logfilerule><name>r$i</name><logpath>$dir/log$i</logpath>"
      echo "<error>Failed password</error><timesmax>3</timesmax><interval>$interval</interval>"
      [ "$findtime" -gt 0 ] && echo "<findtime>$findtime</findtime>"
      echo "<enable>true</enable></logfilerule>"
    done
    echo "</logmonitor></config>"
  } > "$dir/config.xml"
}

# blocked MODE IP: whether the firewall of this namespace holds IP.
blocked() {
  if [ "$1" = nftables ]; then
    nft list set inet ulvo ulvo4 2>/dev/null | grep -qF " $2"
  else
    iptables -S ULVO 2>/dev/null | grep -qF -- "-s $2/32"
  fi
}

# Inside a namespace of its own: one daemon, N offenders one after the
# other; prints the latencies in microseconds.
if [ "${1:-}" = inner ]; then
  mode="$2" findtime="$3" interval="$4" n="$5" dir="$6" look="${7:-spawn}"
  if [ "$look" = alone ]; then
    # No daemon: the empty set or chain it would make, and the block
    # command alone for each offender.
    if [ "$mode" = nftables ]; then
      nft 'add table inet ulvo; add set inet ulvo ulvo4 { type ipv4_addr; }' || exit 1
    else
      iptables -N ULVO && iptables -I INPUT 1 -j ULVO || exit 1
    fi
    exec "$(dirname "$(find_ulvo)")/fwlatency" reference "$mode" "$n"
  fi
  config "$dir" "$mode" "$findtime" "$interval" 1
  "${OWN_RUN[@]}" "$(find_ulvo)" -c "$dir" -l "$dir/log" > "$dir/stdout" 2>&1 &
  pid=$!
  trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null' EXIT
  line() { printf 'Failed password for root from %s port 22 ssh2\n' "$1"; }
  # Offends as a probe until it is blocked: from then on the rule reads.
  for ((t = 0; ; t++)); do
    { line 10.9.9.9; line 10.9.9.9; line 10.9.9.9; } >> "$dir/log1"
    for ((w = 0; w < 20; w++)); do blocked "$mode" 10.9.9.9 && break 2; sleep 0.05; done
    [ "$t" -ge 60 ] && { echo "linetime.sh: the probe was never blocked" >&2; tail -3 "$dir/log" >&2; exit 1; }
  done
  if [ "$look" = inproc ]; then
    # Not exec: the trap above must still stop the daemon.
    "$(dirname "$(find_ulvo)")/fwlatency" "$mode" "$dir/log1" "$n" "${ULVO_BENCH_LOOK:-notice}"
    exit
  fi
  for ((i = 0; i < n; i++)); do
    ip="10.1.$((i / 250)).$((i % 250 + 1))"
    [ "$findtime" -gt 0 ] && { line "$ip"; line "$ip"; } >> "$dir/log1"
    t0="${EPOCHREALTIME/./}"
    if [ "$findtime" -gt 0 ]; then line "$ip" >> "$dir/log1"; else { line "$ip"; line "$ip"; line "$ip"; } >> "$dir/log1"; fi
    until blocked "$mode" "$ip"; do
      [ $(( ${EPOCHREALTIME/./} - t0 )) -gt 30000000 ] && { echo "linetime.sh: $ip never blocked" >&2; exit 1; }
    done
    echo $(( ${EPOCHREALTIME/./} - t0 ))
  done
  exit 0
fi

require_netns || exit 0
find_ulvo > /dev/null || exit 1
passes="${ULVO_BENCH_PASS_OFFENDERS:-30}"

# percentile P: of the numbers on standard input.
percentile() {
  sort -n | awk -v p="$1" '{ v[NR] = $1 } END { i = int(NR * p / 100 + 0.999); if (i < 1) i = 1; print v[i] }'
}

printf '%-10s %-32s %10s %10s %10s\n' mode rule offenders "median ms" "p99 ms"
# inproc: the same rule at the line, the firewall read in-process by
# fwlatency instead of a spawned nft or iptables per look; when it is built
# beside the daemon. It hears the kernel's notice of the commit
# (ULVO_BENCH_LOOK=list: lists the set or chain through libnftables again
# and again, which adds up to one listing to every figure).
# alone: the reference beside it, the block step without the daemon (the
# element added through libnftables, or the iptables command spawned), to
# the kernel's notice.
# ULVO_BENCH_KINDS picks some of alone, inproc, line and pass.
kinds=(line pass)
[ -x "$(dirname "$(find_ulvo)")/fwlatency" ] && kinds=(alone inproc line pass)
[ -n "${ULVO_BENCH_KINDS:-}" ] && read -ra kinds <<< "$ULVO_BENCH_KINDS"
for mode in ${ULVO_BENCH_MODES:-nftables iptables}; do
  for kind in "${kinds[@]}"; do
    dir="$(mktemp -d "${TMPDIR:-/tmp}/ulvo-bench.XXXXXX")"
    look=spawn
    if [ "$kind" != pass ]; then args=(7200 3600 "${ULVO_BENCH_OFFENDERS:-1000}"); label="findtime 7200, interval 3600"; else args=(0 1 "$passes"); label="no findtime, interval 1 (pass)"; fi
    [ "$kind" = inproc ] && { look=inproc; label="findtime 7200, in-process ${ULVO_BENCH_LOOK:-notice}"; }
    [ "$kind" = alone ] && { look=alone; label="block step alone (reference)"; }
    unshare -n -- bash "$0" inner "$mode" "${args[@]}" "$dir" "$look" > "$dir/times" || { rm -rf "$dir"; exit 1; }
    printf '%-10s %-32s %10s %10.2f %10.2f\n' "$mode" "$label" "$(wc -l < "$dir/times")" \
      "$(percentile 50 < "$dir/times" | awk '{ print $1 / 1000 }')" \
      "$(percentile 99 < "$dir/times" | awk '{ print $1 / 1000 }')"
    rm -rf "$dir"
  done
done

# Idle CPU: both daemons at once, each in a namespace of its own.
echo
seconds="${ULVO_BENCH_IDLE_SECONDS:-20}"
declare -A pid dirs
for kind in line pass; do
  dirs[$kind]="$(mktemp -d "${TMPDIR:-/tmp}/ulvo-bench.XXXXXX")"
  if [ "$kind" = line ]; then config "${dirs[$kind]}" nftables 600 5 10; else config "${dirs[$kind]}" nftables 0 5 10; fi
  unshare -n -- "${OWN_RUN[@]}" "$(find_ulvo)" -c "${dirs[$kind]}" -l "${dirs[$kind]}/log" > /dev/null 2>&1 &
  pid[$kind]=$!
done
sleep 3  # started, existing content skipped
ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
declare -A before
for kind in line pass; do before[$kind]="$(ticks "${pid[$kind]}")"; done
sleep "$seconds"
hz="$(getconf CLK_TCK)"
for kind in line pass; do
  used=$(( $(ticks "${pid[$kind]}") - ${before[$kind]} ))
  printf 'idle daemon, ten rules %-28s %3d ticks in %d s: %.3f %% of a core\n' \
    "$([ $kind = line ] && echo "with findtime (at the line)" || echo "without (pass, interval 5)")" \
    "$used" "$seconds" "$(awk -v u="$used" -v hz="$hz" -v s="$seconds" 'BEGIN { print 100 * u / hz / s }')"
  kill "${pid[$kind]}"; wait "${pid[$kind]}" 2>/dev/null
  rm -rf "${dirs[$kind]}"
done
