#!/usr/bin/env bash
# IPv6 offenders with the whole daemon: two network namespaces joined by a
# veth pair with IPv6 documentation addresses, the real /sbin/ip6tables
# inside the server namespace, the honeypot over IPv6, a watched log with
# IPv6 addresses, a restart, and the /64 setting.
# Usage: ipv6_test.sh path/to/ulvo
set -u
ULVO=$(realpath "${1:?usage: ipv6_test.sh path/to/ulvo}")
. "$(dirname "$0")/../../scripts/lib/testbed.sh"

. "$(dirname "$0")/../lib/check.sh"
. "$(dirname "$0")/../lib/config.sh"
# chain6_has SOURCE: the IPv6 chain holds the REJECT rule of SOURCE
# ("2001:db8::2/128", "2001:db8:0:1::/64").
chain6_has() {
  server_ip6tables -S ULVO | grep -qx -- "-A ULVO -s $1 -j REJECT --reject-with icmp6-port-unreachable"
}
chain_has() { server_iptables -S ULVO | grep -qx -- "-A ULVO -s $1/32 -j REJECT --reject-with icmp-port-unreachable"; }
chain6_rules() { server_ip6tables -S ULVO | grep -c -- "-j REJECT"; }
rejected6() {  # rejected6 SOURCE: packets the REJECT rule of SOURCE has matched (as -L shows it)
  server_ip6tables -L ULVO -v -n -x | awk -v src="$1" '$8 == src { print $1 }'
}
write_config() {  # write_config SETTINGS
  make_config "$CFG/config.xml" --settings "$1" --trap \
    "$(log_rule ssh 3 "<logpath>$AUTH</logpath>" "$SSH_FAILED" "$ANY_IP_PORT")"
}

trap testbed_down EXIT
testbed_up

CFG=$WORK/cfg
LOG=$WORK/daemon.log
AUTH=$WORK/auth.log
mkdir -p "$CFG"
: >"$AUTH"
write_config ""
printf '^127\\.\n^::1$\n2001:db8:0:ff::/64\n' >"$CFG/trusted-ip.txt"

echo "== start"
daemon_start "$ULVO" "$CFG" "$LOG"
check "daemon opens the watched file" wait_for "$LOG" "Open logfile $AUTH"
check "honeypot listens" wait_for "$LOG" 'Launch honeypot "trap" bind to:2222'
check "INPUT jumps to the IPv6 chain ULVO" server_ip6tables -C INPUT -j ULVO
check "INPUT jumps to the IPv4 chain ULVO" server_iptables -C INPUT -j ULVO
check "no warning about IPv6" not grep -q "IPv6 offenders will not be blocked" "$LOG"

echo "== honeypot over IPv6"
check "attacker reaches the honeypot over IPv6" attacker_connect 2222 "$SRV_IP6"
check "connection logged" wait_for "$LOG" "\"trap\" Connection from IP $ATK_IP6 Port"
check "attacker blocked" wait_for "$LOG" "Block new bad IP $ATK_IP6 "
check "REJECT rule in the IPv6 chain" eventually chain6_has "$ATK_IP6/128"
check "nothing in the IPv4 chain" test "$(server_iptables -S ULVO | grep -c -- '-A ULVO')" -eq 0
check "attacker refused on the honeypot port" not attacker_connect 2222 "$SRV_IP6"
check "attacker refused on any port" not attacker_connect 22 "$SRV_IP6"
check "the REJECT rule did the refusing" test "$(rejected6 "$ATK_IP6")" -ge 2
check "database holds the attacker" grep -q "^$ATK_IP6;.*;1;true;\"trap\";-\$" "$CFG/ipdb.csv"

echo "== log monitor with IPv6 addresses"
sleep 1.5  # the skip pass over existing content is over
# Three spellings of one address: one offender once counted together.
failed_logins 1 2001:DB8:0:5::20 2001:db8:0:5:0:0:0:20 2001:0db8:0000:0005::0020
failed_logins 2 2001:db8:0:6::1            # below timesmax
failed_logins 3 ::ffff:203.0.113.50        # IPv4-mapped: an IPv4 offender
failed_logins 3 2001:db8:0:ff::5           # in a trusted network
check "spellings counted as one address" wait_for "$LOG" "Block new bad IP 2001:db8:0:5::20 "
check "its REJECT rule" eventually chain6_has "2001:db8:0:5::20/128"
check "mapped address blocked as IPv4" wait_for "$LOG" "Block new bad IP 203.0.113.50 "
check "its IPv4 rule" eventually chain_has 203.0.113.50
check "trusted network skipped" wait_for "$LOG" "Blocker skip trusted IP 2001:db8:0:ff::5"
sleep 2.5
check "address below timesmax not blocked" not grep -q "2001:db8:0:6::1" "$CFG/ipdb.csv"
check "one record for the three spellings" test "$(grep -c '^2001:db8:0:5::20;' "$CFG/ipdb.csv")" -eq 1

echo "== restart"
daemon_stop TERM
check "rules stay after the daemon ends" chain6_has "$ATK_IP6/128"
# An IPv6 offender whose block ended long ago must not come back.
echo "2001:db8:0:9::9;2024-01-01T00:00:00Z;2024-01-01T00:00:00Z;1704067200;1;true;\"ssh\";-" >>"$CFG/ipdb.csv"
: >"$LOG"
daemon_start "$ULVO" "$CFG" "$LOG"
check "restart loads the database" wait_for "$LOG" "Load database with 4 records"
check "restart is up" wait_for "$LOG" "Launch honeypot"
for source in "$ATK_IP6/128" "2001:db8:0:5::20/128"; do
  check "re-blocked $source" chain6_has "$source"
done
check "re-blocked 203.0.113.50 in the IPv4 chain" chain_has 203.0.113.50
check "expired offender not re-blocked" not chain6_has "2001:db8:0:9::9/128"
check "one rule per blocked IPv6 offender" test "$(chain6_rules)" -eq 2
check "trusted network passes first" \
  test "$(server_ip6tables -S ULVO | sed -n 2p)" = "-A ULVO -s 2001:db8:0:ff::/64 -j RETURN"
check "exactly one IPv6 INPUT jump" test "$(server_ip6tables -S INPUT | grep -c -- '-j ULVO')" -eq 1
check "attacker still refused" not attacker_connect 2222 "$SRV_IP6"

echo "== blocking the offender's /64"
daemon_stop TERM
write_config "<ipv6><prefix>64</prefix></ipv6>"
: >"$LOG"
daemon_start "$ULVO" "$CFG" "$LOG"
check "daemon opens the watched file" wait_for "$LOG" "Open logfile $AUTH"
sleep 1.5
failed_logins 3 2001:db8:0:1::99  # another address in the attacker's second /64
check "the /64 is blocked" wait_for "$LOG" "Block new bad IP 2001:db8:0:1::/64 "
check "its REJECT rule" eventually chain6_has "2001:db8:0:1::/64"
check "database holds the network" grep -q "^2001:db8:0:1::/64;.*;1;true;\"ssh\";" "$CFG/ipdb.csv"
check "a second address of the /64 is refused" not attacker_connect 2222 "$SRV_IP6B"
check "by the /64 rule" test "$(rejected6 2001:db8:0:1::/64)" -ge 1
check "the second address was never reported" not grep -q "Connection from IP $ATK_IP6B" "$LOG"
failed_logins 3 2001:db8:0:1::77
check "a third address of the /64 is the same offender" wait_for "$LOG" "The ip 2001:db8:0:1::/64 is already bocked"
check "no fatal" not grep -q "FATAL|" "$LOG"
daemon_stop KILL

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
