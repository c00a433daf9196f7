#!/usr/bin/env bash
# The daemon split in two, in both firewall modes: the main process, which
# reads the logs, the honeypots' peers and the control socket, holds no
# capability; the firewall helper it forks holds the network ones only,
# makes every block and unblock, binds the honeypot ports below 1024 (at
# start and on a reload) and ends with the daemon, even one killed -9.
# Usage: privsep_test.sh path/to/ulvo
set -u
ULVO=$(realpath "${1:?usage: privsep_test.sh path/to/ulvo}")
ULVOCTL=$(dirname "$ULVO")/ulvoctl
. "$(dirname "$0")/../../scripts/lib/testbed.sh"
. "$(dirname "$0")/../lib/check.sh"
. "$(dirname "$0")/../lib/config.sh"

trap testbed_down EXIT
testbed_up
CFG=$WORK/cfg
LOG=$WORK/daemon.log
AUTH=$WORK/auth.log
SOCK=$WORK/run/ulvo.sock
mkdir -p "$CFG"
: >"$AUTH"
ctl() { "$ULVOCTL" -s "$SOCK" "$@"; }

status_field() {  # status_field PID FIELD: the value in /proc/PID/status
  awk -v f="$2:" '$1 == f { print $2 }' "/proc/$1/status" 2>/dev/null
}
helper_pid() { ps -o pid= --ppid "$DAEMON_PID" | tr -d ' ' | head -n 1; }
# CAP_NET_BIND_SERVICE (10), CAP_NET_ADMIN (12), CAP_NET_RAW (13)
HELPER_CAPS=0000000000003400
configure() {  # configure MODE [EXTRA-HONEYPOT-PORT]
  local extra=
  [ -z "${2:-}" ] || extra="<honeypotrule><name>low$2</name><bind>:$2</bind><enable>true</enable></honeypotrule>"
  make_config "$CFG/config.xml" --socket "$SOCK" --settings "<firewall><mode>$1</mode></firewall>" \
    "$(log_rule ssh 2 "<logpath>$AUTH</logpath>" "$SSH_FAILED")"
  # A honeypot below 1024: bound by the helper, served by the main process.
  sed -i "s|</config>|  <honeypot><honeypotrule><name>low</name><bind>:23</bind><enable>true</enable></honeypotrule>$extra</honeypot>\n</config>|" "$CFG/config.xml"
}
has_block() {  # has_block MODE IP
  if [ "$1" = nftables ]; then
    ip netns exec "$SRV" nft list set inet ulvo ulvo4 | grep -qw -- "$2"
  else
    server_iptables -S ULVO | grep -q -- "-s $2/32 "
  fi
}

for mode in iptables nftables; do
  echo "== $mode mode"
  daemon_stop TERM
  : >"$LOG"
  rm -f "$CFG/ipdb.csv"
  configure "$mode"
  daemon_start "$ULVO" "$CFG" "$LOG"
  check "$mode: started" wait_for "$LOG" 'Launch honeypot "low" bind to:23'
  check "$mode: helper started" wait_for "$LOG" "Firewall helper started as process"
  HELPER=$(helper_pid)
  check "$mode: the helper is the daemon's child" test -n "$HELPER"
  check "$mode: main process without capabilities" test "$(status_field "$DAEMON_PID" CapEff)" = 0000000000000000
  check "$mode: main process permits itself none" test "$(status_field "$DAEMON_PID" CapPrm)" = 0000000000000000
  check "$mode: main process bounded to none" test "$(status_field "$DAEMON_PID" CapBnd)" = 0000000000000000
  check "$mode: main process filtered" test "$(status_field "$DAEMON_PID" Seccomp)" = 2
  check "$mode: main process gains no privileges" test "$(status_field "$DAEMON_PID" NoNewPrivs)" = 1
  check "$mode: helper holds only the network capabilities" test "$(status_field "$HELPER" CapEff)" = "$HELPER_CAPS"
  check "$mode: helper filtered" test "$(status_field "$HELPER" Seccomp)" = 2
  # Only the helper talks to the firewall, and the user lookups of the drop
  # ran in a child of their own: neither library stays in the main process.
  check "$mode: main process maps no libnftables" not grep -q /libnftables "/proc/$DAEMON_PID/maps"
  check "$mode: main process maps no user-database module" not grep -q /libnss_ "/proc/$DAEMON_PID/maps"
  [ "$mode" = iptables ] || check "$mode: the helper maps libnftables" grep -q /libnftables "/proc/$HELPER/maps"
  # Every thread of the main process, not only the first.
  check "$mode: no thread of the main process holds a capability" \
    test -z "$(grep -h '^CapEff' /proc/"$DAEMON_PID"/task/*/status | grep -v 0000000000000000)"

  check "$mode: attacker reaches the low honeypot" attacker_connect 23
  check "$mode: attacker blocked" wait_for "$LOG" "Block new bad IP $ATK_IP"
  check "$mode: the helper's firewall holds the block" eventually has_block "$mode" "$ATK_IP"
  failed_logins 2 203.0.113.7
  check "$mode: log offender blocked" wait_for "$LOG" "Block new bad IP 203.0.113.7"
  check "$mode: its block in the firewall" eventually has_block "$mode" 203.0.113.7
  check "$mode: unban through the control socket" ctl unban 203.0.113.7
  check "$mode: the block is gone" eventually not has_block "$mode" 203.0.113.7

  configure "$mode" 24
  check "$mode: reload adds a honeypot below 1024" ctl reload
  check "$mode: it listens" wait_for "$LOG" 'Launch honeypot "low24" bind to:24'
  check "$mode: no honeypot failed" not grep -q "Failed start honeypot\|FATAL" "$LOG"
  ctl unban "$ATK_IP" >/dev/null
  check "$mode: the attacker reaches it" eventually attacker_connect 24
  check "$mode: nothing refused by the helper" not grep -q "Firewall helper refused" "$LOG"
done

echo "== as the user ulvo"
# A host with the package's user: an account database of this test's own,
# in a mount namespace of the daemon's, names it.
daemon_stop TERM
UID_ULVO=64991
cp /etc/passwd "$WORK/passwd" && cp /etc/group "$WORK/group"
echo "ulvo:x:$UID_ULVO:$UID_ULVO::/nonexistent:/usr/sbin/nologin" >>"$WORK/passwd"
echo "ulvo:x:$UID_ULVO:" >>"$WORK/group"
chmod 0755 "$WORK"
mkdir -p "$WORK/run"
chown "$UID_ULVO:$UID_ULVO" "$CFG" "$WORK/run"
rm -f "$CFG/ipdb.csv"
: >"$LOG"
configure iptables
ip netns exec "$SRV" unshare --mount sh -c '
  mount --bind "$1/passwd" /etc/passwd && mount --bind "$1/group" /etc/group &&
  mount -t tmpfs -o mode=0755 tmpfs /run && exec "$2" -c "$3" -v 5 -l "$4"' as-ulvo \
  "$WORK" "$ULVO" "$CFG" "$LOG" >"$WORK/daemon.out" 2>&1 &
DAEMON_PID=$!
check "ulvo: started" wait_for "$LOG" 'Launch honeypot "low" bind to:23'
check "ulvo: the main process runs as ulvo" wait_for "$LOG" "the daemon runs as user ulvo without capabilities"
check "ulvo: every uid is ulvo's" test "$(awk '$1 == "Uid:" { print $2 $3 $4 $5 }' /proc/$DAEMON_PID/status)" = "$UID_ULVO$UID_ULVO$UID_ULVO$UID_ULVO"
check "ulvo: with the logs' groups" sh -c "grep '^Groups:' /proc/$DAEMON_PID/status | grep -qw 4"
check "ulvo: the user was looked up outside the main process" not grep -q /libnss_ "/proc/$DAEMON_PID/maps"
check "ulvo: without capabilities" test "$(status_field "$DAEMON_PID" CapEff)" = 0000000000000000
check "ulvo: the helper stays root with the network capabilities" \
  test "$(awk '$1 == "Uid:" { print $2 }' /proc/"$(helper_pid)"/status):$(status_field "$(helper_pid)" CapEff)" = "0:$HELPER_CAPS"
check "ulvo: attacker blocked" attacker_connect 23
check "ulvo: block in the firewall" eventually has_block iptables "$ATK_IP"
check "ulvo: the database is ulvo's" eventually test "$(stat -c %u "$CFG/ipdb.csv" 2>/dev/null)" = "$UID_ULVO"
check "ulvo: control socket answers" ctl status

echo "== the helper ends with the daemon"
HELPER=$(helper_pid)
kill -KILL "$DAEMON_PID"
wait "$DAEMON_PID" 2>/dev/null
DAEMON_PID=
gone() { ! kill -0 "$HELPER" 2>/dev/null; }
check "helper gone after kill -9 of the daemon" eventually gone

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
