#!/usr/bin/env bash
# The fleet under attack: forged messages published on a real nats-server
# -js against two daemons, A (<acceptunban>true</acceptunban>) and B (the
# default), each in a network namespace of its own, with the server in a
# hub namespace. Forged unbans, the server's own address, rule names that
# are not UTF-8 or all distinct, a ban that claims a fleet rule, and a
# flood of unbans against a large table while a honeypot is hit.
# Usage: fleet_attack_test.sh path/to/ulvo path/to/fleet_publish
set -u
usage="usage: fleet_attack_test.sh path/to/ulvo path/to/fleet_publish"
ULVO=$(realpath "${1:?$usage}")
PUBLISH=$(realpath "${2:?$usage}")
ULVOCTL=$(dirname "$ULVO")/ulvoctl  # built beside the daemon
NATS_SERVER=$(command -v nats-server || echo /usr/sbin/nats-server)

id=$$
HUB=ulvo-ah-$id
declare -A NS=([A]=ulvo-aa-$id [B]=ulvo-ab-$id [X]=ulvo-ax-$id [Y]=ulvo-ay-$id)
declare -A IP=([HUB]=198.18.0.1 [A]=198.18.0.2 [B]=198.18.0.3 [X]=198.18.0.10 [Y]=198.18.0.11)
URL=nats://${IP[HUB]}:4222
TOKEN=fleet-token-$id-$RANDOM$RANDOM
WORK=$(mktemp -d /tmp/ulvo-attack-XXXXXX)
declare -A PID=()

. "$(dirname "$0")/../lib/check.sh"
. "$(dirname "$0")/../lib/config.sh"
. "$(dirname "$0")/../../scripts/lib/testbed.sh"
. "$(dirname "$0")/../lib/fleetnet.sh"

host_config() {  # host_config NAME ACCEPTUNBAN
  local dir=$WORK/$1
  mkdir -p "$dir"
  printf 'token %s\n' "$TOKEN" >"$dir/fleet.cred"
  chmod 600 "$dir/fleet.cred"
  printf '%s\n' '^127\.' >"$dir/trusted-ip.txt"
  make_config "$dir/config.xml" --socket "$dir/ulvo.sock" --settings "<fleet>
        <enable>true</enable><url>$URL</url><credentials>$dir/fleet.cred</credentials>
        <node>$1</node>${2:+<acceptunban>$2</acceptunban>}
      </fleet>" --trap
}

daemon_ready() {  # daemon_ready NAME [SECONDS]
  wait_for "$WORK/$1.log" "Fleet joined stream ULVO on NATS at $URL as node $1" "${2:-15}" &&
    wait_for "$WORK/$1.log" 'Launch honeypot "trap" bind to:2222' "${2:-15}"
}

chain_has() {  # chain_has NAME IP
  ip netns exec "${NS[$1]}" iptables -S ULVO | grep -q -- "-A ULVO -s $2/32 "
}
ctl() {  # ctl NAME ARGS...
  local name=$1
  shift
  ip netns exec "${NS[$name]}" "$ULVOCTL" -s "$WORK/$name/ulvo.sock" "$@"
}
publish() { ip netns exec "$HUB" "$PUBLISH" "nats://$TOKEN@${IP[HUB]}:4222" ulvo.offences "$@"; }
forged() {  # forged KIND ADDRESS [RULE] [ARGS...]: a message of node C
  local kind=$1 address=$2 rule=${3:-trap}
  shift 3 2>/dev/null || shift $#
  publish "$@" Ulvo-Kind="$kind" Ulvo-Node=C Ulvo-Rule="$rule" Ulvo-Time=1700000000 \
    Ulvo-Counter=1 Ulvo-Address="$address"
}
ms_since() { echo $((($(date +%s%N) - $1) / 1000000)); }
# wait_ms FILE TEXT: waits up to 20 s in 20 ms steps, for timings.
wait_ms() {
  local deadline=$((SECONDS + 20))
  until grep -qF -- "$2" "$1"; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.02
  done
}

# during_flood: a honeypot hit on A and a status, timed into hit and answer (ms).
during_flood() {
  local t0
  t0=$(date +%s%N)
  check "the second attacker reaches A's honeypot" connect Y A 2222
  check "A blocks it during the flood" wait_ms "$A" "Block new bad IP ${IP[Y]}"
  hit=$(ms_since "$t0")
  t0=$(date +%s%N)
  check "status answers during the flood" ctl A status >/dev/null
  answer=$(ms_since "$t0")
}

A=$WORK/A.log
B=$WORK/B.log
net_up a
host_config A true
host_config B

echo "== start"
check "nats-server listens in the hub" nats_start
daemon_start A
daemon_start B
for host in A B; do check "$host is ready" daemon_ready "$host"; done

echo "== the NATS server's address is never blocked"
check "publish a block of the server's address" forged block "${IP[HUB]}" trap
check "the hub reaches A's honeypot" connect HUB A 2222
for host in A B; do
  check "$host drops the fleet's report of its server" \
    wait_for "$WORK/$host.log" "Blocker drop ip ${IP[HUB]} rule \"fleet:C:trap\" - a NATS server of the fleet, never blocked"
done
check "A drops its honeypot's report of the server" \
  wait_for "$A" "Blocker drop ip ${IP[HUB]} rule \"trap\" - a NATS server of the fleet, never blocked"
for host in A B; do check "$host's chain spares the server" not chain_has "$host" "${IP[HUB]}"; done

echo "== a rule name that is not UTF-8"
check "publish it" forged block 203.0.113.80 $'bad\xff\xfename'
for host in A B; do
  check "$host logs it escaped" wait_for "$WORK/$host.log" 'rule "fleet:C:bad\xff\xfename"'
  check "$host's log holds no raw byte of it" not grep -q $'\xff' "$WORK/$host.log"
done

echo "== forged unbans"
check "publish a block of node C" forged block 203.0.113.70 trap
check "the attacker reaches A's honeypot" connect X A 2222
check "A blocks the attacker itself" wait_for "$A" "Block new bad IP ${IP[X]}"
for host in A B; do check "$host blocks C's address" wait_for "$WORK/$host.log" "Block new bad IP 203.0.113.70"; done
check "B blocks the attacker from A" wait_for "$B" "Block new bad IP ${IP[X]}"
check "unban of C's address" forged unban 203.0.113.70 manual
check "unban of A's own block" forged unban "${IP[X]}" manual
check "A lifts the fleet's block" wait_for "$A" "Unblock ip 203.0.113.70 - on request from fleet node C"
check "A keeps its own" wait_for "$A" "Fleet unban of ip \"${IP[X]}\" from node C not applied - blocked by the local rule \"trap\""
check "A's chain lost C's address" eventually not chain_has A 203.0.113.70
check "A's chain keeps the attacker" chain_has A "${IP[X]}"
for ip in 203.0.113.70 "${IP[X]}"; do
  check "B logs the unban of $ip as not applied" \
    wait_for "$B" "Fleet unban of ip \"$ip\" from node C not applied - <acceptunban> is off"
  check "B keeps $ip blocked" chain_has B "$ip"
done
stop A TERM
mv "$A" "$A.1"
daemon_start A
check "A is ready again" daemon_ready A
check "after a restart A still blocks the attacker" chain_has A "${IP[X]}"
check "after a restart C's address stays lifted" not chain_has A 203.0.113.70

echo "== ban refuses a fleet rule"
out=$(ctl A ban 203.0.113.90 --rule fleet:C:trap 2>&1)
check "ban --rule fleet:C:trap fails" test $? -eq 1
check "it says why" grep -qF "rule names beginning with fleet: are kept for the fleet" <<<"$out"
check "nothing of it reached the blocker" not grep -qF '203.0.113.90' "$A"

echo "== counters stay small"
check "publish 300 blocks with distinct rule names" \
  forged block '10.77.{hi}.{lo}' 'r{hi}-{lo}' --count 300
check "A got the last of them" wait_for "$A" 'Block new bad IP 10.77.1.43' 30
for i in $(seq 1 70); do ctl A ban "10.78.0.$i" --rule "m$i" >/dev/null; done
check "A blocked the last manual ban" wait_for "$A" "Block new bad IP 10.78.0.70" 30
status=$(ctl A status)
rules=$(ctl A --json status | grep -o '"name"' | wc -l)
echo "   status: $(wc -c <<<"$status") bytes, $rules rules; metrics: $(ctl A metrics | wc -c) bytes"
check "status shows node C once" test "$(grep -c 'fleet:C' <<<"$status")" -eq 1
check "status has no remote rule name" not grep -q 'r0-1' <<<"$status"
check "manual names beyond 64 are counted together" grep -q '\*' <<<"$status"
check "status lists at most 1 + 2 + 64 + 1 rules" test "$rules" -le 68

echo "== a flood of forged unbans against a large table"
stop A TERM
now=$(date +%s)
day=$(date -u -d @"$((now - 3 * 86400))" +%Y-%m-%dT%H:%M:%SZ)
today=$(date -u -d @"$now" +%Y-%m-%dT%H:%M:%SZ)
awk -v day="$day" -v old=$((now - 3 * 86400)) -v today="$today" -v now="$now" 'BEGIN {
  for (i = 0; i < 200000; i++)
    printf "10.%d.%d.%d;%s;%s;%d;1;false;\"ssh\";-\n", 100 + int(i / 65536), int(i / 256) % 256, i % 256, day, day, old
  for (i = 0; i < 2000; i++)
    printf "10.99.%d.%d;%s;%s;%d;3;true;\"fleet:C:trap\";-\n", int(i / 256), i % 256, today, today, now
}' >"$WORK/A/ipdb.csv"
mv "$A" "$A.2"
daemon_start A
check "A is ready with 202,000 records" daemon_ready A 120
check "A blocks the 2,000 fleet records again" eventually chain_has A 10.99.7.207
publish --count 2000 Ulvo-Kind=unban Ulvo-Node=C Ulvo-Rule=manual Ulvo-Time=1700000000 \
  Ulvo-Counter=1 Ulvo-Address='10.99.{hi}.{lo}' >/dev/null &
flood=$!
t_flood=$(date +%s%N)
check "the flood reaches A" wait_ms "$A" "on request from fleet node C"
during_flood
wait "$flood"
all_lifted() { [ "$(grep -c 'on request from fleet node C' "$A")" -eq 2000 ]; }
deadline=$((SECONDS + 120))
until all_lifted || [ $SECONDS -ge $deadline ]; do sleep 0.2; done
check "A lifts all 2,000" all_lifted
lifted=$(ms_since "$t_flood")
saves=$(ctl A metrics | awk '/^ulvo_database_save_seconds_count/ {c = $2} /^ulvo_database_save_seconds_sum/ {s = $2} END {printf "%d saves, %.0f ms each", c, c ? 1000 * s / c : 0}')
check "A's chain lost them" not chain_has A 10.99.7.207
echo "   honeypot hit to block: $hit ms; status: $answer ms; 2,000 unbans lifted within $lifted ms; since start: $saves"
# The times are figures to read, not checks: under a sanitizer one save of
# this table takes seconds. The hit and the answer above are the checks.

# A figure, not a test (minutes): ULVO_FLEET_FLOOD=1 runs it.
if [ -n "${ULVO_FLEET_FLOOD:-}" ]; then
  echo "== a flood of 200,000 offences with distinct rule names"
  rss() { awk '/^VmRSS/ {printf "%.0f MB", $2 / 1024}' "/proc/${PID[A]}/status"; }
  stop A TERM
  rm -f "$WORK/A/ipdb.csv"
  mv "$A" "$A.3"
  daemon_start A
  check "A is ready with an empty table" daemon_ready A
  before=$(rss)
  # 200,000 rule names over 1,024 addresses: the names are what counters keep.
  publish --count 200000 Ulvo-Kind=block Ulvo-Node=C Ulvo-Rule='r{top}-{hi}-{lo}' \
    Ulvo-Time=1700000000 Ulvo-Counter=1 Ulvo-Address='10.120.{top}.{lo}' >/dev/null &
  flood=$!
  check "the flood reaches A" wait_ms "$A" 'rule "fleet:C:r0-0-'
  during_flood
  wait "$flood"
  check "A took the last of them" wait_for "$A" 'rule "fleet:C:r3-13-63"' 600
  echo "   honeypot hit to block: $hit ms; status: $answer ms; RSS $before before, $(rss) after;" \
    "status $(ctl A status | wc -c) bytes, metrics $(ctl A metrics | wc -c) bytes"
fi

for host in A B; do
  check "$host still runs" kill -0 "${PID[$host]}"
  check "$host logged no fatal error" not grep -q "FATAL|" "$WORK/$host.log"
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
