#!/usr/bin/env bash
# The exim filter against the real server: Exim 4 (exim4-daemon-light,
# unpacked from its package into a cache directory, since it conflicts with
# the Postfix the mail test installs) with LOGIN and PLAIN authenticators
# checking a fixed account, its own main log, in the server namespace;
# swaks and raw SMTP from the attacker namespace. A client that gets the
# password wrong, or sends junk commands, is blocked at the fifth failure
# over either family; a user name carrying another address blocks only the
# true peer; a client that authenticates, gives up AUTH, or meets the
# server's own fault (an authenticator whose secrets file is gone), is
# never blocked.
# Usage: filter_mta_test.sh path/to/ulvo
set -u
ULVO=$(realpath "${1:?usage: filter_mta_test.sh path/to/ulvo}")
. "$(dirname "$0")/../lib/filtertest.sh"
need swaks python3

# Unpacked when missing: the server and the one library Debian 12 lacks
# without it. Kept between runs, outside the tree.
EXIM_ROOT=${ULVO_TEST_CACHE:-/var/cache/ulvo-tests}/exim
EXIM=$EXIM_ROOT/usr/sbin/exim4
if [ ! -x "$EXIM" ]; then
  tmp=$(mktemp -d)
  chmod 755 "$tmp"  # apt downloads as _apt
  if (cd "$tmp" && apt-get download -qq exim4-daemon-light libidn12); then
    mkdir -p "$EXIM_ROOT"
    for deb in "$tmp"/*.deb; do dpkg-deb -x "$deb" "$EXIM_ROOT"; done
  fi
  rm -rf "$tmp"
fi
need "$EXIM"
export LD_LIBRARY_PATH=$EXIM_ROOT/usr/lib/x86_64-linux-gnu

filtertest_up
# Exim runs as Debian-exim, which the host need not have.
echo "Debian-exim:x:1501:1501::$WORK:/usr/sbin/nologin" >>"$WORK/passwd"
echo "Debian-exim:!:19000::::::" >>"$WORK/shadow"
echo "Debian-exim:x:1501:" >>"$WORK/group"
EXIMLOG=$WORK/exim-main.log
mkdir -p "$WORK/exim-spool"
chown 1501:1501 "$WORK/exim-spool"
touch "$EXIMLOG" "$WORK/exim-reject.log" "$WORK/exim-panic.log"
chown 1501:1501 "$EXIMLOG" "$WORK/exim-reject.log" "$WORK/exim-panic.log"
# AUTH offered without TLS; no reverse lookups (the address stands alone in
# the lines); CRAM-MD5's secrets in a file that is not there.
cat >"$WORK/exim.conf" <<CONF
primary_hostname = srv.example.test
spool_directory = $WORK/exim-spool
log_file_path = $WORK/exim-%s.log
daemon_smtp_ports = 25
host_lookup =
rfc1413_hosts =
tls_advertise_hosts =
auth_advertise_hosts = *
acl_smtp_rcpt = rcpt
begin acl
rcpt:
  accept authenticated = *
  deny message = relay not permitted
begin authenticators
login:
  driver = plaintext
  public_name = LOGIN
  server_prompts = Username:: : Password::
  server_condition = \${if and{{eq{\$auth1}{alice}}{eq{\$auth2}{$ALICE_PASSWORD}}}}
  server_set_id = \$auth1
plain:
  driver = plaintext
  public_name = PLAIN
  server_prompts = :
  server_condition = \${if and{{eq{\$auth2}{alice}}{eq{\$auth3}{$ALICE_PASSWORD}}}}
  server_set_id = \$auth2
cram:
  driver = cram_md5
  public_name = CRAM-MD5
  server_secret = \${lookup{\$auth1}lsearch{$WORK/no-secrets}}
  server_set_id = \$auth1
CONF
service_start "$EXIM" -C "$WORK/exim.conf" -bdf -oX 25
check "exim listens" wait_port 25 || exit 1

host() { case $1 in *:*) echo "[$SRV_IP6]" ;; *) echo "$SRV_IP" ;; esac; }
# smtp_auth FROM MECH USER PASSWORD: one SMTP AUTH, quitting after it;
# succeeds when the server took it.
smtp_auth() {
  in_atk swaks --silent 2 --server "$(host "$1")" --port 25 --local-interface "$1" \
    --quit-after AUTH --auth "$2" --auth-user "$3" --auth-password "$4" \
    --timeout 20 >/dev/null 2>&1
}
# smtp_raw FROM HELO LINE...: an SMTP session of the given lines after
# EHLO HELO, one reply read per line (what swaks does not send).
smtp_raw() {
  in_atk python3 - "$(host "$1" | tr -d '[]')" "$@" <<'PY'
import socket, sys
s = socket.create_connection((sys.argv[1], 25), timeout=20, source_address=(sys.argv[2], 0))
f = s.makefile("rb")
f.readline()
s.sendall(b"EHLO " + sys.argv[3].encode() + b"\r\n")
while f.readline()[3:4] not in (b" ", b""):
    pass
for line in sys.argv[4:] + ["QUIT"]:
    s.sendall(line.encode() + b"\r\n")
    f.readline()
PY
}
ATTEMPT=0
TIMESMAX=5
# One failed AUTH: LOGIN and PLAIN in turn, a user name that reads like
# Exim's line with another address, and an EHLO naming another address;
# or a session Exim drops for junk commands.
exim_fail() {  # exim_fail FROM
  ATTEMPT=$((ATTEMPT + 1))
  case $((ATTEMPT % 5)) in
    4) smtp_raw "$1" client.example $(for i in 1 2 3 4; do echo BOGUS; done) ;;
    3) smtp_raw "$1" "[203.0.113.79]" "AUTH PLAIN $(printf '\0alice\0wrong' | base64)" ;;
    1) smtp_auth "$1" LOGIN alice wrong-password ;;
    2) smtp_auth "$1" PLAIN bob wrong ;;
    0) smtp_auth "$1" LOGIN "x) [203.0.113.79]: 535 Incorrect authentication data (set_id=x" wrong ;;
  esac
  return 0
}

ulvo_start exim "$EXIMLOG"
echo "== clients that authenticate"
for from in "$GOOD_IP" "$GOOD_IP6"; do
  check "$from authenticates with LOGIN" smtp_auth "$from" LOGIN alice "$ALICE_PASSWORD"
  check "$from authenticates with PLAIN" smtp_auth "$from" PLAIN alice "$ALICE_PASSWORD"
done
# AUTH given up, malformed or of a mechanism not offered: no password was
# checked. The authenticator's secrets gone: the server's fault. Neither
# counts.
for i in 1 2 3 4; do
  check "$GOOD_IP gives up AUTH" smtp_raw "$GOOD_IP" client.example "AUTH LOGIN" "*" \
    "AUTH PLAIN !!!" "AUTH DIGEST-MD5"
  check "$GOOD_IP meets the missing secrets file" not smtp_auth "$GOOD_IP" CRAM-MD5 alice "$ALICE_PASSWORD"
done
echo "== wrong passwords"
fails_then_blocked "$ATK_IP" exim_fail "$ATK_IP"
check "$ATK_IP refused" not smtp_auth "$ATK_IP" LOGIN alice "$ALICE_PASSWORD"
fails_then_blocked "$ATK_IP6" exim_fail "$ATK_IP6"
check "$ATK_IP6 refused" not smtp_auth "$ATK_IP6" PLAIN alice "$ALICE_PASSWORD"
sleep 2
for a in "$GOOD_IP" "$GOOD_IP6" 203.0.113.79; do
  spared "$a"
done
check "the good client still authenticates" smtp_auth "$GOOD_IP" LOGIN alice "$ALICE_PASSWORD"
check "exim logged the missing secrets file" grep -q "authenticator failed.*: 435 " "$EXIMLOG"
[ -z "${ULVO_CAPTURE:-}" ] || cp "$EXIMLOG" "$ULVO_CAPTURE"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
