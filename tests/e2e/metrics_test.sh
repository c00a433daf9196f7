#!/usr/bin/env bash
# The metrics listener with a real Prometheus: both in the server namespace
# of the test bed, Prometheus scraping the daemon every second through the
# configured listener. Offences from the attacker must show in Prometheus'
# own API, every query of the shipped dashboard must return data, the
# listener must give what ulvoctl metrics gives, and hostile HTTP clients
# must leave the blocking, the descriptors and the memory of the daemon as
# they were.
# Usage: metrics_test.sh path/to/ulvo path/to/ulvoctl
set -u
ULVO=$(realpath "${1:?usage: metrics_test.sh path/to/ulvo path/to/ulvoctl}")
ULVOCTL=$(realpath "${2:?usage: metrics_test.sh path/to/ulvo path/to/ulvoctl}")
HERE=$(dirname "$0")
DASHBOARD=$(realpath "$HERE/../../dist/grafana-dashboard.json")
. "$HERE/../../scripts/lib/testbed.sh"
. "$HERE/../lib/check.sh"
. "$HERE/../lib/config.sh"

PROM_PID=
cleanup() {
  [ -n "$PROM_PID" ] && kill "$PROM_PID" 2>/dev/null && wait "$PROM_PID" 2>/dev/null
  testbed_down
}
trap cleanup EXIT
testbed_up

CFG=$WORK/cfg
LOG=$WORK/daemon.log
LISTEN=127.0.0.1:9617
PROM=127.0.0.1:9090
mkdir -p "$CFG"
: >"$WORK/auth.log"
# A block list, for the dashboard's block list row.
echo 203.0.113.0/24 >"$WORK/drop.txt"
write_config() {  # write_config LISTEN
  make_config "$CFG/config.xml" --settings "<metrics><listen>$1</listen></metrics>" \
    --lists "<blocklist><name>drop</name><source>$WORK/drop.txt</source></blocklist>" \
    --socket "$WORK/ctl.sock" --trap "$(log_rule auth 2 "<logpath>$WORK/auth.log</logpath>" \
      '<error>Failed password</error>' '<ip> from (\S+) port \d+$</ip>')"
}
in_server() { ip netns exec "$SRV" "$@"; }
# offend N: a honeypot connection from each of N more attacker addresses.
NEXT=10
offend() {
  local i ip
  for i in $(seq "$1"); do
    ip=198.51.100.$NEXT
    NEXT=$((NEXT + 1))
    ip -n "$ATK" addr add "$ip/24" dev "ua$$"
    ip netns exec "$ATK" curl -s -o /dev/null --max-time 5 --interface "$ip" "http://$SRV_IP:2222/"
    wait_for "$LOG" "Block new bad IP $ip " || return 1
  done
}
# query PROMQL: the result vector of an instant query, as JSON.
query() {
  in_server curl -sf --max-time 10 "http://$PROM/api/v1/query" --data-urlencode "query=$1" |
    jq -c 'select(.status == "success") | .data.result'
}
value_at_least() {  # value_at_least PROMQL N: the query's first value is N or more
  local v
  v=$(query "$1" | jq -r '.[0].value[1] // empty')
  [ -n "$v" ] && awk -v v="$v" -v n="$2" 'BEGIN { exit !(v + 0 >= n) }'
}
# series: the names and labels of a metrics text (standard input), sorted.
series() { grep -v '^#' | sed 's/ [^ ]*$//' | sort; }
scrape() { in_server curl -s --max-time 10 "$@"; }
status_of() {  # status_of CURL_ARGUMENTS...: the HTTP status the listener answers
  in_server curl -s -o /dev/null -w '%{http_code}' --max-time 10 "$@"
}

echo "== Prometheus ($SECONDS s)"
cat >"$WORK/prometheus.yml" <<YML
global:
  scrape_interval: 1s
  evaluation_interval: 1s
scrape_configs:
  - job_name: ulvo
    static_configs:
      - targets: ['$LISTEN']
YML
in_server prometheus --config.file="$WORK/prometheus.yml" --storage.tsdb.path="$WORK/prom" \
  --web.listen-address="$PROM" >"$WORK/prometheus.out" 2>&1 &
PROM_PID=$!
ready() { in_server curl -sf --max-time 2 "http://$PROM/-/ready" >/dev/null; }
check "Prometheus is ready" eventually ready

echo "== a port that cannot be bound ($SECONDS s)"
write_config "$PROM"  # Prometheus has it
daemon_start "$ULVO" "$CFG" "$LOG"
check "an Error names the address" \
  wait_for "$LOG" "No metrics listener: listen tcp $PROM: bind: address already in use"
check "at Error level" grep -q "^ERROR|.* No metrics listener" "$LOG"
check "the honeypot starts all the same" wait_for "$LOG" 'Launch honeypot "trap" bind to:2222'
check "and blocks" offend 1
daemon_stop KILL

echo "== scraped ($SECONDS s)"
write_config "$LISTEN"
: >"$LOG"
daemon_start "$ULVO" "$CFG" "$LOG"
check "the listener starts (Debug)" wait_for "$LOG" "Metrics listener on $LISTEN"
check "honeypot listens" wait_for "$LOG" 'Launch honeypot "trap" bind to:2222'
check "Prometheus scrapes the daemon" eventually value_at_least 'up{job="ulvo"}' 1
offend 3
check "log rule reads its file" wait_for "$LOG" "Open logfile $WORK/auth.log"
for i in 1 2 3; do echo "sshd[1]: Failed password for root from 203.0.113.$i port 22" >>"$WORK/auth.log"; done
echo "sshd[1]: Accepted password for root from 192.0.2.1 port 22" >>"$WORK/auth.log"
check "Prometheus sees the log rule's health" eventually value_at_least 'ulvo_rule_lines_read_total{rule="auth"}' 4
check "and its matches" eventually value_at_least 'ulvo_rule_lines_matched_total{rule="auth"}' 3
check "Prometheus sees the offences rise" eventually value_at_least 'ulvo_offences_reported_total{rule="trap"}' 3
check "and the blocks" eventually value_at_least 'ulvo_blocks_total{rule="trap"}' 3
check "and the firewall's results" eventually value_at_least 'ulvo_firewall_blocks_total{result="ok"}' 3
check "and the blocked records" eventually value_at_least 'ulvo_records_blocked' 4
check "and the look-ups" eventually value_at_least 'ulvo_hostname_lookup_seconds_count' 3

http_series() { scrape "http://$LISTEN/metrics" | series; }
ctl_series() { in_server "$ULVOCTL" -s "$WORK/ctl.sock" metrics | series; }
check "the listener gives the series of ulvoctl metrics" diff <(http_series) <(ctl_series)
check "which promtool accepts" sh -c "ip netns exec '$SRV' curl -s 'http://$LISTEN/metrics' | promtool check metrics"

echo "== the dashboard's queries ($SECONDS s)"
# Grafana's variables as a dashboard showing the last minute would set them.
promql() {
  sed -e 's/\$__rate_interval/30s/g; s/\$__range/1m/g; s/\$instance/.*/g' \
    -e 's/^label_values(\([a-z_]*\), *[a-z_]*)$/\1/'
}
sleep 3  # two scrapes at least since the offences, for the rates
mapfile -t EXPRS < <(jq -r '[.. | objects | (.expr?, (.query? | objects | .query?)) | strings] | .[]' "$DASHBOARD" | promql)
check "the dashboard has its queries" test "${#EXPRS[@]}" -ge 20
for expr in "${EXPRS[@]}"; do
  check "returns data: $expr" sh -c "test \"\$(ip netns exec '$SRV' curl -sf --max-time 10 \
    'http://$PROM/api/v1/query' --data-urlencode 'query=$expr' | jq '.data.result | length')\" -gt 0"
done
# Only series the daemon exports.
names=$(scrape "http://$LISTEN/metrics" | sed -n 's/^# TYPE \([a-z_]*\) .*/\1/p')
for name in $(printf '%s\n' "${EXPRS[@]}" | grep -o 'ulvo_[a-z_]*' | sort -u); do
  base=${name%_bucket}
  base=${base%_count}
  base=${base%_sum}
  check "exported: $name" grep -qx "$base" <<<"$names"
done

echo "== hostile clients ($SECONDS s)"
PID=$DAEMON_PID
check "the daemon's process" test "$(readlink "/proc/$PID/exe")" = "$ULVO"
fds() { ls "/proc/$PID/fd" | wc -l; }
rss() { awk '/^VmRSS:/ { print $2 }' "/proc/$PID/status"; }
# What Prometheus' scrape holds comes and goes: the least of a few looks.
least_fds() {
  local n least=100000
  for _ in 1 2 3 4 5; do
    n=$(fds)
    [ "$n" -lt "$least" ] && least=$n
    sleep 0.2
  done
  echo "$least"
}
for _ in 1 2 3; do scrape "http://$LISTEN/metrics" >/dev/null; done  # the library's first use
FDS0=$(least_fds)
RSS0=$(rss)

check "GET / is 404" test "$(status_of "http://$LISTEN/")" = 404
check "GET /metricsx is 404" test "$(status_of "http://$LISTEN/metricsx")" = 404
check "GET /metrics/ is 404" test "$(status_of "http://$LISTEN/metrics/")" = 404
check "POST /metrics is 404" test "$(status_of -X POST --data x=1 "http://$LISTEN/metrics")" = 404
check "PUT /metrics is 404" test "$(status_of -X PUT --data x=1 "http://$LISTEN/metrics")" = 404
check "GET /metrics is 200" test "$(status_of "http://$LISTEN/metrics")" = 200

# The hostile clients, each a function of a script run in the server
# namespace: client.sh FUNCTION [ARGUMENT].
cat >"$WORK/client.sh" <<'SH'
connect() { exec {fd}<>"/dev/tcp/${LISTEN%:*}/${LISTEN#*:}"; }
# Slow headers: a request that is never finished, held open.
slow() {
  connect || return
  printf 'GET /metrics HTTP/1.1\r\nHost: x\r\n' >&"$fd"
  exec sleep 30
}
# A thousand connections at once, each sending a request; writes how many
# were made to FILE, then holds them for 2 s.
flood() {
  local held=0
  for _ in $(seq 1000); do
    connect 2>/dev/null || continue
    printf 'GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n' >&"$fd" 2>/dev/null
    held=$((held + 1))
  done
  echo "$held" >"$1"
  sleep 2
}
trap '' PIPE  # a write to a connection the listener closed just fails
"$@"
SH
client() { in_server env LISTEN="$LISTEN" bash "$WORK/client.sh" "$@"; }
SLOW=()
for _ in $(seq 6); do
  client slow 2>/dev/null &
  SLOW+=($!)
done
# A huge request: a 4 MB header (refused with 431, or the connection
# closed under it: 000), and a 16 MB body.
{ printf 'X-Big: '; head -c 4000000 /dev/zero | tr '\0' a; echo; } >"$WORK/header"
check "a 4 MB header is refused" grep -Eqx '431|000' <<<"$(status_of -H @"$WORK/header" "http://$LISTEN/metrics")"
head -c 16000000 /dev/zero >"$WORK/big"
check "a 16 MB body is refused" test "$(status_of -X POST --data-binary @"$WORK/big" "http://$LISTEN/metrics")" = 404
client flood "$WORK/flood" &
FLOOD=$!
wait_for "$WORK/flood" "" 60
echo "   flood: $(cat "$WORK/flood") of 1000 connections made ($SECONDS s)"
check "meanwhile a honeypot hit is still blocked" offend 1
wait "$FLOOD"
check "and a scrape still answers" eventually test "$(status_of "http://$LISTEN/metrics")" = 200

# The slow clients are closed by the request deadline (5 s).
# Prometheus' own scrapes come and go meanwhile: the least of a few looks.
below() { [ "$(least_fds)" -le "$FDS0" ]; }
deadline=$((SECONDS + 40))
until below || [ $SECONDS -ge $deadline ]; do sleep 0.5; done
check "descriptors back to where they were ($FDS0, now $(least_fds))" below
RSS1=$(rss)
echo "   VmRSS: $RSS0 kB before, $RSS1 kB after"
# AddressSanitizer keeps freed memory in quarantine: its resident size
# tells nothing of what the daemon holds.
if ldd "$ULVO" | grep -q libasan; then
  echo "   (memory not compared: AddressSanitizer build)"
else
  check "memory within 2 MB of where it was" test $((RSS1 - RSS0)) -le 2048
fi
check "Prometheus still scrapes" eventually value_at_least 'up{job="ulvo"}' 1
check "no fatal" not grep -q "FATAL|" "$LOG"
daemon_stop KILL
kill "${SLOW[@]}" 2>/dev/null

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
