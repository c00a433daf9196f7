#!/usr/bin/env bash
# The dovecot and postfix-sasl filters against the real servers: Dovecot
# (IMAP and POP3, passwd-file users, its own log file) and Postfix's smtpd
# with Dovecot's SASL (logging through the test's syslog socket) in the
# server namespace; curl and swaks from the attacker namespace. A client
# that gets passwords wrong is blocked at the third failed login, by either
# filter and over either family; user names carrying another address or the
# servers' own words block only the true peer; a client that logs in, or
# asks for a mechanism the server lacks, is never blocked.
# Usage: filter_mail_test.sh path/to/ulvo
set -u
ULVO=$(realpath "${1:?usage: filter_mail_test.sh path/to/ulvo}")
. "$(dirname "$0")/../lib/filtertest.sh"
PFX=/usr/lib/postfix/sbin
need dovecot "$PFX/master" "$PFX/smtpd" curl swaks

filtertest_up
MAILLOG=$WORK/mail.log
DOVELOG=$WORK/dovecot.log
: >"$MAILLOG"
: >"$DOVELOG"

# Dovecot: plain-text logins without TLS, no failure delay (the default 2 s
# would only make the test slower), and an auth socket for Postfix.
mkdir -p "$WORK/dovecot-run" "$WORK/dovecot-state"
echo "alice:{CRYPT}$(openssl passwd -6 "$ALICE_PASSWORD")" >"$WORK/dovecot-users"
chmod 644 "$WORK/dovecot-users"
if [ "$RELEASE" = "Debian 13" ]; then
  # Dovecot 2.4 renamed most settings and wants the version it was written for.
  cat >"$WORK/dovecot.conf" <<CONF
dovecot_config_version = 2.4.1
dovecot_storage_version = 2.4.1
base_dir = $WORK/dovecot-run
state_dir = $WORK/dovecot-state
log_path = $DOVELOG
protocols = imap pop3
listen = *, ::
ssl = no
auth_allow_cleartext = yes
auth_mechanisms = plain login
auth_failure_delay = 0
mail_driver = maildir
mail_path = ~/Maildir
passdb passwd-file {
  passwd_file_path = $WORK/dovecot-users
}
userdb static {
  fields {
    uid = 1500
    gid = 1500
    home = $WORK/home
  }
}
service anvil {
  unix_listener anvil-auth-penalty {
    mode = 0
  }
}
service auth {
  unix_listener $WORK/dovecot-sasl {
    mode = 0666
  }
}
CONF
else
  cat >"$WORK/dovecot.conf" <<CONF
base_dir = $WORK/dovecot-run
state_dir = $WORK/dovecot-state
log_path = $DOVELOG
protocols = imap pop3
listen = *, ::
ssl = no
disable_plaintext_auth = no
auth_mechanisms = plain login
auth_failure_delay = 0
mail_location = maildir:~/Maildir
passdb {
  driver = passwd-file
  args = scheme=CRYPT $WORK/dovecot-users
}
userdb {
  driver = static
  args = uid=1500 gid=1500 home=$WORK/home
}
# Nor its growing delay for an address that keeps failing (up to 15 s a
# login): with the listener closed to the auth process it does without.
service anvil {
  unix_listener anvil-auth-penalty {
    mode = 0
  }
}
service auth {
  unix_listener $WORK/dovecot-sasl {
    mode = 0666
  }
}
CONF
fi
syslog_start "$MAILLOG"
service_start dovecot -F -c "$WORK/dovecot.conf"

# Postfix: master in the foreground with a configuration and queue of its
# own; only smtpd (AUTH offered without TLS) and the services it asks.
PCF=$WORK/postfix
mkdir -p "$PCF" "$WORK/spool/pid" "$WORK/spool/private" "$WORK/spool/public" "$WORK/postfix-data"
chown "$(uid_of postfix)" "$WORK/spool/private" "$WORK/spool/public" "$WORK/postfix-data"
cat >"$PCF/main.cf" <<CONF
compatibility_level = 3.6
queue_directory = $WORK/spool
data_directory = $WORK/postfix-data
myhostname = srv.example.test
mydestination =
alias_maps =
alias_database =
inet_interfaces = all
inet_protocols = all
smtpd_peername_lookup = no
smtpd_sasl_auth_enable = yes
smtpd_sasl_type = dovecot
smtpd_sasl_path = $WORK/dovecot-sasl
smtpd_tls_security_level = none
CONF
cat >"$PCF/master.cf" <<CONF
smtp      inet  n       -       n       -       -       smtpd
anvil     unix  -       -       n       -       1       anvil
proxymap  unix  -       -       n       -       -       proxymap
CONF
service_start "$PFX/master" -c "$PCF" -d
check "dovecot listens for IMAP" wait_port 143
check "dovecot listens for POP3" wait_port 110
check "postfix listens" wait_port 25

host() { case $1 in *:*) echo "[$SRV_IP6]" ;; *) echo "$SRV_IP" ;; esac; }
# mail_login FROM PROTO USER PASSWORD: one IMAP or POP3 login; succeeds
# when the server took it.
mail_login() {
  in_atk curl -sf -o /dev/null -g --max-time 20 --interface "$1" -u "$3:$4" "$2://$(host "$1")/"
}
# smtp_auth FROM USER PASSWORD: one SMTP AUTH LOGIN, quitting after it.
smtp_auth() {
  in_atk swaks --silent 2 --server "$(host "$1")" --port 25 --local-interface "$1" \
    --quit-after AUTH --auth LOGIN --auth-user "$2" --auth-password "$3" \
    --timeout 20 >/dev/null 2>&1
}
# smtp_raw FROM LINE...: an SMTP session of the given lines after EHLO,
# one reply read per line (what swaks refuses to send).
smtp_raw() {
  in_atk python3 - "$(host "$1" | tr -d '[]')" "$@" <<'PY'
import socket, sys
s = socket.create_connection((sys.argv[1], 25), timeout=20, source_address=(sys.argv[2], 0))
f = s.makefile("rb")
f.readline()
s.sendall(b"EHLO x\r\n")
while f.readline()[3:4] != b" ":
    pass
for line in sys.argv[3:] + ["QUIT"]:
    s.sendall(line.encode() + b"\r\n")
    f.readline()
PY
}
# imap_reset FROM: a wrong IMAP password, then the connection reset (Dovecot's
# reason then holds "read(size=N) failed").
imap_reset() {
  in_atk python3 - "$(host "$1" | tr -d '[]')" "$1" <<'PY'
import socket, struct, sys
s = socket.create_connection((sys.argv[1], 143), timeout=20, source_address=(sys.argv[2], 0))
f = s.makefile("rb")
f.readline()
s.sendall(b"a LOGIN alice wrong-password\r\n")
f.readline()
s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
s.close()
PY
}
ATTEMPT=0
# One failed Dovecot login, IMAP and POP3 in turn; the unknown user's name
# carries another address and Dovecot's own words.
dovecot_fail() {  # dovecot_fail FROM
  ATTEMPT=$((ATTEMPT + 1))
  case $((ATTEMPT % 3)) in
    1) mail_login "$1" imap alice wrong-password ;;
    2) mail_login "$1" pop3 "bob>, method=PLAIN, rip=203.0.113.79, lip=198.51.100.1, session=<x" wrong ;;
    0) imap_reset "$1" ;;
  esac
  return 0
}
# One failed SMTP AUTH, a known user and one whose name reads like the
# warning with another address.
postfix_fail() {  # postfix_fail FROM
  ATTEMPT=$((ATTEMPT + 1))
  case $((ATTEMPT % 2)) in
    1) smtp_auth "$1" alice wrong-password ;;
    0) smtp_auth "$1" "unknown[203.0.113.79]: SASL LOGIN authentication failed" wrong ;;
  esac
  return 0
}

ulvo_start dovecot "$DOVELOG" postfix-sasl "$MAILLOG"
echo "== clients that log in"
for from in "$GOOD_IP" "$GOOD_IP6"; do
  check "$from logs in over IMAP" mail_login "$from" imap alice "$ALICE_PASSWORD"
  check "$from logs in over POP3" mail_login "$from" pop3 alice "$ALICE_PASSWORD"
  check "$from authenticates over SMTP" smtp_auth "$from" alice "$ALICE_PASSWORD"
done
# A mechanism Dovecot does not offer fails in the server: never counted.
for i in 1 2 3 4; do
  check "$GOOD_IP asks for CRAM-MD5" smtp_raw "$GOOD_IP" "AUTH CRAM-MD5"
done
echo "== wrong passwords, dovecot"
fails_then_blocked "$ATK_IP" dovecot_fail "$ATK_IP"
check "$ATK_IP refused" not mail_login "$ATK_IP" imap alice "$ALICE_PASSWORD"
fails_then_blocked "$ATK_IP6" dovecot_fail "$ATK_IP6"
check "$ATK_IP6 refused" not mail_login "$ATK_IP6" pop3 alice "$ALICE_PASSWORD"
echo "== wrong passwords, postfix"
SMTP4=198.51.100.4
SMTP6=2001:db8::4
ip -n "$ATK" addr add "$SMTP4/24" dev "ua$$"
ip -n "$ATK" addr add "$SMTP6/64" dev "ua$$" nodad
fails_then_blocked "$SMTP4" postfix_fail "$SMTP4"
check "$SMTP4 refused" not smtp_auth "$SMTP4" alice "$ALICE_PASSWORD"
fails_then_blocked "$SMTP6" postfix_fail "$SMTP6"
check "$SMTP6 refused" not smtp_auth "$SMTP6" alice "$ALICE_PASSWORD"
sleep 2
for a in "$GOOD_IP" "$GOOD_IP6" 203.0.113.79; do
  spared "$a"
done
check "the good client still logs in" mail_login "$GOOD_IP" imap alice "$ALICE_PASSWORD"
check "postfix logged the failures" grep -q "SASL LOGIN authentication failed" "$MAILLOG"
check "postfix refused CRAM-MD5" grep -q "SASL CRAM-MD5 authentication failed: Invalid authentication mechanism" "$MAILLOG"
check "dovecot logged the reset" grep -q "read(size=[0-9]*) failed: Connection reset by peer (auth failed" "$DOVELOG"
[ -z "${ULVO_CAPTURE:-}" ] || cp "$MAILLOG" "$DOVELOG" "$ULVO_CAPTURE"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
