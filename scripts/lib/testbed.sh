# Two throwaway network namespaces joined by a veth pair: "server" runs the
# daemon, "attacker" is a second host. Sourced by the end-to-end test and
# the demo; nothing here touches the host's own firewall or interfaces
# beyond the pair it creates and removes.
#
# After testbed_up: SRV, ATK (namespace names), SRV_IP, ATK_IP, WORK (a
# scratch directory). testbed_down removes everything, daemon included.
# The pair also speaks IPv6 (documentation addresses, 2001:db8::/32), in
# two /64 networks: SRV_IP6 and ATK_IP6 in one, SRV_IP6B and ATK_IP6B in
# the other. The attacker's connections to SRV_IP6B come from ATK_IP6B,
# the address of its own that shares the longest prefix with the target.

SRV_IP=198.51.100.1
ATK_IP=198.51.100.2
SRV_IP6=2001:db8::1
ATK_IP6=2001:db8::2
SRV_IP6B=2001:db8:0:1::1
ATK_IP6B=2001:db8:0:1::2
DAEMON_PID=

testbed_up() {
  local id=$$
  SRV=ulvo-srv-$id
  ATK=ulvo-atk-$id
  WORK=$(mktemp -d /tmp/ulvo-testbed-XXXXXX)
  ip netns add "$SRV"
  ip netns add "$ATK"
  ip link add "us$id" netns "$SRV" type veth peer name "ua$id" netns "$ATK"
  ip -n "$SRV" addr add "$SRV_IP/24" dev "us$id"
  ip -n "$ATK" addr add "$ATK_IP/24" dev "ua$id"
  # nodad: usable at once, without duplicate address detection's wait.
  ip -n "$SRV" addr add "$SRV_IP6/64" dev "us$id" nodad
  ip -n "$SRV" addr add "$SRV_IP6B/64" dev "us$id" nodad
  ip -n "$ATK" addr add "$ATK_IP6/64" dev "ua$id" nodad
  ip -n "$ATK" addr add "$ATK_IP6B/64" dev "ua$id" nodad
  for ns in "$SRV" "$ATK"; do
    ip -n "$ns" link set lo up
  done
  ip -n "$SRV" link set "us$id" up
  ip -n "$ATK" link set "ua$id" up
}

testbed_down() {
  set +e  # a caller's errexit must not cut the clean-up short
  daemon_stop KILL
  [ -n "${SRV:-}" ] && ip netns del "$SRV" 2>/dev/null
  [ -n "${ATK:-}" ] && ip netns del "$ATK" 2>/dev/null
  [ -n "${WORK:-}" ] && rm -rf "$WORK"
  return 0
}

# "${OWN_RUN[@]}" COMMAND...: runs the command with a /run of its own, so
# that a daemon's control socket (/run/ulvo) goes when it ends and two
# daemons do not meet there.
OWN_RUN=(unshare --mount sh -c 'mount -t tmpfs -o mode=0755 tmpfs /run && exec "$@"' own-run)

# daemon_start BINARY CONFIGDIR LOGFILE: runs the daemon in the server namespace.
daemon_start() {
  ip netns exec "$SRV" "${OWN_RUN[@]}" "$1" -c "$2" -v 5 -l "$3" >"$WORK/daemon.out" 2>&1 &
  DAEMON_PID=$!
}

# daemon_stop [SIGNAL]: ends the daemon (it has no orderly stop of its own).
daemon_stop() {
  if [ -n "${DAEMON_PID:-}" ]; then
    kill -"${1:-TERM}" "$DAEMON_PID" 2>/dev/null
    wait "$DAEMON_PID" 2>/dev/null || true  # ended by the signal: not a failure
    DAEMON_PID=
  fi
  return 0
}

# failed_logins COUNT IP...: COUNT failed sshd logins from each IP appended
# to $AUTH in one write, so that one pass of the log monitor counts them all.
failed_logins() {
  local n=$1 ip text=""
  shift
  for ip in "$@"; do
    for _ in $(seq "$n"); do
      text+="Dec 15 16:00:00 srv sshd[4242]: Failed password for root from $ip port 50022 ssh2"$'\n'
    done
  done
  printf '%s' "$text" >>"$AUTH"
}

# wait_for FILE TEXT [SECONDS]: waits until FILE contains TEXT.
wait_for() {
  local deadline=$((SECONDS + ${3:-15}))
  while [ $SECONDS -lt $deadline ]; do
    grep -qF -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# attacker_connect PORT [SERVER_ADDRESS]: opens a TCP connection from the
# attacker to the server (SRV_IP, or the address given, IPv6 too); succeeds
# when the connection was accepted.
attacker_connect() {
  ip netns exec "$ATK" timeout 5 bash -c "exec 3<>/dev/tcp/${2:-$SRV_IP}/$1" 2>/dev/null
}

server_iptables() {
  ip netns exec "$SRV" iptables "$@"
}

server_ip6tables() {
  ip netns exec "$SRV" ip6tables "$@"
}
