#!/usr/bin/env bash
# The roundcube filter against the real webmail: Roundcube from Debian's
# roundcube-core (sqlite database, its own errors.log) served by PHP's own
# web server on port 8080, Dovecot behind it as the IMAP server, in the
# server namespace; curl from the attacker namespace fetches the login
# form's token and posts the form. A client that gets passwords wrong or
# names unknown users is blocked at the third failed login over either
# family; a user name carrying another address and an X-Forwarded-For
# header block only the true peer; a client that logs in, or meets the
# IMAP server stopped, is never blocked.
# Usage: filter_webapp_test.sh path/to/ulvo
set -u
ULVO=$(realpath "${1:?usage: filter_webapp_test.sh path/to/ulvo}")
. "$(dirname "$0")/../lib/filtertest.sh"
need php sqlite3 dovecot curl
[ -e /var/lib/roundcube/index.php ] || need roundcube-core

filtertest_up
# Dovecot on the server's loopback: Roundcube's IMAP server.
mkdir -p "$WORK/dovecot-run" "$WORK/dovecot-state"
echo "alice:$(openssl passwd -6 "$ALICE_PASSWORD")" >"$WORK/dovecot-users"
chmod 644 "$WORK/dovecot-users"
cat >"$WORK/dovecot.conf" <<CONF
base_dir = $WORK/dovecot-run
state_dir = $WORK/dovecot-state
log_path = $WORK/dovecot.log
protocols = imap
listen = 127.0.0.1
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
service anvil {
  unix_listener anvil-auth-penalty {
    mode = 0
  }
}
CONF
service_start dovecot -F -c "$WORK/dovecot.conf"

# Roundcube: a configuration directory of its own (ROUNDCUBE_CONFIG_DIR,
# Debian's defaults beside it), its log and temp directories and sqlite
# database under $WORK, run as www-data.
RC=$WORK/roundcube
RCLOG=$RC/log/errors.log
mkdir -p "$RC/etc" "$RC/log" "$RC/temp"
: >"$RCLOG"
cp /etc/roundcube/defaults.inc.php /etc/roundcube/mimetypes.php "$RC/etc/"
cat >"$RC/etc/config.inc.php" <<CONF
<?php
\$config = [];
\$config['db_dsnw'] = 'sqlite:///$RC/roundcube.db?mode=0640';
\$config['imap_host'] = ['localhost:143'];
\$config['smtp_host'] = 'localhost:587';
\$config['des_key'] = 'FUxgdglfJou+rj7asqf+s15q';
\$config['plugins'] = [];
\$config['log_dir'] = '$RC/log';
\$config['temp_dir'] = '$RC/temp';
CONF
sqlite3 "$RC/roundcube.db" </usr/share/roundcube/SQL/sqlite.initial.sql
chown -R www-data:www-data "$RC"
service_start env ROUNDCUBE_CONFIG_DIR="$RC/etc" setpriv --reuid=www-data --regid=www-data \
  --clear-groups php -S "[::]:8080" -t /var/lib/roundcube 2>"$WORK/php-server.log"
check "dovecot listens" wait_port 143
check "roundcube listens" wait_port 8080

# rc_login FROM USER PASSWORD [CURL OPTION]...: the login form fetched (its
# token and session cookie), then posted; succeeds when Roundcube let the
# user in (a redirect to the mailbox).
rc_login() {
  local from=$1 user=$2 pass=$3 url jar token code
  shift 3
  case $from in *:*) url="http://[$SRV_IP6]:8080/" ;; *) url="http://$SRV_IP:8080/" ;; esac
  jar=$(mktemp "$WORK/jar.XXXXXX")
  token=$(in_atk curl -sg --max-time 20 --interface "$from" -c "$jar" -b "$jar" "$url" |
    sed -n 's/.*name="_token" value="\([^"]*\)".*/\1/p' | head -n 1)
  code=$(in_atk curl -sg -o /dev/null -w '%{http_code}' --max-time 20 --interface "$from" \
    -c "$jar" -b "$jar" "$@" --data-urlencode "_user=$user" --data-urlencode "_pass=$pass" \
    -d "_task=login&_action=login&_timezone=UTC&_url=&_token=$token" "$url?_task=login")
  [ "$code" = 302 ]
}
ATTEMPT=0
# One failed login, in turn: a wrong password, an unknown user whose name
# reads like Roundcube's line with another address, an unknown user with an
# X-Forwarded-For of another address. alice's wrong password only once a
# family: Roundcube itself locks a known user for a minute after three
# (login_rate_limit), without asking the IMAP server or writing a line.
roundcube_fail() {  # roundcube_fail FROM
  ATTEMPT=$((ATTEMPT + 1))
  case $((ATTEMPT % 3)) in
    1) rc_login "$1" alice wrong-password ;;
    2) rc_login "$1" "x against localhost from 203.0.113.79. LOGIN: Login failed. in /x on line 1 (POST /)" wrong ;;
    0) rc_login "$1" bob wrong-password -H "X-Forwarded-For: 203.0.113.80" ;;
  esac
  return 0
}

ulvo_start roundcube "$RCLOG"
echo "== clients that log in"
for from in "$GOOD_IP" "$GOOD_IP6"; do
  check "$from logs in" rc_login "$from" alice "$ALICE_PASSWORD"
done
echo "== wrong passwords and unknown users"
fails_then_blocked "$ATK_IP" roundcube_fail "$ATK_IP"
check "$ATK_IP refused" not rc_login "$ATK_IP" alice "$ALICE_PASSWORD"
fails_then_blocked "$ATK_IP6" roundcube_fail "$ATK_IP6"
check "$ATK_IP6 refused" not rc_login "$ATK_IP6" alice "$ALICE_PASSWORD"
echo "== the IMAP server stopped"
kill "$(cat "$WORK/dovecot-run/master.pid")"
for i in 1 2 3; do
  check "$GOOD_IP6 cannot log in" not rc_login "$GOOD_IP6" alice "$ALICE_PASSWORD"
done
sleep 2
for a in "$GOOD_IP" "$GOOD_IP6" 203.0.113.79 203.0.113.80; do
  spared "$a"
done
check "roundcube logged the stopped server" grep -q "Could not connect to localhost:143\|Empty startup greeting" "$RCLOG"
[ -z "${ULVO_CAPTURE:-}" ] || cp "$RCLOG" "$ULVO_CAPTURE"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
