#!/usr/bin/env bash
# A hundred real daemons in a fleet: each in a network namespace of its own
# with its own nftables table, joined by a bridge to a hub namespace that
# runs three nats-servers as a JetStream cluster. Every daemon signs and
# trusts the others. bench/fleet100.py then measures:
#   - one host's blocks reaching the other 99 (publish-to-block, p99);
#   - a storm of 1,000 new offenders a second fleet-wide (bans spread over
#     every host) for ULVO_FLEET_STORM_S seconds (default 30): what each
#     host blocked of the others', and a honeypot hit's local block time on
#     a host every two seconds throughout.
# Needs root. ULVO_FLEET_HOSTS sets the number of daemons (default 100);
# ULVO_FLEET_DRAIN_S bounds the wait for the last blocks (default 600 s);
# ULVO_FLEET100=0 skips it. Figures: BENCHMARKS.md, "A hundred daemons".
set -u
[ "${ULVO_FLEET100:-1}" != 0 ] || { echo "fleet100: skipped (ULVO_FLEET100=0)"; exit 0; }
root=$(cd "$(dirname "$0")/.." && pwd)
ULVO=${ULVO_BINARY:-$root/build-bench/ulvo}
ULVOCTL=${ULVOCTL_BINARY:-$root/build-bench/ulvoctl}
[ -x "$ULVO" ] || ULVO=$root/build/ulvo
[ -x "$ULVOCTL" ] || ULVOCTL=$root/build/ulvoctl
NATS_SERVER=$(command -v nats-server || echo /usr/sbin/nats-server)
PYTHON=$(command -v /usr/bin/python3 || command -v python3)
HOSTS=${ULVO_FLEET_HOSTS:-100}
[ "$(id -u)" = 0 ] || { echo "fleet100: needs root" >&2; exit 1; }

id=$$
HUB=ulvo-f100h-$id
ATTACKER=ulvo-f100x-$id
WORK=$(mktemp -d /tmp/ulvo-fleet100-XXXXXX)
PIDS=()
. "$root/scripts/lib/testbed.sh"  # OWN_RUN

cleanup() {
  set +e
  for p in "${PIDS[@]}"; do kill -KILL "$p" 2>/dev/null; done
  wait 2>/dev/null
  for i in $(seq 0 $((HOSTS - 1))); do ip netns del "ulvo-f100-$id-$i" 2>/dev/null; done
  ip netns del "$ATTACKER" 2>/dev/null
  ip netns del "$HUB" 2>/dev/null
  if [ -n "${FLEET100_KEEP:-}" ]; then echo "kept $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT
trap "exit 130" INT TERM

hostip() { echo "198.18.$((1 + $1 / 250)).$((1 + $1 % 250))"; }

ip netns add "$HUB"
ip -n "$HUB" link set lo up
ip -n "$HUB" link add br0 type bridge
ip -n "$HUB" addr add 198.18.0.1/16 dev br0
ip -n "$HUB" link set br0 up
veth() {  # veth NETNS ADDRESS NAME
  ip netns add "$1"
  ip -n "$1" link set lo up
  ip link add "v$3" netns "$1" type veth peer name "h$3" netns "$HUB"
  ip -n "$1" addr add "$2/16" dev "v$3"
  ip -n "$1" link set "v$3" up
  ip -n "$HUB" link set "h$3" master br0 up
}
veth "$ATTACKER" 198.18.200.1 "x$id"
for n in $(seq 2 250); do ip -n "$ATTACKER" addr add "198.18.200.$n/16" dev "vx$id"; done

# The cluster.
urls=
for s in 0 1 2; do
  routes=
  for r in 0 1 2; do [ $r = $s ] || routes+="${routes:+,}nats://198.18.0.1:$((6222 + r))"; done
  ip netns exec "$HUB" "$NATS_SERVER" -js -sd "$WORK/nats$s" -a 198.18.0.1 -p $((4222 + s)) \
    --server_name "n$s" --cluster_name fleet100 --cluster "nats://198.18.0.1:$((6222 + s))" \
    --routes "$routes" >"$WORK/nats$s.log" 2>&1 &
  PIDS+=($!)
  urls+="${urls:+,}nats://198.18.0.1:$((4222 + s))"
done

# Keys, then one configuration and daemon a host.
: >"$WORK/nodekeys"
for i in $(seq 0 $((HOSTS - 1))); do
  mkdir -p "$WORK/h$i"
  "$ULVOCTL" fleet-keygen "h$i" "$WORK/h$i/fleet.key" >>"$WORK/nodekeys" || exit 1
done
for i in $(seq 0 $((HOSTS - 1))); do
  dir=$WORK/h$i
  printf '%s\n' '^127\.' >"$dir/trusted-ip.txt"
  cat >"$dir/config.xml" <<XML
<config>
  <settings>
    <control><socket>$dir/ctl.sock</socket></control>
    <firewall><mode>nftables</mode></firewall>
    <fleet><enable>true</enable><url>$urls</url><node>h$i</node>
      <signing>true</signing><signkey>$dir/fleet.key</signkey><nodekeys>$WORK/nodekeys</nodekeys>
      <nodelimit>0</nodelimit></fleet>
  </settings>
  <honeypot>
    <honeypotrule><name>trap</name><bind>:2222</bind><enable>true</enable></honeypotrule>
  </honeypot>
</config>
XML
  veth "ulvo-f100-$id-$i" "$(hostip "$i")" "$id$i"
  ip netns exec "ulvo-f100-$id-$i" "${OWN_RUN[@]}" "$ULVO" -c "$dir" -v 4 -l "$WORK/h$i.log" \
    >"$WORK/h$i.out" 2>&1 &
  PIDS+=($!)
done
"$PYTHON" "$root/bench/fleet100.py" "$WORK" "$HOSTS" "$ATTACKER" "${ULVO_FLEET_STORM_S:-30}"
