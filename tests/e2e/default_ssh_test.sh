#!/usr/bin/env bash
# The package's configuration as installed (dist/etc, its openssh rule as
# shipped: the journal's _SYSTEMD_UNIT=ssh.service, else /var/log/auth.log)
# against a real sshd on the two kinds of host it must protect:
#   A  sshd logs through a real rsyslogd to /var/log/auth.log; the journal
#      has none of its entries: the rule reads the file;
#   B  sshd's lines are entries of the journal, with no auth.log: the rule
#      reads the journal.
# Each time a client in the attacker namespace fails five logins and the
# fifth blocks it. The rule's paths are the shipped ones: the daemon and the
# services run in private mount namespaces whose /var/log and /run are the
# test's; a drop-in points only the database and the control socket at the
# test's directory.
# Usage: default_ssh_test.sh path/to/ulvo
set -u
ULVO=$(realpath "${1:?usage: default_ssh_test.sh path/to/ulvo}")
here=$(dirname "$0")
. "$here/../lib/filtertest.sh"
. "$here/../lib/journal.sh"
DIST=$(realpath "$here/../../dist/etc")
need /usr/sbin/sshd ssh sshpass ssh-keygen /usr/sbin/rsyslogd journalctl
journal_remote >/dev/null || exit 1
MACHINE_ID=$(cat /etc/machine-id)

filtertest_up
trap 'exit 1' INT TERM  # the clean-up runs when the test is stopped too
ssh-keygen -q -t ed25519 -N '' -f "$WORK/hostkey"
printf '%s\n' "Port 22" "HostKey $WORK/hostkey" "PidFile none" "UsePAM yes" \
  "PasswordAuthentication yes" >"$WORK/sshd_config"

# with_varlog DIR COMMAND...: COMMAND in the server namespace, with a /run
# of its own and DIR as /var/log.
with_varlog() {
  local dir=$1
  shift
  in_srv unshare --mount sh -c 'mount -t tmpfs -o mode=0755 tmpfs /run &&
    mount --bind "$1" /var/log && shift && exec "$@"' with-varlog "$dir" "$@"
}

# host_up CASE: the case's directory, the installed configuration in it.
host_up() {
  HOST=$WORK/$1
  CFG=$HOST/cfg
  DLOG=$HOST/daemon.log
  mkdir -p "$HOST/log" "$CFG"
  cp -r "$DIST/." "$CFG/"
  ln -sfn "$FILTERS_DIR" "$CFG/filters"
  cat >"$CFG/conf.d/50-test.xml" <<XML
<config><settings><database><path>$HOST/ipdb.csv</path></database>
<control><socket>$HOST/ulvo.sock</socket></control></settings></config>
XML
  rm -f "$WORK/devlog"
}

# sshd_up: sshd on port 22, logging through the socket $WORK/devlog as its
# /dev/log.
sshd_up() {
  service_start sh -c "mkdir -p /run/sshd && exec /usr/sbin/sshd -D -f $WORK/sshd_config"
  check "sshd listens" wait_port 22
}

ulvo_up() {
  with_varlog "$HOST/log" "$ULVO" -c "$CFG" -v 5 -l "$DLOG" >"$HOST/daemon.out" 2>&1 &
  DAEMON_PID=$!
}

# counted ADDR N [exactly]: the daemon has taken N failed logins of ADDR
# (at least N; N and no more with exactly).
counted() {
  local n
  n=$(grep -cF "Detect bad ip $1. " "$DLOG")
  if [ -n "${3:-}" ]; then [ "$n" -eq "$2" ]; else [ "$n" -ge "$2" ]; fi
}

# five_fail_fifth_blocks ADDR: five wrong passwords from ADDR, one a
# connection; each counted once, the fifth blocks.
five_fail_fifth_blocks() {
  local addr=$1 i
  ip -n "$ATK" addr add "$addr/24" dev "ua$$"
  for i in 1 2 3 4 5; do
    in_atk timeout 30 sshpass -p wrong-password ssh -b "$addr" -o StrictHostKeyChecking=no \
      -o UserKnownHostsFile=/dev/null -o PreferredAuthentications=password \
      -o NumberOfPasswordPrompts=1 -o ConnectTimeout=10 -o LogLevel=ERROR \
      "alice@$SRV_IP" true </dev/null 2>/dev/null
    check "failure $i counted" eventually counted "$addr" "$i"
    [ "$i" = 4 ] && check "$addr spared after four failures" not in_chain "$addr"
  done
  check "$addr blocked at the fifth failure" wait_for "$DLOG" "Block new bad IP $addr " 60
  check "$addr has its REJECT rule in ULVO" eventually in_chain "$addr"
  check "no failure counted twice" counted "$addr" 5 exactly
}

# host_down: ends what the case started: all that runs in the server
# namespace (the daemon, sshd and its sessions, rsyslogd), and the test's
# journal writer.
host_down() {
  local pid
  in_srv true  # the namespace is there: "ip netns pids" of none is all
  {
    ip netns pids "$SRV" | xargs -r kill -KILL
    for pid in "${SERVICE_PIDS[@]}" "$DAEMON_PID"; do
      kill -KILL "$pid"
      wait "$pid"
    done
  } 2>/dev/null  # not the shell's word on each job it kills
  SERVICE_PIDS=()
  DAEMON_PID=
  check "the case's processes are gone" eventually test -z "$(ip netns pids "$SRV")"
  [ "$failed" -eq 0 ] || { echo "== daemon log"; cat "$DLOG"; }
}

echo "== A: sshd through rsyslog to /var/log/auth.log"
host_up a
# Debian's rsyslog.conf, its auth line only; its socket is sshd's /dev/log.
cat >"$HOST/rsyslog.conf" <<CONF
module(load="imuxsock" SysSock.Name="$WORK/devlog")
\$FileOwner root
\$FileGroup adm
\$FileCreateMode 0640
\$Umask 0022
auth,authpriv.*			/var/log/auth.log
CONF
with_varlog "$HOST/log" /usr/sbin/rsyslogd -n -f "$HOST/rsyslog.conf" -i "$HOST/rsyslogd.pid" \
  >"$HOST/rsyslogd.out" 2>&1 &
SERVICE_PIDS+=($!)
check "rsyslogd has its socket" eventually test -S "$WORK/devlog"
sshd_up
check "sshd's lines reach /var/log/auth.log" wait_for "$HOST/log/auth.log" "Server listening on" 60
ulvo_up
check "the rule reads the file" wait_for "$DLOG" \
  'Rule "openssh" reads /var/log/auth.log: the journal has no entries for _SYSTEMD_UNIT=ssh.service' 60
check "ulvo opens /var/log/auth.log" wait_for "$DLOG" "Open logfile /var/log/auth.log" 60
five_fail_fifth_blocks 198.51.100.11
check "rsyslog wrote the failures" grep -q "Failed password for alice from 198.51.100.11" "$HOST/log/auth.log"
host_down

echo "== B: sshd's lines in the journal, no /var/log/auth.log"
host_up b
JDIR=$HOST/log/journal/$MACHINE_ID
mkdir -p "$JDIR"
# No journald here: it names an entry's unit after the sender's cgroup
# (system.slice/ssh.service), which only systemd gives sshd. The test's
# syslog socket takes sshd's lines and systemd-journal-remote writes each as
# an entry of ssh.service into the system journal's file (one writer at a
# time), where journald would.
cat >"$HOST/tojournal" <<SH
#!/usr/bin/env bash
. "$(realpath "$here/../lib/journal.sh")"
msg=\$(sed -E 's/^<[0-9]+>[A-Z][a-z]{2} [ 0-9]{2} [0-9:]{8} [^:]*: //')
exec 9>>"$HOST/tojournal.lock"
flock 9
journal_append "$JDIR/system.journal" ssh.service "\$msg"
SH
chmod 755 "$HOST/tojournal"
socat -u "UNIX-RECVFROM:$WORK/devlog,fork,mode=666" "EXEC:$HOST/tojournal" &
SERVICE_PIDS+=($!)
check "the journal's socket is there" eventually test -S "$WORK/devlog"
sshd_up
check "sshd's lines reach the journal" eventually eval \
  'journalctl -D "$JDIR" -q _SYSTEMD_UNIT=ssh.service 2>/dev/null | grep -q "Server listening"'
ulvo_up
check "the rule reads the journal" eventually grep -qE \
  'Rule "openssh" reads the journal \(_SYSTEMD_UNIT=ssh\.service\)$' "$DLOG"
check "ulvo opens the journal" wait_for "$DLOG" "Open logfile journal _SYSTEMD_UNIT=ssh.service" 60
five_fail_fifth_blocks 198.51.100.12
check "no /var/log/auth.log on this host" test ! -e "$HOST/log/auth.log"
host_down

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
