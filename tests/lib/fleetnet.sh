# The fleet tests' network: a hub namespace with a bridge and nats-server
# (JetStream, token auth), and one namespace a host, joined to the hub by a
# veth pair. The caller sets id, HUB, NS (host -> namespace), IP (HUB and
# each host -> address), WORK, TOKEN, NATS_SERVER, ULVO and declares PID
# (name -> process), then sources this file; cleanup runs at exit.

stop() {  # stop NAME [SIGNAL]
  local pid=${PID[$1]:-}
  [ -n "$pid" ] || return 0
  kill -"${2:-TERM}" "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  unset "PID[$1]"
  return 0
}

cleanup() {
  set +e
  for name in "${!PID[@]}"; do stop "$name" KILL; done
  for ns in "${NS[@]}" "$HUB"; do ip netns del "$ns" 2>/dev/null; done
  if [ -n "${FLEET_E2E_KEEP:-}" ]; then echo "kept $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT
trap "exit 130" INT TERM

# net_up TAG: the hub's bridge, and a veth pair from each host to it (named
# TAG-letter, host and id, so that tests running at once do not collide).
net_up() {
  ip netns add "$HUB"
  ip -n "$HUB" link set lo up
  ip -n "$HUB" link add br0 type bridge
  ip -n "$HUB" addr add "${IP[HUB]}/24" dev br0
  ip -n "$HUB" link set br0 up
  local host
  for host in "${!NS[@]}"; do
    ip netns add "${NS[$host]}"
    ip -n "${NS[$host]}" link set lo up
    ip link add "u$1a$host$id" netns "${NS[$host]}" type veth peer name "u$1z$host$id" netns "$HUB"
    ip -n "${NS[$host]}" addr add "${IP[$host]}/24" dev "u$1a$host$id"
    ip -n "${NS[$host]}" link set "u$1a$host$id" up
    ip -n "$HUB" link set "u$1z$host$id" master br0 up
  done
}

connect() {  # connect FROM TO PORT (FROM may be HUB): succeeds when the connection was accepted
  local ns=${NS[$1]:-$HUB}
  ip netns exec "$ns" timeout 5 bash -c "exec 3<>/dev/tcp/${IP[$2]}/$3" 2>/dev/null
}

nats_start() {
  ip netns exec "$HUB" "$NATS_SERVER" -js -sd "$WORK/nats" -a "${IP[HUB]}" -p 4222 --auth "$TOKEN" \
    >>"$WORK/nats.log" 2>&1 &
  PID[NATS]=$!
  local deadline=$((SECONDS + 15))
  until connect A HUB 4222; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.1
  done
}

daemon_start() {  # daemon_start NAME
  ip netns exec "${NS[$1]}" "${OWN_RUN[@]}" "$ULVO" -c "$WORK/$1" -v 5 -l "$WORK/$1.log" >>"$WORK/$1.out" 2>&1 &
  PID[$1]=$!
}
