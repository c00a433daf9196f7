#!/usr/bin/env bash
# The whole daemon against what its firewall and trust lists must hold:
# IPv6 network blocks next to trusted addresses and networks, in both
# modes; addresses no host has, from the control socket, a log file and the
# journal; and another tool flushing the firewall under the running daemon
# (iptables -F of INPUT and ULVO, nft flush ruleset), repaired by the
# periodic check and by the next block.
# Usage: firewall_trust_test.sh path/to/ulvo
set -u
ULVO=$(realpath "${1:?usage: firewall_trust_test.sh path/to/ulvo}")
ULVOCTL=$(dirname "$ULVO")/ulvoctl  # built beside the daemon
. "$(dirname "$0")/../../scripts/lib/testbed.sh"
. "$(dirname "$0")/../lib/check.sh"
. "$(dirname "$0")/../lib/config.sh"
. "$(dirname "$0")/../lib/journal.sh"

srv() { ip netns exec "$SRV" "$@"; }
ctl() { "$ULVOCTL" -s "$WORK/ulvo.sock" "$@"; }
chain6_has() { srv ip6tables -S ULVO | grep -qx -- "-A ULVO -s $1 -j REJECT --reject-with icmp6-port-unreachable"; }
chain_has() { srv iptables -S ULVO | grep -qx -- "-A ULVO -s $1/32 -j REJECT --reject-with icmp-port-unreachable"; }
set_has() { srv nft list set inet ulvo "$1" 2>/dev/null | grep -qw -- "$2"; }  # set_has SET ELEMENT
checks() { grep -c "^WARN |.* Firewall check: " "$LOG"; }
write_config() {  # write_config MODE
  make_config "$CFG/config.xml" --socket "$WORK/ulvo.sock" \
    --settings "<firewall><mode>$1</mode></firewall>" --settings '<ipv6><prefix>64</prefix></ipv6>' --trap \
    "$(log_rule ssh 3 "<logpath>$AUTH</logpath>" "$SSH_FAILED" "$ANY_IP_PORT")" \
    "$(log_rule journal 1 '<journal>_SYSTEMD_UNIT=ssh.service</journal>' \
      "<journaldir>$JOURNAL</journaldir>" "$SSH_FAILED" "$ANY_IP_PORT")"
}
start() {  # start MODE
  write_config "$1"
  [ -s "$LOG" ] && mv "$LOG" "$LOG.1"
  daemon_start "$ULVO" "$CFG" "$LOG"
  wait_for "$LOG" "Open logfile $AUTH" && wait_for "$LOG" "Open logfile journal" &&
    wait_for "$LOG" 'Launch honeypot "trap" bind to:2222' && sleep 1.5  # skip passes over
}

trap testbed_down EXIT
testbed_up
CFG=$WORK/cfg
LOG=$WORK/daemon.log
AUTH=$WORK/auth.log
JOURNAL=$WORK/journal
mkdir -p "$CFG" "$JOURNAL"
: >"$AUTH"
journal_append "$JOURNAL/x.journal" ssh.service "there before"
printf '%s\n' '^127\.' '^::1$' '^2001:db8:1:2::7$' '2001:db8:9:9:8000::/65' >"$CFG/trusted-ip.txt"
# A trusted host in the attacker's namespace, and the server's address in its /64.
ip -n "$SRV" addr add 2001:db8:1:2::1/64 dev "us$$" nodad
ip -n "$ATK" addr add 2001:db8:1:2::7/64 dev "ua$$" nodad
ip -n "$ATK" route replace 2001:db8:1:2::1/128 dev "ua$$" src 2001:db8:1:2::7

echo "== iptables: a /64 holding a trusted address or network"
check "daemon starts" start iptables
failed_logins 3 2001:db8:1:2::99 2001:db8:9:9::5
for pair in "2001:db8:1:2::99 2001:db8:1:2::/64 2001:db8:1:2::7" \
  "2001:db8:9:9::5 2001:db8:9:9::/64 2001:db8:9:9:8000::/65"; do
  set -- $pair
  check "$1: the single address instead of its /64" \
    wait_for "$LOG" "Blocker block single ip $1 instead of $2 - the network holds trusted $3"
  check "$1: its /128 rule" eventually chain6_has "$1/128"
  check "$1: no rule for $2" not chain6_has "$2"
done
check "the trusted network passes before any block" \
  test "$(srv ip6tables -S ULVO | sed -n 2p)" = "-A ULVO -s 2001:db8:9:9:8000::/65 -j RETURN"
check "the trusted host reaches the honeypot" attacker_connect 2222 2001:db8:1:2::1
check "and is skipped" wait_for "$LOG" "Blocker skip trusted IP 2001:db8:1:2::7"
check "and still gets through" attacker_connect 2222 2001:db8:1:2::1

echo "== addresses no host has"
drops() { grep -cF "Blocker drop invalid ip \"$1\" rule \"$2\"" "$LOG"; }  # drops ADDRESS RULE
bad_lines() {  # bad_lines ADDRESS...: in the log file and the journal
  local a entries=()
  failed_logins 3 "$@"
  for a in "$@"; do entries+=("Failed password for root from $a port 50022 ssh2"); done
  journal_append "$JOURNAL/x.journal" ssh.service "${entries[@]}"
}
# The mapped form is 0.0.0.0: dropped as it, in either spelling.
zeros_are() { test $(($(drops 0.0.0.0 "$1") + $(drops ::ffff:0:0 "$1"))) -eq "$2"; }  # zeros_are RULE N
dropped() { test "$(drops "$1" "$2")" -eq 1; }  # dropped ADDRESS RULE: once
bad_lines ::ffff:0:0
for rule in ssh journal; do
  check "::ffff:0:0 from rule $rule dropped" eventually zeros_are $rule 1
done
bad=(0.0.0.0 :: 255.255.255.255 224.0.0.1 ff02::1)
for a in "${bad[@]}"; do ctl ban "$a" >/dev/null 2>&1; done
bad_lines "${bad[@]}"
for a in "${bad[@]}"; do
  for rule in ssh journal manual; do
    if [ "$a" = 0.0.0.0 ] && [ $rule != manual ]; then
      check "$a from rule $rule dropped" eventually zeros_are $rule 2
    else
      check "$a from rule $rule dropped" eventually dropped "$a" $rule
    fi
  done
done
check "none reached the firewall" \
  not grep -qE -- '-s (0\.0\.0\.0|255\.255\.255\.255|224\.0\.0\.1|::|ff02::1)/' \
  <(srv iptables -S ULVO; srv ip6tables -S ULVO)
check "none reached the database" not grep -qE '^(0\.0\.0\.0|::|255|224|ff02)' "$CFG/ipdb.csv"
check "the daemon runs on" ctl status >/dev/null

echo "== iptables: INPUT and ULVO flushed under the daemon"
failed_logins 3 203.0.113.5
check "an IPv4 offender blocked" wait_for "$LOG" "Block new bad IP 203.0.113.5 "
check "its rule" eventually chain_has 203.0.113.5
srv iptables -F INPUT
srv iptables -F ULVO
check "the check finds it within its period" \
  wait_for "$LOG" " Firewall check: " 45
check "with one warning" test "$(checks)" -eq 1
check "the jump is back" eventually srv iptables -C INPUT -j ULVO
check "the offender is blocked again" eventually chain_has 203.0.113.5
check "the IPv6 chain was left alone" chain6_has 2001:db8:1:2::99/128
daemon_stop TERM

echo "== nftables: the trusted networks' allow set"
check "daemon starts" start nftables
check "the trusted network is in the allow set" set_has ulvo6_allow 2001:db8:9:9:8000::/65
for a in 2001:db8:1:2::99 2001:db8:9:9::5; do check "$a blocked alone" set_has ulvo6 "$a"; done
check "no /64 holding a trusted address" \
  not grep -qE '2001:db8:(1:2|9:9)::/64' <(srv nft list table inet ulvo)
check "the trusted host still gets through" attacker_connect 2222 2001:db8:1:2::1

echo "== nftables: nft flush ruleset, then an offence"
srv nft flush ruleset
failed_logins 3 203.0.113.6
check "the failed block finds the repair" wait_for "$LOG" " Firewall check: " 30
check "the offender is blocked" wait_for "$LOG" "Block new bad IP 203.0.113.6 "
check "with one warning" test "$(checks)" -eq 1
for a in 203.0.113.5 203.0.113.6; do check "$a in the set" eventually set_has ulvo4 "$a"; done
check "2001:db8:1:2::99 in the set again" set_has ulvo6 2001:db8:1:2::99
check "the allow set is back" set_has ulvo6_allow 2001:db8:9:9:8000::/65

echo "== nftables: nft flush ruleset, found by the check"
srv nft flush ruleset
two_checks() { [ "$(checks)" -ge 2 ]; }
deadline=$((SECONDS + 45))
until two_checks || [ $SECONDS -ge $deadline ]; do sleep 0.2; done
check "the check finds it within its period, one more warning" test "$(checks)" -eq 2
for a in 203.0.113.5 203.0.113.6; do check "$a in the set again" eventually set_has ulvo4 "$a"; done
check "no fatal" not grep -q "FATAL|" "$LOG"
check "the daemon runs on" ctl status >/dev/null
daemon_stop TERM

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
