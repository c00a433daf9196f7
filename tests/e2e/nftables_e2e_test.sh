#!/usr/bin/env bash
# The whole daemon in nftables mode, and the switch between the modes, with
# real components: the testbed's server and attacker namespaces plus a
# "container" namespace behind the server (the server forwards to it, as a
# host forwards to published Docker containers), the real nft and iptables
# inside the server namespace, a real honeypot port and a watched log file.
# Usage: nftables_e2e_test.sh path/to/ulvo
set -u
ULVO=$(realpath "${1:?usage: nftables_e2e_test.sh path/to/ulvo}")
. "$(dirname "$0")/../../scripts/lib/testbed.sh"

. "$(dirname "$0")/../lib/check.sh"
. "$(dirname "$0")/../lib/config.sh"
srv() { ip netns exec "$SRV" "$@"; }
# The elements of set ulvo4, one a line, sorted.
elements() {
  srv nft -j list set inet ulvo ulvo4 | grep -o '"elem": \[[^]]*\]' | grep -oE '[0-9.]+' | sort
}
elements_are() { test "$(elements | tr '\n' ' ')" = "$* "; }  # elements_are IP...: the set ulvo4 holds these
rejected_packets() {  # what the input rule on ulvo4 has rejected so far
  srv nft list chain inet ulvo "$1" | sed -n 's/.*@ulvo4 counter packets \([0-9]*\).*/\1/p'
}
has_ulvo_chain() { srv iptables -S ULVO >/dev/null 2>&1; }
jumps_to_ulvo() { srv iptables -S "$1" 2>/dev/null | grep -c -- '-j ULVO'; }
has_table() { srv nft list table inet ulvo >/dev/null 2>&1; }
record() {  # record IP LASTTS: a database line, blocked, counter 1
  echo "$1;2024-05-01T13:45:10Z;2024-05-01T13:45:10Z;$2;1;true;\"ssh\";-"
}
ssh_fail() {  # ssh_fail TEXT: a failed login "from TEXT port"
  echo "Dec 15 16:00:00 srv sshd[4242]: Failed password for root from $1 port 50022 ssh2" >>"$AUTH"
}
container_connect() {  # from the attacker, forwarded by the server
  ip netns exec "$ATK" timeout 5 bash -c "exec 3<>/dev/tcp/$CTR_IP/5201" 2>/dev/null
}

CTR_PID=
teardown() {
  [ -n "$CTR_PID" ] && kill "$CTR_PID" 2>/dev/null
  [ -n "${CTR:-}" ] && ip netns del "$CTR" 2>/dev/null
  testbed_down
}
trap teardown EXIT
testbed_up

# The container namespace behind the server, and a TCP listener in it.
CTR=ulvo-ctr-$$
CTR_IP=10.99.0.2
ip netns add "$CTR"
ip link add "uc$$" netns "$SRV" type veth peer name "ud$$" netns "$CTR"
ip -n "$SRV" addr add 10.99.0.1/24 dev "uc$$"
ip -n "$CTR" addr add "$CTR_IP/24" dev "ud$$"
ip -n "$SRV" link set "uc$$" up
ip -n "$CTR" link set "ud$$" up
ip -n "$CTR" link set lo up
ip -n "$CTR" route add default via 10.99.0.1
ip -n "$ATK" route add 10.99.0.0/24 via "$SRV_IP"
srv sysctl -qw net.ipv4.ip_forward=1
ip netns exec "$CTR" iperf3 -s -p 5201 >/dev/null 2>&1 &
CTR_PID=$!
# What Docker makes: a chain DOCKER-USER that FORWARD jumps to.
srv iptables -N DOCKER-USER
srv iptables -A FORWARD -j DOCKER-USER

CFG=$WORK/cfg
LOG=$WORK/daemon.log
AUTH=$WORK/auth.log
mkdir -p "$CFG"
: >"$AUTH"
configure() {  # configure MODE
  make_config "$CFG/config.xml" --settings '<supportDocker><enable>true</enable></supportDocker>' \
    --settings "<firewall><mode>$1</mode></firewall>" --trap \
    "$(log_rule ssh 1 "<logpath>$AUTH</logpath>" "$SSH_FAILED" '<ip>from (.*) port</ip>')"
}
restart() {  # restart MODE
  daemon_stop TERM
  configure "$1"
  : >"$LOG"
  daemon_start "$ULVO" "$CFG" "$LOG"
  wait_for "$LOG" 'Launch honeypot "trap"'
}

echo "== iptables mode with Docker support (what a switch finds)"
restart iptables
check "started in iptables mode" wait_for "$LOG" "Docker support enabled - start watcher for chain DOCKER-USER"
check "watcher hooked DOCKER-USER" wait_for "$LOG" "HookWatcher hooked chain ULVO into DOCKER-USER"
check "chain ULVO" has_ulvo_chain
check "jump from INPUT" test "$(jumps_to_ulvo INPUT)" -eq 1
check "jump from DOCKER-USER" test "$(jumps_to_ulvo DOCKER-USER)" -eq 1

echo "== switch to nftables mode"
restart nftables
check "removal logged" grep -q "Firewall mode nftables - removed stale /sbin/iptables chain ULVO and its jumps" "$LOG"
check "mode logged" grep -q "Firewall mode nftables - table inet ulvo, docker traffic filtered in the forward hook" "$LOG"
check "no hook watcher" not grep -q "HookWatcher\|Docker support" "$LOG"
check "no chain ULVO" not has_ulvo_chain
check "no jump from INPUT" test "$(jumps_to_ulvo INPUT)" -eq 0
check "no jump from DOCKER-USER" test "$(jumps_to_ulvo DOCKER-USER)" -eq 0
check "table inet ulvo with input and forward hooks" \
  test "$(srv nft list table inet ulvo | grep -c 'type filter hook')" -eq 2
check "attacker reaches the container through the server" container_connect

echo "== blocking in nftables mode"
check "attacker reaches the honeypot" attacker_connect 2222
check "attacker blocked" wait_for "$LOG" "Block new bad IP $ATK_IP"
check "attacker is an element of ulvo4" eventually elements_are "$ATK_IP"
check "attacker refused on the honeypot port" not attacker_connect 2222
check "attacker refused on any port" not attacker_connect 22
check "the input rule did the refusing" test "$(rejected_packets input)" -ge 2
check "attacker refused at the container" not container_connect
check "the forward rule did the refusing" test "$(rejected_packets forward)" -ge 1

echo "== bad addresses through the blocker"
sleep 1.5  # the monitor's first pass, over the empty file, is over
for text in "0.0.0.0/0" "192.0.2.9 }, 0.0.0.0/0 {" "example.org" "010.0.0.1" "192.0.2.10 -j ACCEPT"; do
  ssh_fail "$text"
done
ssh_fail 203.0.113.20
check "valid address blocked" wait_for "$LOG" "Block new bad IP 203.0.113.20"
check "five texts dropped" test "$(grep -c 'Blocker drop invalid ip' "$LOG")" -eq 5
check "set holds the two addresses only" eventually elements_are 198.51.100.2 203.0.113.20
check "no fatal" not grep -q "FATAL|" "$LOG"

echo "== restart in nftables mode"
daemon_stop TERM
now=$(date +%s)
{
  record 203.0.113.30 $((now - 100))    # stored while the daemon was down: blocked again
  record 203.0.113.31 $((now - 7200))   # its hour is over: not blocked
} >>"$CFG/ipdb.csv"
srv nft add element inet ulvo ulvo4 '{ 203.0.113.99 }'  # in the set, not in the database
check "table survives the daemon" test "$(elements | wc -l)" -eq 3
restart nftables
check "restart loads the database" grep -q "Load database with 4 records" "$LOG"
check "nothing stale to remove" not grep -q "removed stale" "$LOG"
check "exactly the stored offenders" \
  test "$(elements | tr '\n' ' ')" = "198.51.100.2 203.0.113.20 203.0.113.30 "
check "attacker still refused" not attacker_connect 22

echo "== switch back to iptables mode"
restart iptables
check "removal logged" grep -q "Firewall mode iptables - removed stale nftables table inet ulvo" "$LOG"
check "no table inet ulvo" not has_table
check "chain ULVO holds the stored offenders" test "$(srv iptables -S ULVO | grep -c -- '-j REJECT')" -eq 3
check "attacker refused by the chain" not attacker_connect 22
check "watcher hooked DOCKER-USER again" wait_for "$LOG" "HookWatcher hooked chain ULVO into DOCKER-USER"
daemon_stop TERM

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
