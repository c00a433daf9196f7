#!/usr/bin/env bash
# Installing ulvo and running it as a service would run it:
#   unit     systemd-analyze verify, and a security exposure of at most 2.5
#   man      the man page renders without a single groff warning
#   install  make install into a DESTDIR: layout, modes, no overwriting of
#            the administrator's files, make uninstall
#   service  the installed daemon under the unit's restrictions, reproduced
#            without systemd: capabilities, groups and no-new-privs from the
#            unit (setpriv), its read-only file system in a mount namespace
#            of its own, and its system-call, address-family and memory
#            rules checked against a trace; it must block real offenders
#   build-depends  every library CMake requires is in debian/control's
#            Build-Depends, so the package builds in a clean build root
#   deb      make deb: lintian without errors, files, modes, conffiles and
#            dependencies of the package, unpacked into a throwaway root;
#            dpkg on a scratch root (--root): an upgrade from the previous
#            package moves the database and keeps every record, a purge
#            leaves no firewall object in either family or mode and no
#            /var/lib/ulvo
# Runs inside a private network namespace (tests/netns-run), so iptables
# here is never the host's. The package build is the same whatever the
# daemon was built with, so sanitizer builds skip it (as does
# ULVO_SKIP_DEB=1, for a quick run by hand).
# Usage: install_test.sh path/to/ulvo [sanitizers]
set -u
ULVO_BUILT=$(realpath "${1:?usage: install_test.sh path/to/ulvo [sanitizers]}")
SANITIZE=${2:-}
SRC=$(realpath "$(dirname "$0")/../..")
VERSION=$(cat "$SRC/VERSION")

# Under /tmp, which the service's private /tmp hides: the sandbox below
# carries it over explicitly, as it would any path the unit must see.
WORK=$(mktemp -d /tmp/ulvo-install-XXXXXX)
DAEMON_PID=
TRACER_PID=
cleanup() {
  stop_daemon
  rm -rf "$WORK" "$WORK.hidden"
}
trap cleanup EXIT

. "$(dirname "$0")/../lib/check.sh"
. "$(dirname "$0")/../../scripts/lib/testbed.sh"  # wait_for
mode_is() { [ "$(stat -c '%a' "$2")" = "$1" ]; }
same_file() { cmp -s "$1" "$2"; }
# The values of a unit setting, every line of it joined: unit_values FILE KEY
unit_values() { sed -n "s/^$2=//p" "$1" | tr '\n' ' '; }

# ---------------------------------------------------------------------------
echo "== man page"
man_warnings() { groff -man -Tutf8 -ww -z "$1" 2>&1; man --warnings -l "$1" 2>&1 >/dev/null; }
for page in "$SRC"/man/*.8; do
  check "$(basename "$page") renders without warnings" test -z "$(man_warnings "$page")"
done
# Every element the shipped configurations use is documented.
for element in $(grep -ho '<[a-zA-Z]*>' "$SRC/dist/etc/config.xml" "$SRC/examples/config.xml" | sort -u | tr -d '<>'); do
  [ "$element" = config ] && continue
  check "man page documents <$element>" grep -Eq "(/$element\b|\b$element/)" "$SRC/man/ulvo.8"
done

# ---------------------------------------------------------------------------
echo "== make install"
# The programs as they were built for this test run, wherever that was.
BUILD_DIR=$(dirname "$ULVO_BUILT")
install_into() {  # install_into DESTDIR [make variables...]
  local dest=$1
  shift
  make -s -C "$SRC" install-files BUILD_DIR="$BUILD_DIR" DESTDIR="$dest" "$@" >"$WORK/make.out" 2>&1
}
D=$WORK/dest
check "make install succeeds" install_into "$D"
check "daemon in /usr/local/sbin, mode 0755" mode_is 755 "$D/usr/local/sbin/ulvo"
check "unit in /usr/local/lib/systemd/system" mode_is 644 "$D/usr/local/lib/systemd/system/ulvo.service"
check "unit starts the installed daemon" grep -qx 'ExecStart=/usr/local/sbin/ulvo -c /etc/ulvo' "$D/usr/local/lib/systemd/system/ulvo.service"
check "man page in /usr/local/share/man/man8" mode_is 644 "$D/usr/local/share/man/man8/ulvo.8"
check "man page carries the version" grep -q "^\.TH ULVO 8 .*\"ulvo $VERSION\"" "$D/usr/local/share/man/man8/ulvo.8"
check "tmpfiles entry installed" mode_is 644 "$D/usr/local/lib/tmpfiles.d/ulvo.conf"
check "Grafana dashboard in /usr/local/share/ulvo" mode_is 644 "$D/usr/local/share/ulvo/grafana-dashboard.json"
for f in "$SRC"/filters/*.xml; do
  installed=$D/usr/local/share/ulvo/filters/$(basename "$f")
  check "filter $(basename "$f") in /usr/local/share/ulvo/filters" same_file "$f" "$installed"
  check "filter $(basename "$f") mode 0644" mode_is 644 "$installed"
done
for f in config.xml trusted-ip.txt trusted-dns.txt; do
  check "default /etc/ulvo/$f, mode 0644" mode_is 644 "$D/etc/ulvo/$f"
done
check "no database installed" test ! -e "$D/etc/ulvo/ipdb.csv"
check "/etc/ulvo/conf.d holds only its README, mode 0644" \
  test "$(ls -A "$D/etc/ulvo/conf.d")" = README -a "$(stat -c %a "$D/etc/ulvo/conf.d/README")" = 644
DROPIN=usr/local/lib/systemd/system/ulvo.service.d/database-in-etc.conf
check "the shipped config.xml needs no drop-in" test ! -e "$D/$DROPIN"
check "help banner names the version" sh -c "'$D/usr/local/sbin/ulvo' -h 2>/dev/null | grep -qx 'ulvo version $VERSION'"

# The administrator's files survive a second install; a missing one returns.
echo '<config><honeypot/></config>' >"$D/etc/ulvo/config.xml"
echo '^10\.1\.' >"$D/etc/ulvo/trusted-ip.txt"
echo '10.1.2.3;x' >"$D/etc/ulvo/ipdb.csv"
cp "$D/etc/ulvo/config.xml" "$WORK/config.mine"
echo '<config/>' >"$D/etc/ulvo/conf.d/10-local.xml"
cp "$D/etc/ulvo/trusted-ip.txt" "$WORK/trusted-ip.mine"
rm "$D/etc/ulvo/trusted-dns.txt"
check "second make install succeeds" install_into "$D"
check "config.xml kept" same_file "$WORK/config.mine" "$D/etc/ulvo/config.xml"
check "a drop-in kept" test -f "$D/etc/ulvo/conf.d/10-local.xml"
check "trusted-ip.txt kept" same_file "$WORK/trusted-ip.mine" "$D/etc/ulvo/trusted-ip.txt"
check "ipdb.csv kept" grep -qx '10.1.2.3;x' "$D/etc/ulvo/ipdb.csv"
check "missing trusted-dns.txt laid down again" same_file "$SRC/dist/etc/trusted-dns.txt" "$D/etc/ulvo/trusted-dns.txt"
# An old config.xml names no database: it stays in /etc/ulvo, writable.
check "an old config.xml gets the drop-in keeping /etc/ulvo writable" grep -qx 'ReadWritePaths=/etc/ulvo' "$D/$DROPIN"
cp "$SRC/dist/etc/config.xml" "$D/etc/ulvo/config.xml"
check "third make install succeeds" install_into "$D"
check "a config.xml naming the database loses the drop-in" test ! -e "$D/$DROPIN"
cp "$WORK/config.mine" "$D/etc/ulvo/config.xml"
install_into "$D"

check "make uninstall succeeds" make -s -C "$SRC" uninstall DESTDIR="$D" >/dev/null
check "uninstall leaves no file outside /etc/ulvo" test -z "$(find "$D" -path "$D/etc" -prune -o -type f -print)"
check "uninstall keeps configuration and database" test -f "$D/etc/ulvo/config.xml" -a -f "$D/etc/ulvo/ipdb.csv"

# ---------------------------------------------------------------------------
echo "== unit"
# The tree the service test runs from: PREFIX=/usr as the package has it.
ROOT=$WORK/root
check "make install PREFIX=/usr succeeds" install_into "$ROOT" PREFIX=/usr
UNIT=$ROOT/usr/lib/systemd/system/ulvo.service
check "unit starts /usr/sbin/ulvo -c /etc/ulvo" grep -qx 'ExecStart=/usr/sbin/ulvo -c /etc/ulvo' "$UNIT"
check "unit reloads through /usr/sbin/ulvoctl reload" grep -qx 'ExecReload=/usr/sbin/ulvoctl reload' "$UNIT"
# verify wants the ExecStart and ExecReload programs and the man page where
# it looks for them.
mkdir -p "$WORK/verify"
sed "s|^\(Exec[A-Za-z]*\)=/usr/sbin/|\1=$ROOT/usr/sbin/|" "$UNIT" >"$WORK/verify/ulvo.service"
verify() {  # passes, and without a single complaint
  local out
  out=$(env MANPATH="$ROOT/usr/share/man:" systemd-analyze verify "$1" 2>&1) || { echo "$out"; return 1; }
  [ -z "$out" ] || { echo "$out"; return 1; }
}
check "systemd-analyze verify passes" verify "$WORK/verify/ulvo.service"
systemd-analyze security --offline=true "$WORK/verify/ulvo.service" >"$WORK/security.out" 2>&1
echo "   $(grep 'Overall exposure' "$WORK/security.out")"
check "security exposure at most 2.5" \
  systemd-analyze security --offline=true --threshold=25 "$WORK/verify/ulvo.service" >/dev/null 2>&1

# ---------------------------------------------------------------------------
echo "== service"
# The unit's own restrictions, read from the installed unit.
caps=$(unit_values "$UNIT" CapabilityBoundingSet)
ambient=$(unit_values "$UNIT" AmbientCapabilities)
groups=$(unit_values "$UNIT" SupplementaryGroups | tr -s ' ' ',' | sed 's/,$//')
# User=: the package makes the user; this host need not have it, so a uid
# no account holds stands in for it (systemd would own the state and
# runtime directories to it, as done here).
check "unit runs as the user ulvo" grep -qx 'User=ulvo' "$UNIT"
svc_uid=$(id -u ulvo 2>/dev/null || echo 64990)
chmod 0755 "$WORK"  # the service user reaches its files below
families=$(unit_values "$UNIT" RestrictAddressFamilies)
setpriv_caps() {  # "CAP_A CAP_B" -> "-all,+a,+b"
  local out=-all c
  for c in $1; do out+=",+$(echo "${c#CAP_}" | tr 'A-Z' 'a-z')"; done
  echo "$out"
}
check "unit writes its state directory /var/lib/ulvo" grep -qx 'StateDirectory=ulvo' "$UNIT"
check "unit keeps /etc/ulvo read-only" not grep -q '^ReadWritePaths=.*/etc/ulvo' "$UNIT"
check "unit has ProtectSystem=strict" grep -qx 'ProtectSystem=strict' "$UNIT"
check "unit has its runtime directory /run/ulvo" grep -qx 'RuntimeDirectory=ulvo' "$UNIT"

CFG=$ROOT/etc/ulvo
STATE=$ROOT/var/lib/ulvo  # StateDirectory=ulvo, made as systemd makes it
mkdir -p "$STATE" && chmod 0750 "$STATE" && chown "$svc_uid:$svc_uid" "$STATE"
LOGDIR=$WORK/log
AUTH=$LOGDIR/auth.log
DLOG=$WORK/daemon.out  # standard output, as the journal gets it

# sandbox COMMAND...: in a new mount namespace (unshare -m), the unit's
# view of the file system, then the command with the unit's credentials.
#   PrivateDevices   a /dev of its own with the harmless nodes only
#   PrivateTmp       empty /tmp and /var/tmp; WORK is carried over
#   ProtectHome      empty, inaccessible /home, /root and /run/user
#   RuntimeDirectory /run/ulvo, mode 0750, writable
#   ProtectSystem=strict, ProtectKernelTunables, ProtectControlGroups:
#                    every mount read-only but the writable paths below
#   StateDirectory   the state directory, writable (/run/xtables.lock, for
#                    iptables-legacy only, is left out: iptables here is nft)
sandbox() {
  set -e
  # Descriptors keep the host's /tmp entry and /run reachable once they
  # are covered; mount must not turn /proc/self/fd paths back into names.
  exec 9<"$WORK" 8</run
  mount -t tmpfs -o mode=0755,nosuid,noexec tmpfs /dev
  mknod -m 0666 /dev/null c 1 3
  mknod -m 0666 /dev/zero c 1 5
  mknod -m 0666 /dev/full c 1 7
  mknod -m 0666 /dev/random c 1 8
  mknod -m 0666 /dev/urandom c 1 9
  ln -s /proc/self/fd /dev/fd
  mkdir /dev/shm
  mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs /dev/shm
  mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs /tmp
  mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs /var/tmp
  # /run: the host's entries on a fresh tmpfs, plus /run/ulvo.
  mount -t tmpfs -o mode=0755,nosuid,nodev tmpfs /run
  local e name
  for e in /proc/self/fd/8/* /proc/self/fd/8/.[!.]*; do
    [ -e "$e" ] || [ -L "$e" ] || continue
    name=/run/${e##*/}
    [ "$name" = /run/ulvo ] && continue  # the unit's own, made afresh below
    # mount(8) itself may have made /run/mount by now.
    if [ -L "$e" ]; then cp -P "$e" "$name"
    elif [ -d "$e" ]; then mkdir -p "$name" && mount --no-canonicalize --rbind "$e" "$name"
    else touch "$name" && mount --no-canonicalize --bind "$e" "$name"
    fi
  done
  mkdir -p /run/ulvo
  mount -t tmpfs -o "mode=0750,nosuid,nodev,uid=$svc_uid,gid=$svc_uid" tmpfs /run/ulvo
  local home
  for home in /home /root /run/user; do
    [ -d "$home" ] && mount -t tmpfs -o mode=0000,ro tmpfs "$home"
  done
  mkdir -p "$WORK"
  mount --no-canonicalize --bind /proc/self/fd/9 "$WORK"
  exec 8<&- 9<&-
  mount --bind "$STATE" "$STATE"
  mount --bind /proc/sys /proc/sys
  local writable=" /dev /dev/shm /tmp /var/tmp /run/ulvo $STATE /proc "
  local mp
  for mp in $(awk '{ print $5 }' /proc/self/mountinfo); do
    mp=$(printf '%b' "$mp")  # mountinfo writes blanks as \040
    case "$writable" in *" $mp "*) continue ;; esac
    mount -o remount,bind,ro "$mp" 2>/dev/null || true
  done
  umask 0077
  exec setpriv --no-new-privs --reuid "$svc_uid" --regid "$svc_uid" --groups "$groups" \
    --bounding-set "$(setpriv_caps "$caps")" \
    --inh-caps "$(setpriv_caps "$ambient")" --ambient-caps "$(setpriv_caps "$ambient")" \
    -- "$@"
}
export -f sandbox setpriv_caps
export WORK CFG STATE groups caps ambient svc_uid

# The daemon as the unit starts it, its paths moved into the installed tree.
read -r -a EXEC <<<"$(sed -n 's/^ExecStart=//p' "$UNIT" | sed "s|/usr/sbin/ulvo|$ROOT/usr/sbin/ulvo|; s|/etc/ulvo|$CFG|")"
check "ExecStart runs the installed daemon on the installed /etc/ulvo" test "${EXEC[*]}" = "$ROOT/usr/sbin/ulvo -c $CFG"
# Traced, in a build without sanitizers, for the checks of the
# system calls it and iptables make (sanitizer runtimes make calls of
# their own, and a service never runs such a build).
TRACE=$WORK/trace
start_daemon() {
  if [ -z "$SANITIZE" ]; then
    # strace writes through a descriptor opened here: the sandbox's own
    # file system is read-only, and as the service's user it may not open
    # /proc/self/fd, so a pipe's cat writes it.
    unshare --mount --propagation private bash -c 'sandbox "$@"' sandbox \
      strace -f -qq -o '|cat >&7' "${EXEC[@]}" >"$DLOG" 2>&1 7>"$TRACE.$1" &
    TRACER_PID=$!
    # The daemon's process: the one whose start the trace shows first.
    local deadline=$((SECONDS + 30))
    DAEMON_PID=
    while [ -z "$DAEMON_PID" ] && [ $SECONDS -lt $deadline ]; do
      sleep 0.1
      DAEMON_PID=$(awk -v exe="${EXEC[0]}" 'index($0, "execve(\"" exe "\"") && / = 0$/ { print $1; exit }' "$TRACE.$1")
    done
  else
    unshare --mount --propagation private bash -c 'sandbox "$@"' sandbox "${EXEC[@]}" >"$DLOG" 2>&1 &
    DAEMON_PID=$!
  fi
}
alive() {  # running, not a zombie
  local st
  st=$(ps -o stat= -p "$1" 2>/dev/null) && [ "${st#Z}" = "$st" ]
}
stop_daemon() {  # SIGTERM, as systemctl stop sends it
  local p
  [ -n "$DAEMON_PID" ] && kill -TERM "$DAEMON_PID" 2>/dev/null
  for p in $TRACER_PID $DAEMON_PID; do
    # The daemon may be the tracer's child, not ours: wait by polling.
    for _ in $(seq 50); do alive "$p" || break; sleep 0.1; done
    kill -KILL "$p" 2>/dev/null
    wait "$p" 2>/dev/null
  done
  DAEMON_PID=
  TRACER_PID=
  return 0
}
connect_from() {  # connect_from ADDRESS PORT: a TCP connection that was accepted
  timeout 5 bash -c "exec 3<>/dev/tcp/$1/$2" 2>/dev/null
}
chain_has() { iptables -S ULVO | grep -qx -- "-A ULVO -s $1/32 -j REJECT --reject-with icmp-port-unreachable"; }

# The daemon built for the tests looks for its installed filters under its
# build's prefix; the tree installed here is found as /etc/ulvo/filters.
ln -s "$ROOT/usr/share/ulvo/filters" "$CFG/filters"
# The shipped database path, moved into the installed tree.
sed -i "s|<path>/var/lib/ulvo/ipdb.csv</path>|<path>$STATE/ipdb.csv</path>|" "$CFG/config.xml"
# The default configuration on its own: the OpenSSH rule, which names the
# journal and /var/log/auth.log; on a host with neither ssh.service entries
# nor that file it waits in the journal, and says so.
rm -f "$CFG/ipdb.csv"
start_daemon default
check "default configuration starts" wait_for "$DLOG" "Docker support disabled"
check "default configuration watches sshd in the journal" \
  wait_for "$DLOG" 'Launch logmonitor for "openssh"'
check "default configuration says which source the OpenSSH rule reads" \
  wait_for "$DLOG" 'Rule "openssh" reads '
if [ ! -f /var/log/auth.log ]; then
  check "default configuration: the journal rule waits" wait_for "$DLOG" "logfile journal _SYSTEMD_UNIT=ssh.service"
fi
sleep 0.5
check "default configuration: no fatal error" not grep -q 'FATAL|' "$DLOG"
check "default configuration: daemon still running" alive "$DAEMON_PID"
check "chain ULVO created" sh -c "iptables -S ULVO >/dev/null"
check "INPUT jumps to ULVO" iptables -C INPUT -j ULVO
check "database created in the state directory, mode 0600" mode_is 600 "$STATE/ipdb.csv"
check "nothing written into the configuration directory" test ! -e "$CFG/ipdb.csv"
stop_daemon
check "rules stay after SIGTERM" iptables -C INPUT -j ULVO

# The shipped rules, enabled: the honeypot as it is, the OpenSSH rule on a
# log file that only group adm may read, as on Debian, alone in place of
# the journal and /var/log/auth.log; and the metrics listener, scraped under the unit's restrictions.
mkdir -p "$LOGDIR"
: >"$AUTH"
chown nobody:adm "$AUTH"
chmod 0640 "$AUTH"
sed -i -e '/<honeypotrule>/,/<\/honeypotrule>/ s|<enable>false</enable>|<enable>true</enable>|' \
  -e 's|<listen></listen>|<listen>127.0.0.1:9617</listen>|' \
  -e "/<filter>openssh<\/filter>/,/<\/logfilerule>/ { s|<journal>.*</journal>|<logpath>$AUTH</logpath>|; \\|<logpath>/var/log/auth.log</logpath>|d; s|<interval>.*</interval>|<interval>1</interval>| }" \
  "$CFG/config.xml"
OFFENDER=198.51.100.7
ip addr add "$OFFENDER/32" dev lo  # connections to it come from it
start_daemon rules
check "honeypot listens" wait_for "$DLOG" 'Launch honeypot "Telnet honeypot" bind to:2323'
check "log file opened through group adm" wait_for "$DLOG" "Open logfile $AUTH"
check "loopback reaches the honeypot" connect_from 127.0.0.1 2323
check "loopback is never blocked" wait_for "$DLOG" 'Blocker drop loopback ip "127.0.0.1"'
check "offender reaches the honeypot" connect_from "$OFFENDER" 2323
check "offender blocked" wait_for "$DLOG" "Block new bad IP $OFFENDER"
# The blocker logs before iptables is done, which the trace slows down.
check "REJECT rule for the offender" eventually chain_has "$OFFENDER"
scraped_block() {
  curl -s --max-time 10 http://127.0.0.1:9617/metrics | grep -q '^ulvo_blocks_total{rule="Telnet honeypot",kind="honeypot"} 1$'
}
check "metrics listener scraped in the sandbox" eventually scraped_block
check "offender refused now" not connect_from "$OFFENDER" 2323
check "loopback not blocked" not chain_has 127.0.0.1
sleep 1.5  # past the first pass, which skips what the file held
for _ in 1 2 3 4 5; do
  echo "Dec 15 16:00:00 srv sshd[812]: Failed password for root from 203.0.113.20 port 51234 ssh2" >>"$AUTH"
done
check "failed logins blocked" wait_for "$DLOG" "Block new bad IP 203.0.113.20"
check "REJECT rule for the failed logins" eventually chain_has 203.0.113.20
check "database written under the read-only root" grep -q "^$OFFENDER;" "$STATE/ipdb.csv"
# ExecReload runs in the service's namespaces with its credentials.
reload_in_unit() {
  nsenter --mount --target "$DAEMON_PID" -- setpriv --no-new-privs --reuid "$svc_uid" \
    --regid "$svc_uid" --groups "$groups" \
    --bounding-set "$(setpriv_caps "$caps")" \
    --inh-caps "$(setpriv_caps "$ambient")" --ambient-caps "$(setpriv_caps "$ambient")" \
    -- $(sed -n 's/^ExecReload=//p' "$UNIT" | sed "s|/usr/sbin/|$ROOT/usr/sbin/|")
}
check "ExecReload reloads the daemon from within the unit's sandbox" reload_in_unit
check "the reload is logged" wait_for "$DLOG" "Reload configuration: nothing changed"
check "no fatal error under the restrictions" not grep -q 'FATAL|' "$DLOG"
stop_daemon
check "bans stay after SIGTERM" chain_has "$OFFENDER"

# The sandbox itself: what the unit lets write, and what it hides.
fs_view() {
  unshare --mount --propagation private bash -c 'sandbox "$@"' sandbox sh -c '
    touch /run/ulvo/probe && touch "$1/probe" && rm "$1/probe" &&
    ! touch /etc/ulvo-probe 2>/dev/null && ! touch "$2/probe" 2>/dev/null &&
    ! touch "$4/probe" 2>/dev/null &&
    ! ls /root/ >/dev/null 2>&1 && test ! -e "$3" &&
    awk '\''$5 == "/proc/sys" && $6 ~ /^ro/'\'' /proc/self/mountinfo | grep -q .
  ' probe "$STATE" "$LOGDIR" "$HOST_TMP_FILE" "$CFG"
}
HOST_TMP_FILE=$WORK.hidden  # in the host's /tmp, not in the sandbox's
touch "$HOST_TMP_FILE"

check "sandbox: writable only the state and runtime directories" fs_view

if [ -z "$SANITIZE" ]; then
  # What systemd would enforce on the calls: SystemCallFilter=,
  # RestrictAddressFamilies=, MemoryDenyWriteExecute=, RestrictNamespaces=.
  cat "$TRACE".* >"$TRACE"
  declare -A seen
  expand_group() {  # the system calls of a filter group, groups expanded
    local item
    [ -n "${seen[$1]:-}" ] && return
    seen[$1]=1
    for item in $(systemd-analyze syscall-filter "$1" 2>/dev/null | sed -n 's/^ \{4\}\([@a-z0-9_-]\{1,\}\)$/\1/p'); do
      case "$item" in @*) expand_group "$item" ;; *) echo "$item" ;; esac
    done
  }
  filter_set() {  # filter_set allow|deny
    local line item
    while read -r line; do
      [ "$1" = deny ] && { [ "${line#\~}" != "$line" ] || continue; }
      [ "$1" = allow ] && { [ "${line#\~}" = "$line" ] || continue; }
      for item in ${line#\~}; do
        seen=()
        case "$item" in @*) expand_group "$item" ;; *) echo "$item" ;; esac
      done
    done < <(sed -n 's/^SystemCallFilter=//p' "$UNIT") | sort -u
  }
  filter_set allow >"$WORK/allowed"
  # Calls the unit names on their own after a denied group are allowed again.
  sed -n 's/^SystemCallFilter=\([^~@].*\)/\1/p' "$UNIT" | tr ' ' '\n' | grep -v '^@' | sort -u >"$WORK/allowed.again"
  filter_set deny | comm -23 - "$WORK/allowed.again" >"$WORK/denied"
  sed -n 's/^[0-9]\{1,\} \{1,\}\([a-z0-9_]\{1,\}\)(.*/\1/p' "$TRACE" | sort -u >"$WORK/used"
  check "trace recorded the daemon and iptables" grep -q 'execve(".*iptables' "$TRACE"
  blocked=$( (comm -23 "$WORK/used" "$WORK/allowed"; comm -12 "$WORK/used" "$WORK/denied") | sort -u | tr '\n' ' ')
  [ -n "$blocked" ] && echo "   system calls the filter refuses: $blocked"
  check "every system call passes SystemCallFilter" test -z "$blocked"
  used_families=$(grep -o '\bsocket(AF_[A-Z0-9]*\|socketpair(AF_[A-Z0-9]*' "$TRACE" | sed 's/.*(//' | sort -u | tr '\n' ' ')
  echo "   address families used: $used_families"
  bad_families=
  for f in $used_families; do
    case " $families " in *" $f "*) ;; *) bad_families+="$f " ;; esac
  done
  check "every socket passes RestrictAddressFamilies" test -z "$bad_families"
  check "no writable and executable memory" \
    not grep -Eq 'mmap\(.*PROT_WRITE\|PROT_EXEC|mmap\(.*PROT_EXEC\|PROT_WRITE|mprotect\(.*PROT_EXEC' "$TRACE"
  check "no new namespaces" not grep -Eq 'unshare\(|setns\(|clone3?\(.*CLONE_NEW' "$TRACE"
fi

# ---------------------------------------------------------------------------
echo "== build-depends"
# The Debian package that holds a file, without its architecture.
owner() { dpkg -S "$1" 2>/dev/null | head -n 1 | cut -d: -f1; }
build_depends=$(sed -n '/^Build-Depends:/,/^[A-Z]/p' "$SRC/debian/control" | sed 's/([^)]*)//g' | tr ',' '\n' |
  sed 's/Build-Depends://; s/^[ \t]*//; s/[ \t]*$//' | grep -v '^[A-Z]' | grep -v '^$')
# The libraries of the programs (the tests' own stay out: the package
# builds without them): pkg-config modules and expat, by the file that
# names them.
modules=$(sed -n 's/^pkg_check_modules([A-Z0-9_]* REQUIRED IMPORTED_TARGET \([^ )]*\)).*/\1/p' "$SRC/CMakeLists.txt")
check "CMake requires pkg-config modules" test -n "$modules"
needed="cmake ninja-build pkg-config $(owner /usr/include/expat.h)"
for m in $modules; do
  needed="$needed $(owner "$(pkg-config --variable=pcfiledir "$m")/$m.pc")"
done
for p in $needed; do
  check "Build-Depends lists $p" grep -qx "$p" <<<"$build_depends"
done

# ---------------------------------------------------------------------------
# The package through dpkg itself on a scratch root (--root, its scripts run
# with DPKG_ROOT, which they and the systemd helpers honour; under
# tests/netns-run /run has no systemd/system, so no unit of this host is
# started or stopped). The previous package is this one with the
# config.xml that named no database and a lower version. The firewall is
# this test's namespace's: what the service above left (the chain ULVO and
# its jumps in both families), and a table of nftables mode.
package_cycle() {
  local R=$WORK/scratch OLD=$WORK/old RECORDS=$WORK/records.csv now
  local DROPIN=etc/systemd/system/ulvo.service.d/database-in-etc.conf
  if [ -d /run/systemd/system ]; then
    echo "   dpkg --root: skipped, not in a namespace of tests/netns-run"
    return
  fi
  dpkg-deb -R "$DEB" "$OLD"
  sed -i 's/^Version: .*/Version: 1.0.0/' "$OLD/DEBIAN/control"
  sed -i '/<database>/,/<\/database>/d' "$OLD/etc/ulvo/config.xml"
  dpkg-deb -b "$OLD" "$WORK/old.deb" >/dev/null
  pkg() {  # pkg ROOT DPKG-ARGS...
    mkdir -p "$1/var/lib/dpkg/info" "$1/var/lib/dpkg/updates"
    touch "$1/var/lib/dpkg/status"
    dpkg --root="$1" --force-script-chrootless --force-not-root --force-depends --log=/dev/null \
      "${@:2}" >>"$WORK/dpkg.out" 2>&1
  }
  now=$(date +%s)
  {
    echo "198.51.100.1;2026-12-01T10:00:00Z;2026-12-01T10:00:00Z;$now;2;true;\"openssh\";-"
    echo "198.51.100.2;2026-12-01T10:00:00Z;2026-12-01T10:00:00Z;$((now - 90000));1;false;\"manual\";-"
    echo "2001:db8::7;2026-12-01T10:00:00Z;2026-12-01T10:00:00Z;$now;3;true;\"Telnet honeypot\";h.example"
  } >"$RECORDS"

  # The accounts of the scratch root, which the package's user joins.
  mkdir -p "$R/etc"
  echo 'root:x:0:0:root:/root:/bin/sh' >"$R/etc/passwd"
  echo 'root:x:0:' >"$R/etc/group"
  echo 'root:*:19000:0:99999:7:::' >"$R/etc/shadow"
  echo 'root:*::' >"$R/etc/gshadow"
  check "dpkg installs the previous package" pkg "$R" -i "$WORK/old.deb"
  check "the package makes the system user ulvo" grep -q '^ulvo:x:[0-9]*:[0-9]*:.*:/var/lib/ulvo:/usr/sbin/nologin$' "$R/etc/passwd"
  ulvo_ids=$(awk -F: '$1 == "ulvo" { print $3 ":" $4 }' "$R/etc/passwd")
  check "the previous config.xml keeps /etc/ulvo writable (drop-in)" grep -qx 'ReadWritePaths=/etc/ulvo' "$R/$DROPIN"
  check "the drop-in case: /etc/ulvo group ulvo, group-writable" test "$(stat -c %g:%a "$R/etc/ulvo")" = "${ulvo_ids#*:}:775"
  cp "$RECORDS" "$R/etc/ulvo/ipdb.csv"  # what its daemon wrote
  check "dpkg upgrades to this package" pkg "$R" -i "$DEB"
  check "upgrade moves the database to /var/lib/ulvo with every record" same_file "$RECORDS" "$R/var/lib/ulvo/ipdb.csv"
  check "upgrade leaves no database in /etc/ulvo" test ! -e "$R/etc/ulvo/ipdb.csv"
  check "/var/lib/ulvo is mode 0750" mode_is 750 "$R/var/lib/ulvo"
  check "/var/lib/ulvo and the moved database are ulvo's" \
    test "$(stat -c %u:%g "$R/var/lib/ulvo" "$R/var/lib/ulvo/ipdb.csv" | sort -u)" = "$ulvo_ids"
  check "/etc/ulvo is root's again once the drop-in goes" test "$(stat -c %u:%g:%a "$R/etc/ulvo")" = 0:0:755
  check "upgrade removes the drop-in" test ! -e "$R/$DROPIN"
  # Newer state is never overwritten; an old file found beside it is left.
  echo "203.0.113.1;2026-12-02T10:00:00Z;2026-12-02T10:00:00Z;$now;1;true;\"manual\";-" >"$R/etc/ulvo/ipdb.csv"
  check "dpkg configures this package again" pkg "$R" -i "$DEB"
  check "newer state in /var/lib/ulvo is kept" same_file "$RECORDS" "$R/var/lib/ulvo/ipdb.csv"
  check "an old file found beside newer state is left" grep -q '^203.0.113.1;' "$R/etc/ulvo/ipdb.csv"

  # Purge: no firewall object in either family or mode, no state.
  nft add table inet ulvo && nft add set inet ulvo ulvo4 '{ type ipv4_addr; }' &&
    nft add element inet ulvo ulvo4 '{ 192.0.2.77 }'
  check "the service left its chains in both families" sh -c 'iptables -S ULVO >/dev/null && ip6tables -S ULVO >/dev/null'
  check "dpkg purges the package" pkg "$R" --purge ulvo
  for prog in iptables ip6tables; do
    check "purge leaves no $prog chain ULVO" not sh -c "$prog -S ULVO 2>/dev/null"
    check "purge leaves no $prog jump to ULVO" not sh -c "$prog-save | grep -q -- '-j ULVO'"
  done
  check "purge leaves no nftables table or set of ulvo" not sh -c 'nft list ruleset | grep -q ulvo'
  check "purge removes /var/lib/ulvo" test ! -e "$R/var/lib/ulvo"
  check "purge removes /etc/ulvo" test ! -e "$R/etc/ulvo"

  # An administrator who kept the old config.xml keeps the database where
  # it was, still writable for the service.
  R=$WORK/scratch-kept
  pkg "$R" -i "$WORK/old.deb"
  echo '<!-- mine -->' >>"$R/etc/ulvo/config.xml"
  cp "$RECORDS" "$R/etc/ulvo/ipdb.csv"
  check "dpkg upgrades, keeping a changed config.xml" pkg "$R" --force-confold -i "$DEB"
  check "a kept old config.xml keeps its database in /etc/ulvo" same_file "$RECORDS" "$R/etc/ulvo/ipdb.csv"
  check "a kept old config.xml keeps the drop-in" grep -qx 'ReadWritePaths=/etc/ulvo' "$R/$DROPIN"
  check "purge after a kept config.xml succeeds" pkg "$R" --purge ulvo
  check "purge removes the drop-in" test ! -e "$R/$DROPIN"
}

# ---------------------------------------------------------------------------
if [ -n "$SANITIZE" ]; then
  echo "== deb: skipped in a $SANITIZE build (the package builds its own binary)"
elif [ -n "${ULVO_SKIP_DEB:-}" ]; then
  echo "== deb: skipped (ULVO_SKIP_DEB is set)"
else
  echo "== deb"
  ARCH=$(dpkg --print-architecture)
  DEB=$WORK/deb/ulvo_${VERSION}_$ARCH.deb
  started=$SECONDS
  check "make deb builds ulvo_${VERSION}_$ARCH.deb, lintian without errors" \
    sh -c "make -C '$SRC' deb DEB_DIR='$WORK/deb' >'$WORK/deb.out' 2>&1"
  echo "   package build and lintian: $((SECONDS - started)) s"
  if [ -f "$DEB" ]; then
    grep -E '^[EW]: ' "$WORK/deb.out" | sed 's/^/   lintian /'
    field() { dpkg-deb -f "$DEB" "$1"; }
    check "package version is VERSION" test "$(field Version)" = "$VERSION"
    check "depends on iptables" sh -c "dpkg-deb -f '$DEB' Depends | grep -q '\biptables\b'"
    check "depends on the c-ares library (shlibs)" sh -c "dpkg-deb -f '$DEB' Depends | grep -q 'libc-ares2'"
    PKG=$WORK/pkgroot
    dpkg-deb -x "$DEB" "$PKG"
    dpkg-deb -e "$DEB" "$WORK/control"
    listing=$(dpkg-deb -c "$DEB")
    entry() { echo "$listing" | awk -v p="./$2" '$6 == p { print $1 " " $2 }' | grep -qx -- "$1 root/root"; }
    check "daemon /usr/sbin/ulvo, root 0755" entry -rwxr-xr-x usr/sbin/ulvo
    check "unit /lib/systemd/system/ulvo.service, root 0644" entry -rw-r--r-- lib/systemd/system/ulvo.service
    check "man page, root 0644" entry -rw-r--r-- usr/share/man/man8/ulvo.8.gz
    check "tmpfiles entry, root 0644" entry -rw-r--r-- usr/lib/tmpfiles.d/ulvo.conf
    check "Grafana dashboard, root 0644" entry -rw-r--r-- usr/share/ulvo/grafana-dashboard.json
    for f in "$SRC"/filters/*.xml; do
      check "filter /usr/share/ulvo/filters/$(basename "$f"), root 0644" \
        entry -rw-r--r-- "usr/share/ulvo/filters/$(basename "$f")"
    done
    for f in config.xml trusted-ip.txt trusted-dns.txt conf.d/README; do
      check "/etc/ulvo/$f, root 0644" entry -rw-r--r-- "etc/ulvo/$f"
    done
    check "the package's daemon runs and names the version" \
      sh -c "'$PKG/usr/sbin/ulvo' -h 2>/dev/null | grep -qx 'ulvo version $VERSION'"
    check "unit starts /usr/sbin/ulvo -c /etc/ulvo" grep -qx 'ExecStart=/usr/sbin/ulvo -c /etc/ulvo' "$PKG/lib/systemd/system/ulvo.service"
    check "unit is the shipped one" same_file "$SRC/dist/ulvo.service" "$PKG/lib/systemd/system/ulvo.service"
    check "man page carries the version" sh -c "zcat '$PKG/usr/share/man/man8/ulvo.8.gz' | grep -q '\"ulvo $VERSION\"'"
    check "changelog carries the version" sh -c "zcat '$PKG/usr/share/doc/ulvo/changelog.gz' | head -1 | grep -q '^ulvo ($VERSION)'"
    check "default configuration is the shipped one" same_file "$SRC/dist/etc/config.xml" "$PKG/etc/ulvo/config.xml"
    check "conffiles: exactly the four files of /etc/ulvo" test "$(sort "$WORK/control/conffiles" | tr '\n' ' ')" = \
      "/etc/ulvo/conf.d/README /etc/ulvo/config.xml /etc/ulvo/trusted-dns.txt /etc/ulvo/trusted-ip.txt "
    check "no database in the package" test ! -e "$PKG/etc/ulvo/ipdb.csv"
    check "the service is enabled and started on install" grep -q 'deb-systemd-helper' "$WORK/control/postinst"
    package_cycle
    check "install creates the iptables-legacy lock file" grep -q 'systemd-tmpfiles .*--create ulvo.conf' "$WORK/control/postinst"
  fi
fi

if [ "$failed" -gt 0 ]; then
  for f in "$DLOG" "$WORK/make.out" "$WORK/dpkg.out"; do
    [ -s "$f" ] && { echo "--- last lines of $(basename "$f")"; tail -n 20 "$f"; }
  done
fi
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
