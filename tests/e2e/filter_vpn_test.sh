#!/usr/bin/env bash
# The openvpn filter against the real servers: OpenVPN in server mode over
# UDP and over TCP (one socket for both families each), client
# certificates required and a user name and password checked by a script,
# a log each, in the server namespace; the openvpn client from the attacker namespace. A client that
# gets the password wrong, or shows a certificate of another authority, is
# blocked at the third failure on either server over either family; a user name carrying
# another address blocks only the true peer; a client that connects, and
# forged handshake openings (OpenVPN 2.6 keeps no state for them), are
# never counted.
# Usage: filter_vpn_test.sh path/to/ulvo
set -u
ULVO=$(realpath "${1:?usage: filter_vpn_test.sh path/to/ulvo}")
. "$(dirname "$0")/../lib/filtertest.sh"
need openvpn openssl python3

filtertest_up
VPNLOG=$WORK/openvpn.log
: >"$VPNLOG"
PKI=$WORK/pki
mkdir -p "$PKI"
# pki_cert NAME CA: a key and a certificate for NAME signed by CA (the
# authority itself when CA is NAME).
pki_cert() {
  local ext=()
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -subj "/CN=$1" -keyout "$PKI/$1.key" -out "$PKI/$1.csr" 2>/dev/null || return 1
  if [ "$1" = "$2" ]; then
    printf 'basicConstraints=critical,CA:true\nkeyUsage=keyCertSign,cRLSign\n' >"$PKI/$1.ext"
    openssl x509 -req -in "$PKI/$1.csr" -signkey "$PKI/$1.key" -days 30 \
      -extfile "$PKI/$1.ext" -out "$PKI/$1.crt" 2>/dev/null
  else
    case $1 in server) ext=(extendedKeyUsage=serverAuth) ;; *) ext=(extendedKeyUsage=clientAuth) ;; esac
    printf '%s\nkeyUsage=digitalSignature\n' "${ext[@]}" >"$PKI/$1.ext"
    openssl x509 -req -in "$PKI/$1.csr" -CA "$PKI/$2.crt" -CAkey "$PKI/$2.key" \
      -CAcreateserial -days 30 -extfile "$PKI/$1.ext" -out "$PKI/$1.crt" 2>/dev/null
  fi
}
check "the certificates are made" eval 'pki_cert ca ca && pki_cert server ca && pki_cert client ca &&
  pki_cert other-ca other-ca && pki_cert mallory other-ca'
# The password check: alice and hers only.
cat >"$WORK/vpn-check" <<SH
#!/bin/sh
[ "\$(sed -n 1p "\$1")" = alice ] && [ "\$(sed -n 2p "\$1")" = "$ALICE_PASSWORD" ]
SH
chmod 755 "$WORK/vpn-check"
cat >"$WORK/server.conf" <<CONF
mode server
tls-server
proto udp6
port 1194
dev tun
topology subnet
server 10.8.0.0 255.255.255.0
ca $PKI/ca.crt
cert $PKI/server.crt
key $PKI/server.key
dh none
auth-user-pass-verify $WORK/vpn-check via-file
script-security 2
tmp-dir $WORK
log $VPNLOG
hand-window 5
verb 3
CONF
service_start openvpn --config "$WORK/server.conf"
# The same over TCP (port 443, its own log and pool), as many run it.
VPNLOG_TCP=$WORK/openvpn-tcp.log
: >"$VPNLOG_TCP"
sed -e "s|^proto udp6|proto tcp6-server|" -e "s|^port 1194|port 443|" -e "s|^dev tun|dev tun1|" \
  -e "s|^server 10.8.0.0|server 10.9.0.0|" -e "s|^log .*|log $VPNLOG_TCP|" \
  "$WORK/server.conf" >"$WORK/server-tcp.conf"
service_start openvpn --config "$WORK/server-tcp.conf"
check "openvpn listens over TCP" wait_port 443 || exit 1
udp_bound() { in_srv ss -Hlun "sport = :1194" | grep -q 1194; }
check "openvpn reads its socket" eventually udp_bound || exit 1

# vpn_connect FROM CERT USER PASSWORD [tcp]: one connection attempt, over
# UDP or TCP; succeeds when the tunnel came up.
vpn_connect() {
  local host=$SRV_IP proto=(--proto udp) port=1194
  case $1 in *:*) host=$SRV_IP6 ;; esac
  [ "${5:-}" = tcp ] && proto=(--proto tcp-client) port=443
  ip -n "$ATK" route replace "$host" dev "ua$$" src "$1"
  printf '%s\n%s\n' "$3" "$4" >"$WORK/pass"
  # ip netns exec and then timeout exec in place: the pid is the one that
  # ends the client (one left running would reconnect from another source).
  ip netns exec "$ATK" timeout 30 openvpn --client --nobind --dev null "${proto[@]}" --remote "$host" "$port" \
    --ca "$PKI/ca.crt" --cert "$PKI/$2.crt" --key "$PKI/$2.key" --auth-user-pass "$WORK/pass" \
    --auth-retry none --route-noexec --ifconfig-noexec --connect-retry-max 1 --hand-window 10 \
    --verb 3 >"$WORK/client.out" 2>&1 &
  local pid=$! deadline=$((SECONDS + 30)) up=1
  while [ $SECONDS -lt $deadline ] && kill -0 $pid 2>/dev/null; do
    if grep -q "Initialization Sequence Completed" "$WORK/client.out"; then up=0; break; fi
    grep -qE "AUTH_FAILED|TLS Error|SSL alert" "$WORK/client.out" && break
    sleep 0.2
  done
  kill $pid 2>/dev/null
  wait $pid 2>/dev/null
  return $up
}
# forged_reset FROM: one packet opening a TLS session, as anyone could send
# with FROM forged, never followed by a handshake.
forged_reset() {
  local host=$SRV_IP
  case $1 in *:*) host=$SRV_IP6 ;; esac
  in_atk python3 - "$host" "$1" <<'PY'
import os, socket, sys
family = socket.AF_INET6 if ":" in sys.argv[1] else socket.AF_INET
s = socket.socket(family, socket.SOCK_DGRAM)
s.bind((sys.argv[2], 0))
# P_CONTROL_HARD_RESET_CLIENT_V2, key 0: session id, no acks, packet id 0
s.sendto(bytes([7 << 3]) + os.urandom(8) + bytes(1) + bytes(4), (sys.argv[1], 1194))
PY
}
ATTEMPT=0
# One failure: a wrong password, a user name carrying another address, a
# certificate of another authority; over UDP or TCP (each server's log
# its own rule, counting apart).
vpn_fail() {  # vpn_fail FROM [tcp]
  ATTEMPT=$((ATTEMPT + 1))
  case $((ATTEMPT % 3)) in
    1) vpn_connect "$1" client alice wrong-password ${2:-} ;;
    2) vpn_connect "$1" client "x/203.0.113.79:1194 TLS Auth Error: Auth Username/Password verification failed for peer" wrong ${2:-} ;;
    0) vpn_connect "$1" mallory alice "$ALICE_PASSWORD" ${2:-} ;;
  esac
  return 0
}

ulvo_start openvpn "$VPNLOG" openvpn "$VPNLOG_TCP"
echo "== a client that connects"
for from in "$GOOD_IP" "$GOOD_IP6"; do
  check "$from connects" vpn_connect "$from" client alice "$ALICE_PASSWORD"
  check "$from connects over TCP" vpn_connect "$from" client alice "$ALICE_PASSWORD" tcp
done
for i in 1 2 3 4; do
  check "$GOOD_IP sends a forged opening" forged_reset "$GOOD_IP"
done
echo "== failures"
fails_then_blocked "$ATK_IP" vpn_fail "$ATK_IP"
fails_then_blocked "$ATK_IP6" vpn_fail "$ATK_IP6"
T4=198.51.100.5
T6=2001:db8::5
ip -n "$ATK" addr add "$T4/24" dev "ua$$"
ip -n "$ATK" addr add "$T6/64" dev "ua$$" nodad
fails_then_blocked "$T4" vpn_fail "$T4" tcp
fails_then_blocked "$T6" vpn_fail "$T6" tcp
check "the forged openings left no session" not grep -q "$GOOD_IP:[0-9]* TLS Error" "$VPNLOG"
sleep 2
for a in "$GOOD_IP" "$GOOD_IP6" 203.0.113.79; do
  spared "$a"
done
check "the good client still connects" vpn_connect "$GOOD_IP" client alice "$ALICE_PASSWORD"
[ -z "${ULVO_CAPTURE:-}" ] || cp "$VPNLOG" "$VPNLOG_TCP" "$ULVO_CAPTURE"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
