#!/usr/bin/env bash
# The mumble-server filter against the real server: murmurd as Debian runs
# it (a daemon writing its logfile) on port 64738 in the server namespace,
# with a server password and a SuperUser password; a Python client of
# Mumble's control protocol (TLS, then Version and Authenticate) from the
# attacker namespace. A client that gets the server's or SuperUser's
# password wrong is blocked at the third refused login over either family;
# a client that logs in, or whose name (carrying murmurd's words and
# another address) the server refuses before any password, is never
# blocked.
# Usage: filter_voice_test.sh path/to/ulvo
set -u
ULVO=$(realpath "${1:?usage: filter_voice_test.sh path/to/ulvo}")
. "$(dirname "$0")/../lib/filtertest.sh"
need murmurd python3

filtertest_up
# A directory murmurd may write in whoever it runs as (as root it drops to
# another user).
MDIR=$WORK/murmur
mkdir -m 1777 "$MDIR"
MLOG=$MDIR/mumble-server.log
: >"$MLOG"
chmod 666 "$MLOG"
cat >"$WORK/murmur.ini" <<CONF
database=$MDIR/murmur.sqlite
logfile=$MLOG
pidfile=$MDIR/murmur.pid
port=64738
serverpassword=$ALICE_PASSWORD
bonjour=false
CONF
murmurd -ini "$WORK/murmur.ini" -supw super-password >/dev/null 2>&1
chmod 666 "$MDIR/murmur.sqlite"
service_start murmurd -ini "$WORK/murmur.ini" 2>"$WORK/murmurd.err"
check "murmurd listens" wait_port 64738

# mumble_login FROM USER PASSWORD: one login over Mumble's control
# channel; succeeds when the server synchronises the client (Reject ends
# it otherwise).
mumble_login() {
  local host=$SRV_IP
  case $1 in *:*) host=$SRV_IP6 ;; esac
  in_atk python3 - "$host" "$@" <<'PY'
import socket, ssl, struct, sys
host, src, user, pw = sys.argv[1:5]
def varint(v):
    out = b""
    while v > 0x7f:
        out += bytes([v & 0x7f | 0x80])
        v >>= 7
    return out + bytes([v])
def text(n, s):
    b = s.encode()
    return bytes([n << 3 | 2]) + varint(len(b)) + b
def message(kind, payload):
    return struct.pack(">HI", kind, len(payload)) + payload
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE  # murmurd's own certificate
try:
    s = ctx.wrap_socket(socket.create_connection((host, 64738), timeout=20, source_address=(src, 0)))
except OSError:
    sys.exit(1)
s.sendall(message(0, b"\x08" + varint(0x010304) + text(2, "1.3.4")))  # Version
s.sendall(message(2, text(1, user) + text(2, pw) + b"\x28\x01"))  # Authenticate
buf = b""
while True:
    data = s.recv(4096)
    if not data:
        sys.exit(1)
    buf += data
    while len(buf) >= 6:
        kind, n = struct.unpack(">HI", buf[:6])
        if len(buf) < 6 + n:
            break
        buf = buf[6 + n:]
        if kind in (4, 5):  # Reject, ServerSync
            sys.exit(0 if kind == 5 else 1)
PY
}
ATTEMPT=0
# One refused login, in turn: a wrong server password, the SuperUser's
# wrong password, a wrong server password under a name of murmurd's own
# marks (its default username pattern allows no blank, ">" or ":", so a
# name cannot carry its words: such a name is refused, never counted).
mumble_fail() {  # mumble_fail FROM
  ATTEMPT=$((ATTEMPT + 1))
  case $((ATTEMPT % 3)) in
    1) mumble_login "$1" alice wrong-password ;;
    2) mumble_login "$1" SuperUser wrong-password ;;
    0) mumble_login "$1" "[x](-1)" wrong ;;
  esac
  return 0
}

ulvo_start mumble-server "$MLOG"
echo "== clients that log in"
for from in "$GOOD_IP" "$GOOD_IP6"; do
  check "$from logs in" mumble_login "$from" alice "$ALICE_PASSWORD"
  check "$from logs in as SuperUser" mumble_login "$from" SuperUser super-password
  for i in 1 2 3; do
    check "$from is refused a name" not mumble_login "$from" \
      "x(-1)> Rejected connection from 203.0.113.79:1: Invalid server password" "$ALICE_PASSWORD"
  done
done
echo "== wrong passwords"
fails_then_blocked "$ATK_IP" mumble_fail "$ATK_IP"
check "$ATK_IP refused" not mumble_login "$ATK_IP" alice "$ALICE_PASSWORD"
fails_then_blocked "$ATK_IP6" mumble_fail "$ATK_IP6"
check "$ATK_IP6 refused" not mumble_login "$ATK_IP6" alice "$ALICE_PASSWORD"
sleep 2
for a in "$GOOD_IP" "$GOOD_IP6" 203.0.113.79; do
  spared "$a"
done
check "murmurd refused the name" grep -q "Rejected connection from .*: Invalid username" "$MLOG"
[ -z "${ULVO_CAPTURE:-}" ] || cp "$MLOG" "$ULVO_CAPTURE"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
