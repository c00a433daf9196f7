#!/usr/bin/env bash
# The block policy against the whole daemon and the real firewall in the
# testbed's namespaces: a schedule's ends in order and a permanent block
# over a restart; a rule that only watches a real attack; an address added
# to the server's interface while the daemon runs; blocks of the honeypot's
# port only, in both firewall modes and both families; and a database an
# older daemon's loader rules still read.
# Usage: policy_test.sh path/to/ulvo
set -u
ULVO=$(realpath "${1:?usage: policy_test.sh path/to/ulvo}")
ULVOCTL=$(dirname "$ULVO")/ulvoctl  # built beside the daemon
. "$(dirname "$0")/../../scripts/lib/testbed.sh"
. "$(dirname "$0")/../lib/check.sh"
. "$(dirname "$0")/../lib/config.sh"

srv() { ip netns exec "$SRV" "$@"; }
ctl() { "$ULVOCTL" -s "$WORK/ulvo.sock" "$@"; }
json() { ctl --json show "$1" | jq -r "$2"; }  # json ADDRESS FILTER: of show's record
chain_mentions() { { srv iptables -S ULVO; srv ip6tables -S ULVO; } 2>/dev/null | grep -qF -- "$1"; }
table_mentions() { srv nft list table inet ulvo 2>/dev/null | grep -qF -- "$1"; }
recorded() { grep -q "^$1;" "$CFG/ipdb.csv"; }

# write_config SETTINGS_XML TRAP_XML RULE_XML: the honeypot "trap" on :2222
# with TRAP_XML inside it, the log rule "ssh" with RULE_XML.
write_config() {
  cat >"$CFG/config.xml" <<XML
<config>
  <settings>
    <control><socket>$WORK/ulvo.sock</socket></control>
    $1
  </settings>
  <honeypot>
    <honeypotrule><name>trap</name><bind>:2222</bind><enable>true</enable>$2</honeypotrule>
  </honeypot>
  <logmonitor>
    $(log_rule ssh 1 "<logpath>$AUTH</logpath>" "$SSH_FAILED" "$ANY_IP_PORT" "$3")
  </logmonitor>
</config>
XML
}
start() {
  [ -s "$LOG" ] && mv "$LOG" "$LOG.$SECONDS"
  daemon_start "$ULVO" "$CFG" "$LOG"
  wait_for "$LOG" "Open logfile $AUTH" && wait_for "$LOG" 'Launch honeypot "trap" bind to:2222'
}
fresh() {  # fresh SETTINGS TRAP RULE: a stopped daemon's new configuration, empty database
  daemon_stop TERM
  rm -f "$CFG/ipdb.csv"
  write_config "$@"
  start
}

trap testbed_down EXIT
testbed_up
CFG=$WORK/cfg
LOG=$WORK/daemon.log
AUTH=$WORK/auth.log
mkdir -p "$CFG"
: >"$AUTH"

echo "== a schedule 10m 1h forever, in order, the last over a restart"
write_config '<block><times>10m 1h forever</times></block>' '' ''
check "daemon starts" start
end_after_last() {  # end_after_last ADDRESS SECONDS: the block ends SECONDS after its offence
  local end last
  end=$(ctl --json show "$1" | jq -r .block_end)
  last=$(grep "^$1;" "$CFG/ipdb.csv" | cut -d';' -f4)
  test "$((end - last))" -eq "$2"
}
A=203.0.113.10
failed_logins 1 $A
check "first offence blocked" wait_for "$LOG" "Block new bad IP $A "
check "ends 10 minutes after it" eventually end_after_last $A 600
check "the file keeps the end" grep -q "^$A;.*;true@[0-9]*;" "$CFG/ipdb.csv"
ctl unban $A >/dev/null
failed_logins 1 $A
check "second offence blocked" wait_for "$LOG" "Block known bad IP $A - counter 2"
check "ends an hour after it" eventually end_after_last $A 3600
ctl unban $A >/dev/null
failed_logins 1 $A
check "third offence blocked" wait_for "$LOG" "Block known bad IP $A - counter 3"
check "never ends" eventually test "$(json $A .block_end)" = null
check "the file says forever" grep -q "^$A;.*;true@forever;" "$CFG/ipdb.csv"
check "list shows never" eventually sh -c "'$ULVOCTL' -s '$WORK/ulvo.sock' list | grep -q '^$A .* never '"
daemon_stop TERM
check "restarted" start
check "blocked again at start" wait_for "$LOG" "Initial block ip $A"
check "its rule is back" eventually chain_mentions "-s $A/32 -j REJECT"
check "still blocked" test "$(json $A .blocked)" = true
check "unban lifts it" ctl unban $A >/dev/null
check "and its rule goes" eventually not chain_mentions "-s $A/32"
check "ban takes a duration" ctl ban 203.0.113.11 90s --wait >/dev/null
end=$(json 203.0.113.11 .block_end)
last=$(grep "^203.0.113.11;" "$CFG/ipdb.csv" | cut -d';' -f4)
check "of 90 s" test "$((end - last))" -eq 90

echo "== a rule that only watches a real attack"
fresh '' '<mode>watch</mode>' ''
before_v4=$(srv iptables -S ULVO)
check "the attacker reaches the honeypot" attacker_connect 2222
check "says what it would do" wait_for "$LOG" "Would block ip $ATK_IP - rule \"trap\" for 1h - watch only"
check "the attacker gets through still" attacker_connect 2222
check "no firewall change" test "$(srv iptables -S ULVO)" = "$before_v4"
check "no record" not recorded $ATK_IP
check "listed as watched" eventually sh -c "'$ULVOCTL' -s '$WORK/ulvo.sock' list --watched | grep -q '^$ATK_IP  *2 .* trap '"
check "counted by mode" eventually sh -c \
  "'$ULVOCTL' -s '$WORK/ulvo.sock' metrics | grep -q 'ulvo_mode_blocks_total{rule=\"trap\",kind=\"honeypot\",mode=\"watch\"} 2'"
write_config '' '' ''
check "a reload switches it to block" sh -c "'$ULVOCTL' -s '$WORK/ulvo.sock' reload | grep -q 'block policy reloaded'"
check "the next attack is blocked" attacker_connect 2222
check "blocked" wait_for "$LOG" "Block new bad IP $ATK_IP "
check "the watch count stays" sh -c \
  "'$ULVOCTL' -s '$WORK/ulvo.sock' metrics | grep -q 'ulvo_mode_blocks_total{rule=\"trap\",kind=\"honeypot\",mode=\"watch\"} 2'"

echo "== a watching daemon"
fresh '<block><mode>watch</mode></block>' '' ''
failed_logins 1 203.0.113.20
check "the log rule would block" wait_for "$LOG" "Would block ip 203.0.113.20 - rule \"ssh\""
check "no record" not recorded 203.0.113.20
check "no rule" not chain_mentions 203.0.113.20

echo "== an address added to the server while the daemon runs"
fresh '' '' ''
NEW=192.0.2.77
srv ip addr add $NEW/32 dev "us$$"
check "the daemon sees it" wait_for "$LOG" "Host addresses now"
failed_logins 1 $NEW
check "never blocked" wait_for "$LOG" "Blocker drop loopback ip \"$NEW\" rule \"ssh\" - never blocked"
check "no rule" not chain_mentions $NEW
failed_logins 1 203.0.113.30
check "others still are" wait_for "$LOG" "Block new bad IP 203.0.113.30 "
fresh '<block><ownaddresses>false</ownaddresses></block>' '' ''
failed_logins 1 $NEW
check "turned off, it is blocked" wait_for "$LOG" "Block new bad IP $NEW "
srv ip addr del $NEW/32 dev "us$$"

# A second listener on the server: what a port-scoped block lets through.
srv iperf3 -s -p 5201 -D --logfile "$WORK/iperf.log" >/dev/null 2>&1
for mode in iptables nftables; do
  for target in "$SRV_IP" "$SRV_IP6"; do
    src=$ATK_IP
    [ "$target" = "$SRV_IP6" ] && src=$ATK_IP6
    echo "== $mode: a block of the honeypot's port only, from $src"
    fresh "<firewall><mode>$mode</mode></firewall>" '<ports>2222</ports>' ''
    check "the attacker reaches the honeypot" attacker_connect 2222 "$target"
    check "blocked" wait_for "$LOG" "Block new bad IP $src "
    check "the port is refused" eventually not attacker_connect 2222 "$target"
    check "another port answers" attacker_connect 5201 "$target"
    if [ $mode = iptables ]; then
      check "a rule of the port" chain_mentions "--dports 2222 -j REJECT"
    else
      set=ulvo4; [ "$src" = "$ATK_IP6" ] && set=ulvo6
      check "a set of the port" table_mentions "@${set}_p2222"
    fi
    check "the file keeps the port" grep -q "^$src;.*;true@[0-9]*:2222;" "$CFG/ipdb.csv"
    check "unban opens it" ctl unban "$src" >/dev/null
    check "the port answers again" eventually attacker_connect 2222 "$target"
  done
done
daemon_stop TERM

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
