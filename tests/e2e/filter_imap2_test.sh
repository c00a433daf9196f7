#!/usr/bin/env bash
# The courier filter against the real servers: Courier's IMAP and POP3
# (couriertcpd under courierlogger as Debian runs them, authdaemond with
# PAM, logging through the test's syslog socket) in the server namespace;
# a Python client from the attacker namespace. Courier conflicts as a
# package with the Dovecot of the mail test: its packages are unpacked
# into a cache (tests/lib/unpacked.sh) and run over the host's /usr and
# /etc in the service's own mount namespace. A client that gets passwords
# wrong or names unknown users is blocked at the third refused login over
# either family; user names carrying another address block only the true
# peer; a client that logs in, or asks for a mechanism the server does not
# offer, is never blocked.
# Usage: filter_imap2_test.sh path/to/ulvo
set -u
ULVO=$(realpath "${1:?usage: filter_imap2_test.sh path/to/ulvo}")
. "$(dirname "$0")/../lib/filtertest.sh"
. "$(dirname "$0")/../lib/unpacked.sh"
need python3
COURIER=$(unpacked_root courier courier-base courier-imap courier-pop courier-authlib \
  courier-authdaemon libcourier-unicode4 libgamin0 libidn12 libltdl7) || {
  echo "FAILED: courier's packages could not be downloaded"
  exit 1
}

filtertest_up
MAILLOG=$WORK/mail.log
: >"$MAILLOG"
mkdir -p "$WORK/home/Maildir/cur" "$WORK/home/Maildir/new" "$WORK/home/Maildir/tmp"
chown -R 1500:1500 "$WORK/home"
syslog_start "$MAILLOG"

# Courier: authdaemond with Debian's authdaemonrc (authpam: the private
# shadow), then imapd and pop3d as Debian's init scripts start them,
# without TLS; IMAP_CAPABILITY and POP3AUTH as Debian's defaults offer
# them (no CRAM: PAM cannot check it).
mkdir -p "$WORK/courier-etc/courier"
cp "$COURIER/etc/courier/authdaemonrc" "$WORK/courier-etc/courier/"
courier_tcpd() {  # courier_tcpd NAME PORT LOGIN DAEMON: the lines to run one
  echo "/usr/sbin/courierlogger -name=$1 /usr/sbin/couriertcpd -address=0" \
    "-nodnslookup -noidentlookup $2 $3 $4 Maildir &"
}
service_start "${UNPACKED_EXEC[@]}" "$COURIER" "$WORK/courier-etc" env -i PATH=/usr/sbin:/usr/bin:/bin \
  IMAP_CAPABILITY="IMAP4rev1 UIDPLUS CHILDREN NAMESPACE IDLE AUTH=PLAIN" POP3AUTH="LOGIN PLAIN" \
  sh -c "mkdir -p /run/courier/authdaemon && /usr/sbin/authdaemond start || exit 1
    $(courier_tcpd imapd 143 /usr/lib/courier/courier/imaplogin /usr/bin/imapd)
    $(courier_tcpd pop3d 110 /usr/lib/courier/courier/courierpop3login /usr/lib/courier/courier/courierpop3d)
    wait"
check "courier listens for IMAP" wait_port 143
check "courier listens for POP3" wait_port 110

host() { case $1 in *:*) echo "$SRV_IP6" ;; *) echo "$SRV_IP" ;; esac; }
# mail_login FROM PROTO USER PASSWORD [MECHANISM]: one IMAP (LOGIN) or
# POP3 (USER/PASS) login, or a SASL exchange (PLAIN's response for any
# mechanism named); succeeds when the server took it.
mail_login() {
  in_atk python3 - "$(host "$1")" "$@" <<'PY'
import base64, socket, sys
host, src, proto, user, pw = sys.argv[1:6]
mech = sys.argv[6] if len(sys.argv) > 6 else ""
try:
    s = socket.create_connection((host, {"imap": 143, "pop3": 110}[proto]), timeout=30,
                                 source_address=(src, 0))
except OSError:
    sys.exit(1)  # refused: blocked
f = s.makefile("rb")
f.readline()
tag = "a " if proto == "imap" else ""
def send(line):  # the reply, past IMAP's untagged lines (courier's alerts)
    s.sendall(line.encode() + b"\r\n")
    while True:
        r = f.readline().decode(errors="replace")
        if not (tag and r.startswith("* ")):
            return r
if mech:
    r = send(tag + ("AUTHENTICATE " if tag else "AUTH ") + mech)
    if r.startswith("+"):
        r = send(base64.b64encode(b"\0%s\0%s" % (user.encode(), pw.encode())).decode())
elif tag:
    r = send('a LOGIN "%s" "%s"' % (user, pw))
else:
    send("USER " + user)
    r = send("PASS " + pw)
sys.exit(0 if r.startswith("a OK" if tag else "+OK") else 1)
PY
}
ATTEMPT=0
# One refused login, in turn: a wrong IMAP password, an unknown POP3 user
# whose name carries courier's fields with another address, a wrong
# password over IMAP's AUTHENTICATE PLAIN.
courier_fail() {  # courier_fail FROM
  ATTEMPT=$((ATTEMPT + 1))
  case $((ATTEMPT % 3)) in
    1) mail_login "$1" imap alice wrong-password ;;
    2) mail_login "$1" pop3 "x, ip=[203.0.113.79], port=[1]" wrong ;;
    0) mail_login "$1" imap alice wrong-password PLAIN ;;
  esac
  return 0
}

ulvo_start courier "$MAILLOG"
echo "== clients that log in"
for from in "$GOOD_IP" "$GOOD_IP6"; do
  check "$from logs in over IMAP" mail_login "$from" imap alice "$ALICE_PASSWORD"
  check "$from logs in over POP3" mail_login "$from" pop3 alice "$ALICE_PASSWORD" PLAIN
done
# A mechanism courier does not offer checks no password: never counted.
for i in 1 2 3; do
  check "$GOOD_IP is refused CRAM-MD5" not mail_login "$GOOD_IP" imap alice x CRAM-MD5
done
echo "== wrong passwords and unknown users, courier"
fails_then_blocked "$ATK_IP" courier_fail "$ATK_IP"
check "$ATK_IP refused" not mail_login "$ATK_IP" imap alice "$ALICE_PASSWORD"
fails_then_blocked "$ATK_IP6" courier_fail "$ATK_IP6"
check "$ATK_IP6 refused" not mail_login "$ATK_IP6" pop3 alice "$ALICE_PASSWORD"
sleep 2
for a in "$GOOD_IP" "$GOOD_IP6" 203.0.113.79; do
  spared "$a"
done
check "courier refused CRAM-MD5" grep -q "LOGIN FAILED, method=CRAM-MD5" "$MAILLOG"
check "the good client still logs in" mail_login "$GOOD_IP" pop3 alice "$ALICE_PASSWORD"
[ -z "${ULVO_CAPTURE:-}" ] || cp "$MAILLOG" "$ULVO_CAPTURE"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
