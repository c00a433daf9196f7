#!/usr/bin/env bash
# The mariadb filter against the real server: a private mariadbd (its own
# data directory, socket and error log, warnings at level 2, no name
# resolution) in the server namespace, the mariadb client from the attacker
# namespace. A client that gets the password wrong, names an unknown user,
# sends no password or names a socket-only user is blocked at the fourth
# refused login, over either
# family; a user name carrying another address and the server's own words
# blocks only the true peer; a client that logs in is never blocked.
# Usage: filter_mariadb_test.sh path/to/ulvo
set -u
ULVO=$(realpath "${1:?usage: filter_mariadb_test.sh path/to/ulvo}")
. "$(dirname "$0")/../lib/filtertest.sh"
need mariadbd mariadb-install-db mariadb

filtertest_up
DBLOG=$WORK/mariadb.log
SOCK=$WORK/mariadb.sock
: >"$DBLOG"
check "the data directory is made" service_run \
  mariadb-install-db --no-defaults --datadir="$WORK/db" --user=root \
  --auth-root-authentication-method=normal --skip-test-db >"$WORK/install-db.out" 2>&1
service_start mariadbd --no-defaults --datadir="$WORK/db" --socket="$SOCK" --port=3306 \
  --bind-address='*' --log-warnings=2 --skip-name-resolve --log-error="$DBLOG" \
  --pid-file="$WORK/mariadbd.pid" --user=root --innodb-buffer-pool-size=16M
check "mariadbd listens" wait_port 3306
check "alice is made" mariadb --no-defaults -S "$SOCK" -u root \
  -e "CREATE USER alice@'%' IDENTIFIED BY '$ALICE_PASSWORD'"
# carol logs in through the server's socket only: over TCP she is refused
# without a password being checked.
check "carol is made" mariadb --no-defaults -S "$SOCK" -u root \
  -e "CREATE USER carol@'%' IDENTIFIED VIA unix_socket"

# db_login FROM USER [PASSWORD]: one login and a query; succeeds when the
# server let the user in. No PASSWORD: the client sends none.
db_login() {
  local host=$SRV_IP
  case $1 in *:*) host=$SRV_IP6 ;; esac
  # The client cannot choose its source address: a route to the server
  # from FROM does.
  ip -n "$ATK" route replace "$host" dev "ua$$" src "$1"
  in_atk mariadb --no-defaults -h "$host" -P 3306 --connect-timeout=20 \
    -u "$2" ${3+"-p$3"} -e 'SELECT 1' >/dev/null 2>&1
}
ATTEMPT=0
# One refused login, in turn a wrong password, an unknown user without
# one, a user name that reads like the server's line with another address
# and a socket-only user over TCP: four kinds, four refusals block.
TIMESMAX=4
db_fail() {  # db_fail FROM
  ATTEMPT=$((ATTEMPT + 1))
  case $((ATTEMPT % 4)) in
    3) db_login "$1" carol wrong ;;
    1) db_login "$1" alice wrong-password ;;
    2) db_login "$1" root ;;
    0) db_login "$1" "x'@'203.0.113.79' (using password: YES)" wrong ;;
  esac
  return 0
}

ulvo_start mariadb "$DBLOG"
echo "== a client that logs in"
for from in "$GOOD_IP" "$GOOD_IP6"; do
  check "$from logs in" db_login "$from" alice "$ALICE_PASSWORD"
done
echo "== refused logins"
fails_then_blocked "$ATK_IP" db_fail "$ATK_IP"
check "$ATK_IP refused" not db_login "$ATK_IP" alice "$ALICE_PASSWORD"
fails_then_blocked "$ATK_IP6" db_fail "$ATK_IP6"
check "$ATK_IP6 refused" not db_login "$ATK_IP6" alice "$ALICE_PASSWORD"
sleep 2
for a in "$GOOD_IP" "$GOOD_IP6" 203.0.113.79; do
  spared "$a"
done
check "the good client still logs in" db_login "$GOOD_IP" alice "$ALICE_PASSWORD"
[ -z "${ULVO_CAPTURE:-}" ] || cp "$DBLOG" "$ULVO_CAPTURE"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
