#!/usr/bin/env bash
# The whole daemon with real components: two network namespaces joined by a
# veth pair, the real /sbin/iptables inside the server namespace, a real
# honeypot port, a real watched log file, restarts and a kill -9.
# Usage: e2e_test.sh path/to/ulvo
set -u
ULVO=$(realpath "${1:?usage: e2e_test.sh path/to/ulvo}")
ULVOCTL=$(dirname "$ULVO")/ulvoctl  # built beside the daemon
. "$(dirname "$0")/../../scripts/lib/testbed.sh"

. "$(dirname "$0")/../lib/check.sh"
. "$(dirname "$0")/../lib/config.sh"
chain_has() { server_iptables -S ULVO | grep -qx -- "-A ULVO -s $1/32 -j REJECT --reject-with icmp-port-unreachable"; }
chain_rules() { server_iptables -S ULVO | grep -c -- "-A ULVO" ; }
rejected_packets() {  # packets the attacker's REJECT rule has matched
  server_iptables -L ULVO -v -n -x | awk -v ip="$ATK_IP" '$8 == ip { print $1 }'
}

trap testbed_down EXIT
testbed_up

CFG=$WORK/cfg
LOG=$WORK/daemon.log
AUTH=$WORK/auth.log
mkdir -p "$CFG"
make_config "$CFG/config.xml" --socket "$WORK/run/ulvo.sock" --trap \
  "$(log_rule ssh 3 "<logpath>$AUTH</logpath>" "$SSH_FAILED")"
echo '^127\.' >"$CFG/trusted-ip.txt"
# Present before the start: never counted.
failed_logins 5 203.0.113.10

echo "== start"
daemon_start "$ULVO" "$CFG" "$LOG"
check "daemon opens the watched file" wait_for "$LOG" "Open logfile $AUTH"
check "honeypot listens" wait_for "$LOG" 'Launch honeypot "trap" bind to:2222'
check "INPUT jumps to ULVO" server_iptables -C INPUT -j ULVO

echo "== honeypot"
check "attacker reaches the honeypot" attacker_connect 2222
check "connection logged" wait_for "$LOG" "\"trap\" Connection from IP $ATK_IP Port"
check "attacker blocked" wait_for "$LOG" "Block new bad IP $ATK_IP"
check "REJECT rule for the attacker" eventually chain_has "$ATK_IP"
check "attacker refused on the honeypot port" not attacker_connect 2222
check "attacker refused on any port" not attacker_connect 22
check "the REJECT rule did the refusing" test "$(rejected_packets)" -ge 2
check "database holds the attacker" grep -q "^$ATK_IP;.*;1;true;\"trap\";-\$" "$CFG/ipdb.csv"

echo "== log monitor"
sleep 1.5  # the skip pass over existing content is over
failed_logins 3 203.0.113.20
failed_logins 2 203.0.113.21
check "address reaching timesmax blocked" wait_for "$LOG" "Block new bad IP 203.0.113.20"
sleep 2.5
check "address below timesmax not blocked" not chain_has 203.0.113.21
check "existing content not counted" not grep -q "203.0.113.10" "$CFG/ipdb.csv"

mv "$AUTH" "$AUTH.1"
failed_logins 3 203.0.113.30
check "rotation: new file counted in full" wait_for "$LOG" "Block new bad IP 203.0.113.30"
check "rotation logged" grep -q "Close logfile $AUTH" "$LOG"

sleep 1.5
: >"$AUTH"  # truncation in place
sleep 3
failed_logins 3 203.0.113.40
check "truncation followed" wait_for "$LOG" "Block new bad IP 203.0.113.40"

echo "== control socket"
ctl() { "$ULVOCTL" -s "$WORK/run/ulvo.sock" "$@"; }
check "status answers" ctl status
check "unban lifts the block" ctl unban 203.0.113.20
check "rule gone after unban" not chain_has 203.0.113.20
check "unban logged" grep -q "Unblock ip 203.0.113.20 .* on request from the control socket" "$LOG"
check "record kept, not blocked" grep -q "^203.0.113.20;.*;1;false;\"ssh\";" "$CFG/ipdb.csv"

echo "== restart"
daemon_stop TERM
check "rules stay after the daemon ends" chain_has 203.0.113.40
# An offender whose block ended long ago must not come back.
echo "203.0.113.99;2024-01-01T00:00:00Z;2024-01-01T00:00:00Z;1704067200;1;true;\"ssh\";-" >>"$CFG/ipdb.csv"
: >"$LOG"
daemon_start "$ULVO" "$CFG" "$LOG"
check "restart loads the database" wait_for "$LOG" "Load database with 5 records"
check "restart is up" wait_for "$LOG" "Launch honeypot"
for ip in "$ATK_IP" 203.0.113.30 203.0.113.40; do
  check "re-blocked $ip" chain_has "$ip"
done
check "unbanned address stays unblocked" not chain_has 203.0.113.20
check "expired offender not re-blocked" not chain_has 203.0.113.99
check "expired offender logged" grep -q "Initial ignore ip 203.0.113.99" "$LOG"
check "one rule per blocked offender, no duplicates" test "$(chain_rules)" -eq 3
check "exactly one INPUT jump" test "$(server_iptables -S INPUT | grep -c -- '-j ULVO')" -eq 1

echo "== kill -9 while saving"
sleep 1.5
for i in $(seq 1 200); do
  echo "Dec 15 16:00:00 srv sshd[1]: Failed password for x from 192.0.2.$i port 1 ssh2"
  echo "Dec 15 16:00:00 srv sshd[1]: Failed password for x from 192.0.2.$i port 1 ssh2"
  echo "Dec 15 16:00:00 srv sshd[1]: Failed password for x from 192.0.2.$i port 1 ssh2"
done >>"$AUTH"
wait_for "$LOG" "Block new bad IP 192.0.2." 15
sleep 0.3
daemon_stop KILL
# Every address that has a rule is in the file the next start loads.
ruled=$(server_iptables -S ULVO | awk '$1 == "-A" { sub("/32$", "", $4); print $4 }')
missing=0
for ip in $ruled; do
  grep -q "^$ip;.*;true;" "$CFG/ipdb.csv" || { echo "   rule without a record: $ip"; missing=$((missing + 1)); }
done
check "blocks of the flood under way when killed" test "$(echo "$ruled" | grep -c '^192\.0\.2\.')" -ge 1
check "every address with a rule is recorded as blocked" test "$missing" -eq 0
: >"$LOG"
daemon_start "$ULVO" "$CFG" "$LOG"
check "database loads after kill -9" wait_for "$LOG" "Load database with"
check "no fatal after kill -9" not grep -q "FATAL|" "$LOG"
wait_for "$LOG" "Launch honeypot"  # the re-blocking is over
for ip in $ruled; do
  grep -q "Initial block ip $ip\$" "$LOG" || missing=$((missing + 1))
done
check "each of them blocked again at the start" test "$missing" -eq 0
daemon_stop KILL

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
