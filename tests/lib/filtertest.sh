# Sourced by the filter tests (tests/e2e/filter_*_test.sh): a real service
# runs in the server namespace of scripts/lib/testbed.sh, with a
# configuration the test writes under $WORK and its log in $WORK; ulvo runs
# beside it with a rule that takes the shipped filter; real clients run in
# the attacker namespace, which has one more address, GOOD_IP, for the
# client that only logs in successfully.
#
#   filtertest_up                 the namespaces; fails when a program the
#                                 test needs is missing (need PROGRAM...)
#   ulvo_start FILTER LOGPATH...  the daemon, one rule a pair, timesmax
#                                 $TIMESMAX (3)
#   fails_then_blocked ADDR CMD   runs CMD (one failed login from ADDR)
#                                 TIMESMAX times and checks that ADDR is
#                                 spared until the last and blocked after it
#   spared ADDR                   ADDR has no rule and no record
#
# A test given "debian13" after the daemon runs its services from the
# Debian 13 root (tests/lib/debian13-root.sh) in place of the host's:
# service_start chroots there with /proc, /dev, /run and /tmp of its own
# and $WORK at its own path, and need looks in the root. Without the root
# (it cannot be built here) such a test skips (exit 77).
FILTERTEST_LIB=$(dirname "${BASH_SOURCE[0]}")
. "$FILTERTEST_LIB/../../scripts/lib/testbed.sh"
. "$FILTERTEST_LIB/check.sh"
. "$FILTERTEST_LIB/config.sh"
FILTERS_DIR=$(realpath "$FILTERTEST_LIB/../../filters")

GOOD_IP=198.51.100.3
GOOD_IP6=2001:db8::3
TIMESMAX=3
SERVICE_PIDS=()
ROOT=
RELEASE="Debian 12"
if [ "${2:-}" = debian13 ]; then
  if ! ROOT=$("$FILTERTEST_LIB/debian13-root.sh" path); then
    "$FILTERTEST_LIB/debian13-root.sh" build >&2 || true
    if ! ROOT=$("$FILTERTEST_LIB/debian13-root.sh" path); then
      echo "SKIPPED: the Debian 13 root cannot be built here (tests/lib/debian13-root.sh)"
      exit 77
    fi
  fi
  RELEASE="Debian 13"
fi
echo "== services of $RELEASE"

# in_root COMMAND...: runs COMMAND on the services' system (the host's or
# the Debian 13 root), outside any namespace.
in_root() {
  if [ -n "$ROOT" ]; then chroot "$ROOT" "$@"; else "$@"; fi
}

# need PROGRAM...: each is installed (scripts/install-deps test installs
# them); a missing one fails the test, it does not skip it.
need() {
  local p
  for p in "$@"; do
    # a client runs on the host, a service on its system
    if ! command -v "$p" >/dev/null 2>&1 && [ ! -x "$p" ] &&
      ! in_root sh -c 'command -v "$1" || [ -x "$1" ]' need "$p" >/dev/null 2>&1; then
      echo "FAILED: $p is not installed (scripts/install-deps test installs it)"
      exit 1
    fi
  done
}

filtertest_down() {
  set +e
  exec 2>/dev/null  # not the shell's word on each job it kills
  local pid
  for pid in "${SERVICE_PIDS[@]}"; do
    kill -KILL "$pid" 2>/dev/null
  done
  # What a service forked into the background (its pid file tells).
  [ -n "${SRV:-}" ] && ip netns pids "$SRV" 2>/dev/null | xargs -r kill -KILL 2>/dev/null
  [ -n "${ATK:-}" ] && ip netns pids "$ATK" 2>/dev/null | xargs -r kill -KILL 2>/dev/null
  testbed_down
}

filtertest_up() {
  trap filtertest_down EXIT
  testbed_up
  ip -n "$ATK" addr add "$GOOD_IP/24" dev "ua$$"
  ip -n "$ATK" addr add "$GOOD_IP6/64" dev "ua$$" nodad
  chmod 755 "$WORK"  # services read their files after dropping privileges
  users_setup
}

in_srv() { ip netns exec "$SRV" "$@"; }
# uid_of USER: USER's uid on the services' system.
uid_of() { awk -F: -v u="$1" '$1 == u { print $3 }' "$WORK/passwd"; }
in_atk() { ip netns exec "$ATK" "$@"; }

# A user alice (uid and gid 1500, home $WORK/home, password $ALICE_PASSWORD)
# in private copies of passwd, shadow and group, which the services see as
# /etc's: the host's users stay as they are.
ALICE_PASSWORD=right-password
users_setup() {
  mkdir -p "$WORK/home"
  chown 1500:1500 "$WORK/home"
  cp "$ROOT/etc/passwd" "$ROOT/etc/shadow" "$ROOT/etc/group" "$WORK/"
  echo "alice:x:1500:1500:Alice:$WORK/home:/bin/sh" >>"$WORK/passwd"
  echo "alice:$(openssl passwd -6 "$ALICE_PASSWORD"):19000:0:99999:7:::" >>"$WORK/shadow"
  echo "alice:x:1500:" >>"$WORK/group"
}

# syslog_start FILE: a syslog socket $WORK/devlog, which service_start
# puts at /dev/log, whose messages are appended to FILE as a syslog daemon
# writes them ("Dec 16 10:00:00 srv sshd[812]: text"), one process a
# message.
syslog_start() {
  cat >"$WORK/syslogline" <<'SH'
#!/bin/sh
printf '%s\n' "$(sed -E 's/^<[0-9]+>([A-Z][a-z]{2} [ 0-9]{2} [0-9:]{8}) /\1 srv /')"
SH
  chmod 755 "$WORK/syslogline"
  socat -u "UNIX-RECVFROM:$WORK/devlog,fork,mode=666" "EXEC:$WORK/syslogline" >>"$1" &
  SERVICE_PIDS+=($!)
  local deadline=$((SECONDS + 60))
  until [ -S "$WORK/devlog" ]; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.1
  done
}

# service_start COMMAND...: a service in the server namespace, with a /run
# of its own, the private users and, after syslog_start, the test's syslog
# socket (killed at the end); COMMAND should stay in the foreground.
service_start() {
  KEEP=1 service_run "$@" &
  SERVICE_PIDS+=($!)
}

# service_run COMMAND...: the same in the foreground (a service's set-up
# step that must see its files as the service does).
service_run() {
  if [ -n "$ROOT" ]; then
    root_service_run "$@"
    return
  fi
  in_srv unshare --mount sh -c 'w=$1; shift
    mount -t tmpfs -o mode=0755 tmpfs /run &&
    for f in passwd shadow group; do mount --bind "$w/$f" "/etc/$f" || exit 1; done &&
    if [ -S "$w/devlog" ]; then
      # a /dev of its own: the host has no /dev/log to mount over (a
      # directory per service: a test may start several)
      d=$(mktemp -d "$w/dev.XXXXXX") && mount -t tmpfs -o mode=0755 tmpfs "$d" || exit 1
      for n in null zero full random urandom tty; do
        touch "$d/$n" && mount --bind "/dev/$n" "$d/$n" || exit 1
      done
      mkdir "$d/pts" "$d/shm" && mount --bind /dev/pts "$d/pts" && ln -s pts/ptmx "$d/ptmx" &&
        touch "$d/log" && mount --bind "$w/devlog" "$d/log" && mount --move "$d" /dev || exit 1
    fi &&
    exec "$@"' service "$WORK" "$@"
}

# The same in the Debian 13 root: a mount and PID namespace of its own
# (its processes end with it), the root's /run, /tmp and /dev private, the
# test's directory at its own path; nothing is written into the cached root.
root_service_run() {
  KEEP=${KEEP:-} in_srv unshare --mount --pid --fork --kill-child sh -c 'w=$1; r=$2; shift 2
    mount -t proc proc "$r/proc" &&
    mount -t tmpfs -o mode=0755 tmpfs "$r/run" &&
    mount -t tmpfs -o mode=1777 tmpfs "$r/tmp" &&
    mkdir -p "$r$w" && mount --bind "$w" "$r$w" &&
    for f in passwd shadow group; do mount --bind "$w/$f" "$r/etc/$f" || exit 1; done &&
    mount --bind /etc/hosts "$r/etc/hosts" &&
    mount -t tmpfs -o mode=0755 tmpfs "$r/dev" &&
    for n in null zero full random urandom tty; do
      touch "$r/dev/$n" && mount --bind "/dev/$n" "$r/dev/$n" || exit 1
    done &&
    mkdir "$r/dev/pts" "$r/dev/shm" && mount --bind /dev/pts "$r/dev/pts" &&
    ln -s pts/ptmx "$r/dev/ptmx" &&
    if [ -S "$w/devlog" ]; then touch "$r/dev/log" && mount --bind "$w/devlog" "$r/dev/log"; fi &&
    if [ -z "$KEEP" ]; then exec chroot "$r" "$@"; fi
    # A service that forks into the background ends with the namespace:
    # its first process stays.
    chroot "$r" "$@" && while :; do sleep 3600; done' service "$WORK" "$ROOT" "$@"
}

# wait_port PORT: the server namespace listens on TCP PORT (60 s at most).
wait_port() {
  local deadline=$((SECONDS + 60))
  until in_srv ss -Hltn "sport = :$1" | grep -q LISTEN; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.2
  done
}

# sshd_start [sshd_config LINE]...: OpenSSH's sshd on port 22 of the server
# namespace, logging through the test's syslog socket to $AUTHLOG, with
# passwords through PAM and the lines given; fails when it does not listen.
sshd_start() {
  AUTHLOG=$WORK/auth.log
  : >"$AUTHLOG"
  ssh-keygen -q -t ed25519 -N '' -f "$WORK/hostkey"
  printf '%s\n' "Port 22" "HostKey $WORK/hostkey" "PidFile none" "UsePAM yes" \
    "PasswordAuthentication yes" "$@" >"$WORK/sshd_config"
  syslog_start "$AUTHLOG"
  service_start sh -c "mkdir -p /run/sshd && exec /usr/sbin/sshd -D -f $WORK/sshd_config"
  wait_port 22
}

# ulvo_start FILTER LOGPATH [FILTER LOGPATH]...: the daemon with one rule
# a pair taking FILTER, the filter directory of the tree found beside its
# configuration.
ulvo_start() {
  local rules="" f
  CFG=$WORK/cfg
  DLOG=$WORK/daemon.log
  mkdir -p "$CFG"
  ln -sfn "$FILTERS_DIR" "$CFG/filters"
  for ((f = 1; f < $#; f += 2)); do
    rules+="<logfilerule><filter>${!f}</filter><logpath>$(eval echo "\${$((f + 1))}")</logpath>"
    rules+="<timesmax>$TIMESMAX</timesmax><interval>1</interval><findtime>600</findtime>"
    rules+="<enable>true</enable></logfilerule>"$'\n'
  done
  make_config "$CFG/config.xml" --socket "$WORK/run/ulvo.sock" "$rules"
  echo '^127\.' >"$CFG/trusted-ip.txt"
  daemon_start "$ULVO" "$CFG" "$DLOG"
  for ((f = 2; f <= $#; f += 2)); do
    check "ulvo reads ${!f}" wait_for "$DLOG" "Open logfile ${!f}" 60
  done
  sleep 1.5  # the pass that skips what the logs held before is over
}

# in_chain ADDR: ADDR has a REJECT rule in ULVO of its family.
in_chain() {
  case $1 in
    *:*) server_ip6tables -S ULVO 2>/dev/null | grep -q -- "-A ULVO -s $1/128 -j REJECT" ;;
    *) server_iptables -S ULVO 2>/dev/null | grep -q -- "-A ULVO -s $1/32 -j REJECT" ;;
  esac
}

fails_then_blocked() {
  local addr=$1 i
  shift
  for ((i = 1; i < TIMESMAX; i++)); do
    "$@"
  done
  sleep 3  # three passes of the monitor: a line counted twice would block now
  check "$addr spared after $((TIMESMAX - 1)) failures" not grep -q "Block new bad IP $addr " "$DLOG"
  "$@"
  check "$addr blocked after $TIMESMAX failures" wait_for "$DLOG" "Block new bad IP $addr " 60
  check "$addr has its REJECT rule" eventually in_chain "$addr"
}

spared() {
  check "$1 never blocked" eval '[ -s "$DLOG" ] && ! grep -q "IP $1 " "$DLOG"'
  check "$1 has no rule" not in_chain "$1"
}
