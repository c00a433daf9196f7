#!/usr/bin/env bash
# The fleet end to end: a real nats-server with JetStream and two daemons,
# A and B, each in a network namespace of its own with its own firewall,
# chain and configuration. A bridge in a hub namespace joins them; the hub
# also runs the server, and two attackers are namespaces on the bridge.
# Usage: fleet_e2e_test.sh path/to/ulvo path/to/fleet_publish
set -u
usage="usage: fleet_e2e_test.sh path/to/ulvo path/to/fleet_publish"
ULVO=$(realpath "${1:?$usage}")
PUBLISH=$(realpath "${2:?$usage}")
NATS_SERVER=$(command -v nats-server || echo /usr/sbin/nats-server)

id=$$
HUB=ulvo-fh-$id
declare -A NS=([A]=ulvo-fa-$id [B]=ulvo-fb-$id [X]=ulvo-fx-$id [Y]=ulvo-fy-$id)
declare -A IP=([HUB]=198.18.0.1 [A]=198.18.0.2 [B]=198.18.0.3 [X]=198.18.0.10 [Y]=198.18.0.11)
URL=nats://${IP[HUB]}:4222
TOKEN=fleet-token-$id-$RANDOM$RANDOM
WORK=$(mktemp -d /tmp/ulvo-fleet-XXXXXX)
declare -A PID=()

. "$(dirname "$0")/../lib/check.sh"
. "$(dirname "$0")/../lib/config.sh"
# wait_for and OWN_RUN; this test makes namespaces of its own.
. "$(dirname "$0")/../../scripts/lib/testbed.sh"
. "$(dirname "$0")/../lib/fleetnet.sh"
count() { grep -cF -- "$2" "$1" 2>/dev/null; }  # count FILE TEXT
equal() { [ "$1" = "$2" ]; }

# host_config NAME TRUSTED: the configuration directory of one host.
host_config() {
  local dir=$WORK/$1
  mkdir -p "$dir"
  : >"$dir/auth.log"
  printf 'token %s\n' "$TOKEN" >"$dir/fleet.cred"
  chmod 600 "$dir/fleet.cred"
  printf '%s\n' '^127\.' ${2:+"$2"} >"$dir/trusted-ip.txt"
  make_config "$dir/config.xml" --settings "<fleet>
        <enable>true</enable><url>$URL</url><credentials>$dir/fleet.cred</credentials>
        <node>$1</node>
      </fleet>" --trap "$(log_rule ssh 1 "<logpath>$dir/auth.log</logpath>" "$SSH_FAILED")"
}

ssh_fail() {  # ssh_fail NAME IP: one failed login on host NAME
  echo "Dec 15 16:00:00 srv sshd[4242]: Failed password for root from $2 port 50022 ssh2" >>"$WORK/$1/auth.log"
}

chain_has() {  # chain_has NAME IP
  ip netns exec "${NS[$1]}" iptables -S ULVO |
    grep -qx -- "-A ULVO -s $2/32 -j REJECT --reject-with icmp-port-unreachable"
}

# publish ARGS...: one hand-made message from inside the hub.
publish() { ip netns exec "$HUB" "$PUBLISH" "nats://$TOKEN@${IP[HUB]}:4222" "$@"; }
got() { echo "Blocker got bad ip \"$1\" rule \"$2\""; }  # got IP RULE: the blocker's first line
running() { kill -0 "${PID[$1]}" 2>/dev/null; }

A=$WORK/A.log
B=$WORK/B.log

net_up f
host_config A
host_config B "^198\\.18\\.0\\.11\$"

echo "== start"
check "nats-server listens in the hub" nats_start
daemon_start A
daemon_start B
for host in A B; do
  check "$host started its fleet" wait_for "$WORK/$host.log" "Fleet started as node $host on stream ULVO subject ulvo.offences"
  check "$host joined the stream" wait_for "$WORK/$host.log" "Fleet joined stream ULVO on NATS at $URL as node $host"
  check "$host listens on its honeypot" wait_for "$WORK/$host.log" 'Launch honeypot "trap" bind to:2222'
  check "$host's log monitor runs" wait_for "$WORK/$host.log" "Open logfile $WORK/$host/auth.log"
done
sleep 1.5  # the log monitors' first pass, over the empty files, is over

echo "== an attacker hits A's honeypot"
t0=$(date +%s%N)
check "attacker reaches A's honeypot" connect X A 2222
check "A blocks the attacker" wait_for "$A" "Block new bad IP ${IP[X]}"
check "B gets it from the fleet, naming node A" wait_for "$B" "$(got "${IP[X]}" fleet:A:trap)" 10
check "B blocks it" wait_for "$B" "Block new bad IP ${IP[X]}" 5
echo "   from A's honeypot to B's block: $((($(date +%s%N) - t0) / 1000000)) ms"
check "B's chain rejects the attacker" eventually chain_has B "${IP[X]}"
check "B's database records the fleet rule" grep -q "^${IP[X]};.*;1;true;\"fleet:A:trap\";" "$WORK/B/ipdb.csv"
check "the attacker cannot reach B's honeypot" not connect X B 2222
check "B's honeypot never saw the attacker" not grep -q "Connection from IP ${IP[X]}" "$B"

echo "== an address that B trusts"
check "second attacker reaches A's honeypot" connect Y A 2222
check "A blocks it" wait_for "$A" "Block new bad IP ${IP[Y]}"
check "B gets it from the fleet" wait_for "$B" "$(got "${IP[Y]}" fleet:A:trap)" 10
check "B skips it as trusted" wait_for "$B" "Blocker skip trusted IP ${IP[Y]}" 5
check "B does not block it" not chain_has B "${IP[Y]}"
check "B's honeypot still answers it" connect Y B 2222

echo "== B down while A blocks three addresses"
stop B TERM
mv "$B" "$B.1"
for i in 1 2 3; do ssh_fail A "203.0.113.$i"; done
for i in 1 2 3; do check "A blocks 203.0.113.$i" wait_for "$A" "Block new bad IP 203.0.113.$i"; done
sleep 1
daemon_start B
for i in 1 2 3; do
  check "B catches up on 203.0.113.$i" wait_for "$B" "$(got "203.0.113.$i" fleet:A:ssh)" 20
  check "B blocks 203.0.113.$i" wait_for "$B" "Block new bad IP 203.0.113.$i" 5
done
check "B still blocks the first attacker after its restart" chain_has B "${IP[X]}"

echo "== NATS down while A blocks"
warnsA=$(count "$A" "Fleet cannot reach NATS")
warnsB=$(count "$B" "Fleet cannot reach NATS")
stop NATS KILL
check "A notices the outage" wait_for "$A" "Fleet cannot reach NATS" 15
for i in 4 5; do ssh_fail A "203.0.113.$i"; done
for i in 4 5; do
  check "A blocks 203.0.113.$i locally without NATS" wait_for "$A" "Block new bad IP 203.0.113.$i"
  check "A's chain rejects 203.0.113.$i" eventually chain_has A "203.0.113.$i"
done
sleep 2
check "B has not seen them while NATS is down" not grep -q "203.0.113.4" "$B"
check "nats-server back on its store" nats_start
check "A reaches NATS again" wait_for "$A" "Fleet reaches NATS at $URL again" 40
for i in 4 5; do
  check "the buffered block of 203.0.113.$i reaches B" wait_for "$B" "$(got "203.0.113.$i" fleet:A:ssh)" 40
  check "B blocks 203.0.113.$i" wait_for "$B" "Block new bad IP 203.0.113.$i" 5
done
check "A warned once for the outage" equal "$(count "$A" "Fleet cannot reach NATS")" $((warnsA + 1))
check "B warned once for the outage" equal "$(count "$B" "Fleet cannot reach NATS")" $((warnsB + 1))

echo "== hand-made messages"
good=(Ulvo-Kind=block Ulvo-Node=C Ulvo-Rule=manual Ulvo-Time=1700000000 Ulvo-Counter=1)
check "publish a hostile address" \
  publish ulvo.offences "${good[@]}" Ulvo-Address=0.0.0.0/0
check "publish a message with a body" \
  publish ulvo.offences --body "203.0.113.66" "${good[@]}" \
  Ulvo-Address=203.0.113.66
check "publish a valid offence of node C behind them" \
  publish ulvo.offences "${good[@]}" Ulvo-Address=203.0.113.50
for host in A B; do
  log=$WORK/$host.log
  check "$host blocks the valid offence" wait_for "$log" "$(got 203.0.113.50 fleet:C:manual)" 15
  check "$host warns of the hostile address" \
    grep -qE "^WARN \|.* Fleet drop message [0-9]+ of stream ULVO: address \"0.0.0.0/0\" is not a plain IP address" "$log"
  check "$host warns of the body" \
    grep -qE "^WARN \|.* Fleet drop message [0-9]+ of stream ULVO: a body of 12 bytes where none is expected" "$log"
  check "$host's blocker never saw them" not grep -qE 'Blocker got bad ip "(0\.0\.0\.0/0|203\.0\.113\.66)"' "$log"
  check "$host's chain has neither" not ip netns exec "${NS[$host]}" sh -c 'iptables -S ULVO | grep -qE "0\.0\.0\.0/0|203\.0\.113\.66"'
done

echo "== what does not travel"
sleep 1  # time for an echo to come round, were there one
check "B's fleet blocks are not published again" not grep -qF '"fleet:B:' "$A"
check "A's fleet blocks are not published again" not grep -qF '"fleet:A:fleet:' "$B" "$B.1"
check "A does not receive its own blocks" not grep -qF '"fleet:A:' "$A"
check "the credentials never reach a log" not grep -qF "$TOKEN" "$A" "$B" "$B.1" "$WORK/A.out" "$WORK/B.out"
for host in A B; do
  check "$host still runs" running "$host"
  check "$host logged no fatal error" not grep -q "FATAL|" "$WORK/$host.log"
done

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
