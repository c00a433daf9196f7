#!/usr/bin/env bash
# The courier and cyrus filters against the real servers: Courier's IMAP
# and POP3 (couriertcpd under courierlogger as Debian runs them,
# authdaemond with PAM) on ports 143 and 110, and Cyrus's (cyrmaster,
# sasldb as Debian configures it) on ports 1143 and 1110, both logging
# through the test's syslog socket, in the server namespace; a Python
# client from the attacker namespace. Both conflict as packages with the
# Dovecot of the mail test and with each other: their packages are
# unpacked into a cache (tests/lib/unpacked.sh) and run over the host's
# /usr and /etc in each service's own mount namespace. A client that gets
# passwords wrong or names unknown users is blocked at the third refused
# login, on either server and over either family; user names carrying
# another address block only the true peer; a client that logs in, asks
# for a mechanism the server does not offer or meets the server's own
# fault (cyrus's sasldb unreadable) is never blocked.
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
CYRUS=$(unpacked_root cyrus cyrus-common cyrus-imapd cyrus-pop3d libmspack0 libclamav12 \
  libical3 libxapian30 libzephyr4 libsasl2-modules-db sasl2-bin) || {
  echo "FAILED: cyrus's packages could not be downloaded"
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

# Cyrus: Debian's imapd.conf where it matters (auxprop with sasldb,
# plain-text logins allowed, the inbox made at the first login), its
# directories under $WORK, a user cyrus to run as; only imapd and pop3d.
CY=$WORK/cyrus
mkdir -p "$WORK/cyrus-etc" "$CY/spool" "$CY"/lib/{db,socket,log,msg,proc,ptclient,quota,sieve,user}
echo "cyrus:x:1600:8:Cyrus:$CY:/bin/false" >>"$WORK/passwd"
echo "cyrus:!:19000::::::" >>"$WORK/shadow"
cat >"$WORK/cyrus-etc/imapd.conf" <<CONF
configdirectory: $CY/lib
proc_path: /run/cyrus/proc
mboxname_lockpath: /run/cyrus/lock
defaultpartition: default
partition-default: $CY/spool
autocreate_quota: 0
allowplaintext: yes
sasl_pwcheck_method: auxprop
sasl_auxprop_plugin: sasldb
sasl_sasldb_path: $CY/sasldb2
sasl_mech_list: PLAIN LOGIN
syslog_prefix: cyrus
CONF
cat >"$WORK/cyrus-etc/cyrus.conf" <<CONF
START {
  recover cmd="/usr/sbin/cyrus ctl_cyrusdb -r"
}
SERVICES {
  imap cmd="imapd -U 30" listen="1143" prefork=0
  pop3 cmd="pop3d -U 30" listen="1110" prefork=0
}
EVENTS {
}
CONF
echo "$ALICE_PASSWORD" | LD_LIBRARY_PATH=$CYRUS/usr/lib/x86_64-linux-gnu \
  "$CYRUS/usr/sbin/saslpasswd2" -p -c -f "$CY/sasldb2" alice
chown -R 1600:8 "$CY"
service_start "${UNPACKED_EXEC[@]}" "$CYRUS" "$WORK/cyrus-etc" sh -c \
  'mkdir -p /run/cyrus/proc /run/cyrus/lock && chown -R cyrus /run/cyrus && exec /usr/sbin/cyrmaster -D'
check "courier listens for IMAP" wait_port 143
check "courier listens for POP3" wait_port 110
check "cyrus listens for IMAP" wait_port 1143
check "cyrus listens for POP3" wait_port 1110

host() { case $1 in *:*) echo "$SRV_IP6" ;; *) echo "$SRV_IP" ;; esac; }
# mail_login FROM PROTO[:PORT] USER PASSWORD [MECHANISM]: one IMAP (LOGIN)
# or POP3 (USER/PASS) login, or a SASL exchange (PLAIN's response for any
# mechanism named); succeeds when the server took it.
mail_login() {
  in_atk python3 - "$(host "$1")" "$@" <<'PY'
import base64, socket, sys
host, src, service, user, pw = sys.argv[1:6]
mech = sys.argv[6] if len(sys.argv) > 6 else ""
proto, _, port = service.partition(":")
try:
    s = socket.create_connection((host, int(port or {"imap": 143, "pop3": 110}[proto])), timeout=30,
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
# The same for cyrus, the user name reading like its line with another
# address and a reason of the server's own.
cyrus_fail() {  # cyrus_fail FROM
  ATTEMPT=$((ATTEMPT + 1))
  case $((ATTEMPT % 3)) in
    1) mail_login "$1" imap:1143 alice wrong-password ;;
    2) mail_login "$1" pop3:1110 "x] [203.0.113.79] plain (y" wrong ;;
    0) mail_login "$1" pop3:1110 alice wrong-password PLAIN ;;
  esac
  return 0
}

ulvo_start courier "$MAILLOG" cyrus "$MAILLOG"
echo "== clients that log in"
for from in "$GOOD_IP" "$GOOD_IP6"; do
  check "$from logs in over IMAP" mail_login "$from" imap alice "$ALICE_PASSWORD"
  check "$from logs in over POP3" mail_login "$from" pop3 alice "$ALICE_PASSWORD" PLAIN
  check "$from logs in to cyrus over IMAP" mail_login "$from" imap:1143 alice "$ALICE_PASSWORD"
  check "$from logs in to cyrus over POP3" mail_login "$from" pop3:1110 alice "$ALICE_PASSWORD"
done
# A mechanism the server does not offer checks no password, nor does a
# sasldb cyrus cannot read: never counted (side by side, each server delays
# its refusals; the log checks at the end tell they happened).
chmod 000 "$CY/sasldb2"
for i in 1 2 3; do
  mail_login "$GOOD_IP" imap alice x CRAM-MD5 &
  p1=$!
  mail_login "$GOOD_IP" pop3:1110 alice x CRAM-MD5 &
  p2=$!
  mail_login "$GOOD_IP6" imap:1143 alice "$ALICE_PASSWORD"
  wait "$p1" "$p2"
done
chmod 600 "$CY/sasldb2"
echo "== wrong passwords and unknown users, courier"
fails_then_blocked "$ATK_IP" courier_fail "$ATK_IP"
check "$ATK_IP refused" not mail_login "$ATK_IP" imap alice "$ALICE_PASSWORD"
fails_then_blocked "$ATK_IP6" courier_fail "$ATK_IP6"
check "$ATK_IP6 refused" not mail_login "$ATK_IP6" pop3 alice "$ALICE_PASSWORD"
echo "== wrong passwords and unknown users, cyrus"
CY4=198.51.100.4
CY6=2001:db8::4
ip -n "$ATK" addr add "$CY4/24" dev "ua$$"
ip -n "$ATK" addr add "$CY6/64" dev "ua$$" nodad
fails_then_blocked "$CY4" cyrus_fail "$CY4"
check "$CY4 refused" not mail_login "$CY4" imap:1143 alice "$ALICE_PASSWORD"
fails_then_blocked "$CY6" cyrus_fail "$CY6"
check "$CY6 refused" not mail_login "$CY6" pop3:1110 alice "$ALICE_PASSWORD"
sleep 2
for a in "$GOOD_IP" "$GOOD_IP6" 203.0.113.79; do
  spared "$a"
done
check "courier refused CRAM-MD5" grep -q "LOGIN FAILED, method=CRAM-MD5" "$MAILLOG"
check "cyrus refused CRAM-MD5" grep -q "CRAM-MD5 (-notset-) \[no mechanism available\]" "$MAILLOG"
check "cyrus could not read its sasldb" grep -q "\[SASL(-1): generic failure" "$MAILLOG"
check "the good client still logs in" mail_login "$GOOD_IP" pop3 alice "$ALICE_PASSWORD"
[ -z "${ULVO_CAPTURE:-}" ] || cp "$MAILLOG" "$ULVO_CAPTURE"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
