# Two throwaway network namespaces joined by a veth pair: "server" runs the
# daemon, "attacker" is a second host. Sourced by the end-to-end test and
# the demo; nothing here touches the host's own firewall or interfaces
# beyond the pair it creates and removes.
#
# After testbed_up: SRV, ATK (namespace names), SRV_IP, ATK_IP, WORK (a
# scratch directory). testbed_down removes everything, daemon included.

SRV_IP=198.51.100.1
ATK_IP=198.51.100.2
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

# daemon_start BINARY CONFIGDIR LOGFILE: runs the daemon in the server namespace.
daemon_start() {
  ip netns exec "$SRV" "$1" -c "$2" -v 5 -l "$3" >"$WORK/daemon.out" 2>&1 &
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

# wait_for FILE TEXT [SECONDS]: waits until FILE contains TEXT.
wait_for() {
  local deadline=$((SECONDS + ${3:-15}))
  while [ $SECONDS -lt $deadline ]; do
    grep -qF -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# attacker_connect PORT: opens a TCP connection from the attacker to the
# server; succeeds when the connection was accepted.
attacker_connect() {
  ip netns exec "$ATK" timeout 5 bash -c "exec 3<>/dev/tcp/$SRV_IP/$1" 2>/dev/null
}

server_iptables() {
  ip netns exec "$SRV" iptables "$@"
}
