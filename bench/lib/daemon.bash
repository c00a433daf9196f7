# Helpers for the benchmarks that time or measure the whole daemon; sourced
# by bench/startup.sh and bench/memory.sh. Every daemon runs in a network
# namespace of its own (unshare -n), so its firewall chain and its honeypot
# port never touch the host's, and with a /run of its own (OWN_RUN), so its
# control socket never lands in the host's /run/ulvo.

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
. "$root/scripts/lib/testbed.sh"  # OWN_RUN

# The daemon binary: $ULVO_BIN, else build-bench/ulvo (or $ULVO_BENCH_BUILD),
# else build/ulvo.
find_ulvo() {
  local candidate
  for candidate in "${ULVO_BIN:-}" "${ULVO_BENCH_BUILD:-$root/build-bench}/ulvo" "$root/build/ulvo"; do
    if [ -n "$candidate" ] && [ -x "$candidate" ]; then
      echo "$candidate"
      return 0
    fi
  done
  echo "no daemon binary: run make bench (or make) first" >&2
  return 1
}

# Needs root for the private network namespace and its firewall.
require_netns() {
  if ! unshare -n true 2>/dev/null; then
    echo "cannot create a private network namespace (needs root): skipped" >&2
    return 1
  fi
}

# A copy of the example configuration directory in a fresh temporary
# directory; prints its path.
config_copy() {
  local dir
  dir="$(mktemp -d "${TMPDIR:-/tmp}/ulvo-bench.XXXXXX")"
  cp "$root"/examples/config.xml "$root"/examples/trusted-ip.txt "$root"/examples/trusted-dns.txt "$dir"/
  echo "$dir"
}

# write_db FILE N AGE: N records for distinct addresses, each with counter 1
# and its latest offence AGE seconds ago (under 3600: still blocked).
write_db() {
  local file="$1" n="$2" age="$3" now
  now="$(date +%s)"
  awk -v n="$n" -v ts="$((now - age))" 'BEGIN {
    dt = "2024-05-01T13:45:10+02:00"
    for (i = 0; i < n; i++)
      printf "172.%d.%d.%d;%s;%s;%d;1;true;\"Telnet honeypot\";-\n",
             16 + int(i / 65536), int(i / 256) % 256, i % 256, dt, dt, ts
  }' > "$file"
}

# start_daemon DIR: launches the daemon with configuration DIR, logging to
# DIR/log, in a private network namespace; sets daemon_pid and
# launched_at (microseconds).
start_daemon() {
  local dir="$1" ulvo
  ulvo="$(find_ulvo)" || return 1
  : > "$dir/log"
  launched_at="${EPOCHREALTIME/./}"
  unshare -n -- "${OWN_RUN[@]}" "$ulvo" -c "$dir" -l "$dir/log" > "$dir/stdout" 2>&1 &
  daemon_pid=$!
}

# wait_started DIR: waits until the daemon has logged the launch of its
# honeypot, the first line after the manager's start-up has returned;
# sets started_at (microseconds). Fails after 60 s or when the daemon ended.
wait_started() {
  local dir="$1" deadline=$((SECONDS + 60))
  # The end of the log only: with 100,000 stored offenders it holds as many
  # "Initial block" lines, and reading them all every 2 ms would take the
  # CPU from the start being timed.
  until tail -n 20 "$dir/log" | grep -q "Launch honeypot"; do
    if ! kill -0 "$daemon_pid" 2>/dev/null || [ "$SECONDS" -ge "$deadline" ]; then
      echo "the daemon did not start; its log:" >&2
      tail -5 "$dir/log" >&2
      return 1
    fi
    sleep 0.002
  done
  started_at="${EPOCHREALTIME/./}"
}

stop_daemon() {
  kill "$daemon_pid" 2>/dev/null
  wait "$daemon_pid" 2>/dev/null
  return 0
}

# The median of the numbers given as arguments.
median() {
  printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}
