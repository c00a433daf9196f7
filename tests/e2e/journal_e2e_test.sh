#!/usr/bin/env bash
# The whole daemon with a journal rule: sshd's failed logins arrive as
# entries of a real journal file (written through systemd-journal-remote,
# no journald needed), and the attacker, one attempt at a time, ends up
# blocked in the real iptables of a private network namespace. The rule
# names a log file too, as the shipped OpenSSH rule does: it reads the
# journal while that has the unit's entries, and the file on a host whose
# journal has none.
# Usage: journal_e2e_test.sh path/to/ulvo
set -u
ULVO=$(realpath "${1:?usage: journal_e2e_test.sh path/to/ulvo}")
here=$(dirname "$0")
. "$here/../../scripts/lib/testbed.sh"
. "$here/../lib/journal.sh"

. "$(dirname "$0")/../lib/check.sh"
. "$(dirname "$0")/../lib/config.sh"
chain_has() { server_iptables -S ULVO | grep -qx -- "-A ULVO -s $1/32 -j REJECT --reject-with icmp-port-unreachable"; }
rejected_packets() {  # packets the attacker's REJECT rule has matched
  server_iptables -L ULVO -v -n -x | awk -v ip="$ATK_IP" '$8 == ip { print $1 }'
}
ssh_fail() {  # ssh_fail UNIT IP COUNT: failed logins as sshd writes them to the journal
  local i msgs=()
  for i in $(seq "$3"); do msgs+=("Failed password for root from $2 port $((50000 + i)) ssh2"); done
  journal_append "$JOURNAL/system.journal" "$1" "${msgs[@]}"
}

trap testbed_down EXIT
testbed_up

CFG=$WORK/cfg
LOG=$WORK/daemon.log
JOURNAL=$WORK/journal
mkdir -p "$CFG" "$JOURNAL"
AUTH=$WORK/auth.log
: >"$AUTH"
make_config "$CFG/config.xml" "$(log_rule ssh 3 '<journal>_SYSTEMD_UNIT=ssh.service</journal>' \
  "<journaldir>$JOURNAL</journaldir>" "<logpath>$AUTH</logpath>" \
  '<error>Failed password for \S+ from</error>' \
  '<ip> from (\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}) port \d+( ssh2)?$</ip>' '<findtime>60</findtime>')"
echo '^127\.' >"$CFG/trusted-ip.txt"
# In the journal before the start: never counted.
ssh_fail ssh.service 203.0.113.10 5 || { echo "FAILED: cannot write a journal file"; exit 1; }

echo "== start"
daemon_start "$ULVO" "$CFG" "$LOG"
check "the rule reads the journal, which has the unit's entries" \
  wait_for "$LOG" "Rule \"ssh\" reads the journal in $JOURNAL (_SYSTEMD_UNIT=ssh.service)"
check "daemon opens the journal" wait_for "$LOG" "Open logfile journal _SYSTEMD_UNIT=ssh.service in $JOURNAL"
check "INPUT jumps to ULVO" server_iptables -C INPUT -j ULVO

echo "== one attempt at a time"
sleep 1.5  # the first pass, from the tail, is over
for i in 1 2; do
  ssh_fail ssh.service "$ATK_IP" 1
  ssh_fail cron.service 203.0.113.50 2  # another unit: not read
  sleep 1.5                             # a pass of its own for each attempt
done
check "two attempts in a minute: not blocked" not chain_has "$ATK_IP"
ssh_fail ssh.service "$ATK_IP" 1
check "the third attempt within findtime blocks" wait_for "$LOG" "Block new bad IP $ATK_IP"
check "REJECT rule for the attacker" eventually chain_has "$ATK_IP"
check "attacker refused" not attacker_connect 22
check "the REJECT rule did the refusing" test "$(rejected_packets)" -ge 1
check "another unit's entries not counted" not chain_has 203.0.113.50
check "entries there before the start not counted" not grep -q "203.0.113.10" "$CFG/ipdb.csv"

echo "== rotation"
mv "$JOURNAL/system.journal" "$JOURNAL/system@0000000000000000000000000000000-0000000000000001-0000000000000001.journal"
ssh_fail ssh.service 203.0.113.30 3
check "entries of the new file counted" wait_for "$LOG" "Block new bad IP 203.0.113.30"
check "no fatal" not grep -q "FATAL|" "$LOG"
daemon_stop KILL

echo "== the same rule where the journal has none of the unit's entries: the file"
sed -i 's|_SYSTEMD_UNIT=ssh.service|_SYSTEMD_UNIT=sshd-file.service|' "$CFG/config.xml"
daemon_start "$ULVO" "$CFG" "$LOG"
check "the rule reads the file" wait_for "$LOG" \
  "Rule \"ssh\" reads $AUTH: the journal in $JOURNAL has no entries for _SYSTEMD_UNIT=sshd-file.service"
check "daemon opens the file" wait_for "$LOG" "Open logfile $AUTH"
sleep 1.5  # the first pass, which skips what is there, is over
for i in 1 2 3; do
  echo "Dec 15 16:00:0$i srv sshd[42]: Failed password for root from 203.0.113.40 port 5000$i ssh2" >>"$AUTH"
done
check "three failures in the file block" wait_for "$LOG" "Block new bad IP 203.0.113.40"
daemon_stop KILL

[ "$failed" -eq 0 ] || { echo "== daemon log"; cat "$LOG"; }
[ -n "${ULVO_SHOW_LOG:-}" ] && cat "$LOG"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
