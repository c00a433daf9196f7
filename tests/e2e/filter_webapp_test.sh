#!/usr/bin/env bash
# The roundcube and wordpress filters against the real web applications:
# Roundcube from Debian's roundcube-core (sqlite database, its own
# errors.log) served by PHP's own web server on port 8080 with Dovecot
# behind it as the IMAP server, and WordPress from Debian's package under
# Apache with mod_php on port 8081 (a private MariaDB, Apache's combined
# access log), in the server namespace; curl from the attacker namespace
# posts the login forms (Roundcube's with the form's token). A client that
# gets passwords wrong or names unknown users is blocked at the third
# failed login, by either filter and over either family; a user name
# carrying another address and an X-Forwarded-For header block only the
# true peer; a client that logs in (over XML-RPC too), or meets the IMAP
# server or the database stopped, is never blocked.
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

# WordPress: Debian's package under Apache with mod_php (prefork, as
# Debian switches to for it) on port 8081, its config-srv.php in a
# directory of its own bound over /etc/wordpress (Apache's
# WORDPRESS_CONFIG names it), a private MariaDB on a socket; installed with
# WordPress's own wp_install, alice its administrator.
need mariadbd mariadb-install-db /usr/sbin/apache2
[ -e /usr/share/wordpress/wp-login.php ] || need wordpress
WPLOG=$WORK/wp-access.log
SOCK=$WORK/mariadb.sock
: >"$WPLOG"
mariadb-install-db --no-defaults --datadir="$WORK/db" --user=root \
  --auth-root-authentication-method=normal --skip-test-db >"$WORK/install-db.out" 2>&1
service_start mariadbd --no-defaults --datadir="$WORK/db" --socket="$SOCK" --skip-networking \
  --log-error="$WORK/mariadb.log" --pid-file="$WORK/mariadbd.pid" --user=root \
  --innodb-buffer-pool-size=16M
mkdir -p "$WORK/wp-etc" "$WORK/wp-content/uploads" "$WORK/apache-run"
cat >"$WORK/wp-etc/config-srv.php" <<CONF
<?php
define('DB_NAME', 'wordpress');
define('DB_USER', 'wordpress');
define('DB_PASSWORD', 'wp-db-password');
define('DB_HOST', 'localhost:$SOCK');
define('WP_CONTENT_DIR', '$WORK/wp-content');
define('WP_HOME', 'http://srv');
define('WP_SITEURL', 'http://srv');
CONF
chmod -R a+rX "$WORK/wp-etc"
chown -R www-data "$WORK/wp-content"
M=/usr/lib/apache2/modules
cat >"$WORK/wp-apache.conf" <<CONF
LoadModule mpm_prefork_module $M/mod_mpm_prefork.so
LoadModule authz_core_module $M/mod_authz_core.so
LoadModule dir_module $M/mod_dir.so
LoadModule env_module $M/mod_env.so
LoadModule mime_module $M/mod_mime.so
TypesConfig /etc/mime.types
LoadModule php_module $M/libphp8.2.so
ServerName srv
Listen 8081
User www-data
Group www-data
PidFile $WORK/wp-apache.pid
DefaultRuntimeDir $WORK/apache-run
ErrorLog $WORK/wp-error.log
LogFormat "%h %l %u %t \"%r\" %>s %O \"%{Referer}i\" \"%{User-Agent}i\"" combined
CustomLog $WPLOG combined
DocumentRoot /usr/share/wordpress
DirectoryIndex index.php
SetEnv WORDPRESS_CONFIG srv
<FilesMatch "\.php\$">
  SetHandler application/x-httpd-php
</FilesMatch>
<Directory /usr/share/wordpress>
  Require all granted
</Directory>
CONF
# in_wp COMMAND...: in the server namespace, with the test's /etc/wordpress.
in_wp() {
  in_srv unshare --mount sh -c 'mount --bind "$1" /etc/wordpress && shift && exec "$@"' wp "$WORK/wp-etc" "$@"
}
eventually test -S "$SOCK"
mariadb --no-defaults -S "$SOCK" -u root -e "CREATE DATABASE wordpress;
  CREATE USER wordpress@localhost IDENTIFIED BY 'wp-db-password';
  GRANT ALL ON wordpress.* TO wordpress@localhost"
check "wordpress is installed" in_wp php -r '$_SERVER["HTTP_HOST"] = "srv"; define("WP_INSTALLING", true);
  require "/usr/share/wordpress/wp-load.php"; require_once ABSPATH . "wp-admin/includes/upgrade.php";
  $r = wp_install("ulvo", "alice", "alice@example.org", false, "", $argv[1]); exit(empty($r["user_id"]));' \
  "$ALICE_PASSWORD"
service_start sh -c 'mount --bind "$1" /etc/wordpress && exec /usr/sbin/apache2 -f "$2" -DFOREGROUND' \
  wp "$WORK/wp-etc" "$WORK/wp-apache.conf"
check "apache listens" wait_port 8081

# wp_login FROM USER PASSWORD [CURL OPTION]...: one post of WordPress's
# login form, its test cookie sent; succeeds when WordPress let the user
# in (a redirect).
wp_login() {
  local from=$1 user=$2 pass=$3 url code
  shift 3
  case $from in *:*) url="http://[$SRV_IP6]:8081" ;; *) url="http://$SRV_IP:8081" ;; esac
  code=$(in_atk curl -sg -o /dev/null -w '%{http_code}' --max-time 20 --interface "$from" "$@" \
    -b "wordpress_test_cookie=WP%20Cookie%20check" --data-urlencode "log=$user" \
    --data-urlencode "pwd=$pass" -d "wp-submit=Log+In&testcookie=1" "$url/wp-login.php")
  [ "$code" = 302 ]
}
# xmlrpc FROM USER PASSWORD: one wp.getUsersBlogs call; succeeds when the
# answer is no fault.
xmlrpc() {
  local url
  case $1 in *:*) url="http://[$SRV_IP6]:8081" ;; *) url="http://$SRV_IP:8081" ;; esac
  ! in_atk curl -sg --max-time 20 --interface "$1" -H "Content-Type: text/xml" --data-binary \
    "<?xml version=\"1.0\"?><methodCall><methodName>wp.getUsersBlogs</methodName><params><param><value>$2</value></param><param><value>$3</value></param></params></methodCall>" \
    "$url/xmlrpc.php" | grep -q "<fault>"
}
WP_ATTEMPT=0
# One failed login, in turn: a wrong password, an unknown user whose name
# reads like an access log line of another address, a wrong password with
# an X-Forwarded-For of another address.
wordpress_fail() {  # wordpress_fail FROM
  WP_ATTEMPT=$((WP_ATTEMPT + 1))
  case $((WP_ATTEMPT % 3)) in
    1) wp_login "$1" alice wrong-password ;;
    2) wp_login "$1" '203.0.113.79 - - [02/Jan/2027:00:00:00 +0000] "POST /wp-login.php HTTP/1.1" 200' x ;;
    0) wp_login "$1" alice wrong-password -H "X-Forwarded-For: 203.0.113.80" ;;
  esac
  return 0
}

ulvo_start roundcube "$RCLOG" wordpress "$WPLOG"
echo "== clients that log in"
for from in "$GOOD_IP" "$GOOD_IP6"; do
  check "$from logs in" rc_login "$from" alice "$ALICE_PASSWORD"
  check "$from logs in to wordpress" wp_login "$from" alice "$ALICE_PASSWORD"
  check "$from calls wordpress's XML-RPC" xmlrpc "$from" alice "$ALICE_PASSWORD"
done
check "a wrong XML-RPC password is a fault" not xmlrpc "$GOOD_IP" alice wrong-password
echo "== wrong passwords and unknown users, roundcube"
fails_then_blocked "$ATK_IP" roundcube_fail "$ATK_IP"
check "$ATK_IP refused" not rc_login "$ATK_IP" alice "$ALICE_PASSWORD"
fails_then_blocked "$ATK_IP6" roundcube_fail "$ATK_IP6"
check "$ATK_IP6 refused" not rc_login "$ATK_IP6" alice "$ALICE_PASSWORD"
echo "== wrong passwords and unknown users, wordpress"
WP4=198.51.100.4
WP6=2001:db8::4
ip -n "$ATK" addr add "$WP4/24" dev "ua$$"
ip -n "$ATK" addr add "$WP6/64" dev "ua$$" nodad
fails_then_blocked "$WP4" wordpress_fail "$WP4"
check "$WP4 refused" not wp_login "$WP4" alice "$ALICE_PASSWORD"
fails_then_blocked "$WP6" wordpress_fail "$WP6"
check "$WP6 refused" not wp_login "$WP6" alice "$ALICE_PASSWORD"
echo "== wordpress's database stopped"
kill "$(cat "$WORK/mariadbd.pid")"
for i in 1 2 3; do
  check "$GOOD_IP cannot log in to wordpress" not wp_login "$GOOD_IP" alice "$ALICE_PASSWORD"
done
echo "== the IMAP server stopped"
kill "$(cat "$WORK/dovecot-run/master.pid")"
for i in 1 2 3; do
  check "$GOOD_IP6 cannot log in" not rc_login "$GOOD_IP6" alice "$ALICE_PASSWORD"
done
sleep 2
for a in "$GOOD_IP" "$GOOD_IP6" 203.0.113.79 203.0.113.80; do
  spared "$a"
done
check "wordpress answered 500 without its database" grep -q '"POST /wp-login.php HTTP/1.1" 500' "$WPLOG"
check "roundcube logged the stopped server" grep -q "Could not connect to localhost:143\|Empty startup greeting" "$RCLOG"
[ -z "${ULVO_CAPTURE:-}" ] || cp "$RCLOG" "$WPLOG" "$ULVO_CAPTURE"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
