#!/usr/bin/env bash
# What a Prometheus scrape costs: GET /metrics on the daemon's metrics
# listener with 100,000 stored offenders, against ulvoctl metrics measured
# in the same run. Each way 200 times one after the other; wall time per
# request (median of five rounds, a process start included but for the
# batch) and the daemon's CPU time per request.
# Real iptables, in a private network namespace.
set -uo pipefail
source "$(dirname "$0")/lib/daemon.bash"
require_netns || exit 0
ulvo="$(find_ulvo)" || exit 1
ulvoctl="$(dirname "$ulvo")/ulvoctl"
[ -x "$ulvoctl" ] || { echo "no $ulvoctl" >&2; exit 1; }
command -v curl >/dev/null || { echo "curl missing: scripts/install-deps test" >&2; exit 1; }

N=200
dir="$(config_copy)"
trap 'stop_daemon; rm -rf "$dir"' EXIT
sed -i "s|<listen></listen>|<listen>127.0.0.1:9617</listen>|; s|<socket>[^<]*</socket>|<socket>$dir/ctl.sock</socket>|" \
  "$dir/config.xml"
write_db "$dir/ipdb.csv" 100000 7200
start_daemon "$dir" || exit 1
wait_started "$dir" || exit 1

cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$daemon_pid/stat"; }
tick=$(getconf CLK_TCK)
# round COMMAND...: runs it N times; prints microseconds per run.
round() {
  local start=${EPOCHREALTIME/./} i runs=$N
  [ "$1" = batch ] && runs=1
  for ((i = 0; i < runs; i++)); do "$@" >/dev/null || return 1; done
  echo $(((${EPOCHREALTIME/./} - start) / N))
}
scrape() { nsenter -t "$daemon_pid" -n curl -sf --max-time 10 http://127.0.0.1:9617/metrics; }
ctl() { "$ulvoctl" -s "$dir/ctl.sock" metrics; }
# N scrapes by one curl, one connection each as Prometheus makes them: the
# cost without starting a process per request. Counted as N runs.
urls=()
for ((i = 0; i < N; i++)); do urls+=(http://127.0.0.1:9617/metrics); done
batch() { nsenter -t "$daemon_pid" -n curl -sf --max-time 60 --no-keepalive "${urls[@]}"; }
nsenter -t "$daemon_pid" -n ip link set lo up  # the namespace's loopback starts down
text=$(scrape)
grep -Eq "^ulvo_records (100000|1e\+05)$" <<<"$text" || { echo "no scrape of 100,000 records" >&2; exit 1; }

printf '%-44s %12s %14s\n' "100,000 records, $N requests a round" "wall us/req" "daemon CPU us"
for way in scrape batch ctl; do
  times=()
  before=$(cpu_ticks)
  for _ in 1 2 3 4 5; do times+=("$(round "$way")") || exit 1; done
  after=$(cpu_ticks)
  cpu=$(((after - before) * 1000000 / tick / (5 * N)))
  case $way in
    scrape) label="curl GET /metrics, a process each" ;;
    batch) label="curl GET /metrics, $N in one process" ;;
    ctl) label="ulvoctl metrics (control socket)" ;;
  esac
  printf '%-44s %12s %14s\n' "$label" "$(median "${times[@]}")" "$cpu"
done
