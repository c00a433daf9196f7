#!/usr/bin/env bash
# The named-refused filter against the real server: BIND 9 (named in the
# foreground, a zone of its own, transfers refused to all, a second zone
# open to localhost only, its own log) in the server namespace, dig from
# the attacker namespace. A client asking for zone transfers over TCP, or
# sending queries the server refuses over UDP, is blocked at the third
# refusal over either family; a name carrying another address blocks only
# the true peer; a client whose queries are answered is never blocked. A
# transfer asked for over UDP writes the same line as one over TCP: the
# reason the filter is opt-in.
# Usage: filter_dns_test.sh path/to/ulvo
set -u
ULVO=$(realpath "${1:?usage: filter_dns_test.sh path/to/ulvo}")
. "$(dirname "$0")/../lib/filtertest.sh"
need named dig

filtertest_up
NAMEDLOG=$WORK/named.log
mkdir -p "$WORK/named"
: >"$NAMEDLOG"
cat >"$WORK/named/example.test.zone" <<'ZONE'
$TTL 300
@ IN SOA ns.example.test. hostmaster.example.test. 1 3600 600 86400 300
@ IN NS ns.example.test.
ns IN A 198.51.100.1
www IN A 198.51.100.10
ZONE
cat >"$WORK/named.conf" <<CONF
options {
  directory "$WORK/named";
  pid-file none;
  session-keyfile none;
  listen-on { any; };
  listen-on-v6 { any; };
  recursion no;
  allow-transfer { none; };
  allow-query { any; };
};
controls { };
logging {
  channel file { file "$NAMEDLOG"; print-time yes; severity info; };
  category default { file; };
  category security { file; };
};
zone "example.test" { type primary; file "example.test.zone"; };
zone "internal.test" { type primary; file "example.test.zone"; allow-query { localhost; }; };
CONF
service_start named -f -u root -c "$WORK/named.conf"
check "named listens" wait_port 53 || exit 1

# dns_ask FROM DIG-ARGUMENT...: one dig to the server from FROM; succeeds
# when it answered NOERROR.
dns_ask() {
  local host=$SRV_IP from=$1
  case $1 in *:*) host=$SRV_IP6 ;; esac
  shift
  in_atk dig +time=5 +tries=1 -b "$from" "@$host" "$@" >"$WORK/dig.out" 2>&1
  grep -q "status: NOERROR" "$WORK/dig.out"
}
ATTEMPT=0
# One refused transfer over TCP: AXFR and IXFR in turn.
axfr_fail() {  # axfr_fail FROM
  ATTEMPT=$((ATTEMPT + 1))
  case $((ATTEMPT % 2)) in
    1) dns_ask "$1" example.test AXFR ;;
    0) dns_ask "$1" +tcp example.test IXFR=0 ;;
  esac
  return 0
}
# udp_xfr FROM TYPE: a transfer asked for over UDP (dig sends AXFR over TCP
# whatever it is told), as anyone could send with FROM forged.
udp_xfr() {
  local host=$SRV_IP
  case $1 in *:*) host=$SRV_IP6 ;; esac
  in_atk python3 - "$host" "$1" "$2" <<'PY'
import socket, struct, sys
family = socket.AF_INET6 if ":" in sys.argv[1] else socket.AF_INET
s = socket.socket(family, socket.SOCK_DGRAM)
s.bind((sys.argv[2], 0))
s.settimeout(5)
name = b"".join(bytes([len(p)]) + p for p in b"example.test".split(b".")) + b"\0"
s.sendto(struct.pack(">6H", 1, 0, 1, 0, 0, 0) + name + struct.pack(">2H", int(sys.argv[3]), 1),
         (sys.argv[1], 53))
try:
    s.recv(4096)
except socket.timeout:
    pass
PY
}
# One refused query over UDP: a zone open to localhost only, the name of
# every other query reading like named's line with another address.
query_fail() {  # query_fail FROM
  ATTEMPT=$((ATTEMPT + 1))
  case $((ATTEMPT % 2)) in
    1) dns_ask "$1" +notcp www.internal.test A ;;
    0) dns_ask "$1" +notcp "x\\ 203.0.113.79#53\\ (x):\\ query\\ 'x.internal.test" A ;;
  esac
  return 0
}

ulvo_start named-refused "$NAMEDLOG"
echo "== a client that asks"
for from in "$GOOD_IP" "$GOOD_IP6"; do
  check "$from is answered" dns_ask "$from" www.example.test A
  check "$from is answered over TCP" dns_ask "$from" +tcp www.example.test A
done
echo "== refused transfers over TCP"
fails_then_blocked "$ATK_IP" axfr_fail "$ATK_IP"
fails_then_blocked "$ATK_IP6" axfr_fail "$ATK_IP6"
echo "== refused queries over UDP"
Q4=198.51.100.5
Q6=2001:db8::5
ip -n "$ATK" addr add "$Q4/24" dev "ua$$"
ip -n "$ATK" addr add "$Q6/64" dev "ua$$" nodad
fails_then_blocked "$Q4" query_fail "$Q4"
fails_then_blocked "$Q6" query_fail "$Q6"
# Why no filter counts transfers by default: one UDP packet, whose source
# anyone can forge, writes the very line a refused TCP transfer does.
U4=198.51.100.6
ip -n "$ATK" addr add "$U4/24" dev "ua$$"
udp_xfr "$U4" 252
check "a transfer over UDP is logged as one over TCP" \
  wait_for "$NAMEDLOG" "$U4#" 10
check "it reads as a refused transfer" grep -q "$U4#[0-9]* (example.test): zone transfer 'example.test/AXFR/IN' denied" "$NAMEDLOG"
sleep 2
for a in "$GOOD_IP" "$GOOD_IP6" 203.0.113.79; do
  spared "$a"
done
check "the good client is still answered" dns_ask "$GOOD_IP" www.example.test A
[ -z "${ULVO_CAPTURE:-}" ] || cp "$NAMEDLOG" "$ULVO_CAPTURE"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
