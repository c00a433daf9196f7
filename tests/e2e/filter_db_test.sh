#!/usr/bin/env bash
# The postgresql filters against the real server: a private PostgreSQL 15
# cluster (its own data directory and log, the address in each line's
# prefix) in the server namespace, psql from the attacker namespace. A
# client that gets the password wrong or names an unknown user is blocked
# at the third failure over either family; a user name carrying another
# address blocks only the true peer; a client that logs in, or whose login
# fails in the server's own LDAP back end or that pg_hba.conf refuses, is
# never blocked. The aggressive variant, a daemon of its own, blocks a
# client that pg_hba.conf keeps refusing without a password.
# Usage: filter_db_test.sh path/to/ulvo
set -u
ULVO=$(realpath "${1:?usage: filter_db_test.sh path/to/ulvo}")
. "$(dirname "$0")/../lib/filtertest.sh"
PGBIN=/usr/lib/postgresql/15/bin
need "$PGBIN/postgres" "$PGBIN/initdb" psql

filtertest_up
PGDATA=$WORK/pg
PGLOG=$WORK/postgresql.log
mkdir -p "$PGDATA" "$WORK/pg-socket"
chown postgres "$PGDATA" "$WORK/pg-socket"
: >"$PGLOG"
chown postgres "$PGLOG"
echo "$ALICE_PASSWORD" >"$WORK/pg-pw"
chmod 644 "$WORK/pg-pw"
check "the cluster is made" runuser -u postgres -- "$PGBIN/initdb" -D "$PGDATA" -U postgres \
  --pwfile="$WORK/pg-pw" -A scram-sha-256 >"$WORK/initdb.out" 2>&1
# carol may never log in over the network (reject); dave is checked by an
# LDAP server that is not there (the server's fault).
cat >"$PGDATA/pg_hba.conf" <<CONF
local all all trust
host all carol all reject
host all dave all ldap ldapserver=127.0.0.1 ldapport=9 ldapprefix="cn=" ldapsuffix=",dc=example,dc=test"
host postgres all 198.51.100.0/24 scram-sha-256
host postgres all 2001:db8::/64 scram-sha-256
CONF
service_start runuser -u postgres -- "$PGBIN/postgres" -D "$PGDATA" -c listen_addresses='*' \
  -c unix_socket_directories="$WORK/pg-socket" -c "log_line_prefix=%m [%p] %h %q%u@%d " \
  -c logging_collector=off -c log_destination=stderr 2>>"$PGLOG"
check "postgres listens" wait_port 5432 || exit 1
# TCP listens before the Unix socket is made and before recovery ends.
check "postgres is ready" wait_for "$PGLOG" "database system is ready to accept connections" 60
check "alice is made" runuser -u postgres -- psql -h "$WORK/pg-socket" -qAt \
  -c "CREATE USER alice PASSWORD '$ALICE_PASSWORD'"

# pg_login FROM USER PASSWORD [DATABASE]: one login and a query; succeeds
# when the server let the user in. Only postgres is open to the network.
pg_login() {
  local host=$SRV_IP
  case $1 in *:*) host=$SRV_IP6 ;; esac
  ip -n "$ATK" route replace "$host" dev "ua$$" src "$1"
  in_atk env PGPASSWORD="$3" PGCONNECT_TIMEOUT=20 psql -w -h "$host" -U "$2" -d "${4:-postgres}" \
    -qAt -c 'SELECT 1' >/dev/null 2>&1
}
ATTEMPT=0
# One failed login: a wrong password, an unknown user, a user name that
# reads like the server's line with another address.
pg_fail() {  # pg_fail FROM
  ATTEMPT=$((ATTEMPT + 1))
  case $((ATTEMPT % 3)) in
    1) pg_login "$1" alice wrong-password ;;
    2) pg_login "$1" nosuch wrong ;;
    0) pg_login "$1" "x\" 203.0.113.79 x@x FATAL:  password authentication failed for user \"x" wrong ;;
  esac
  return 0
}

ulvo_start postgresql "$PGLOG"
echo "== a client that logs in"
for from in "$GOOD_IP" "$GOOD_IP6"; do
  check "$from logs in" pg_login "$from" alice "$ALICE_PASSWORD"
done
for i in 1 2 3 4; do
  check "$GOOD_IP meets the missing LDAP server" not pg_login "$GOOD_IP" dave "$ALICE_PASSWORD"
  check "$GOOD_IP is refused by pg_hba.conf" not pg_login "$GOOD_IP" carol "$ALICE_PASSWORD"
  check "$GOOD_IP has no pg_hba.conf entry" not pg_login "$GOOD_IP" alice "$ALICE_PASSWORD" other
done
echo "== refused logins"
fails_then_blocked "$ATK_IP" pg_fail "$ATK_IP"
check "$ATK_IP refused" not pg_login "$ATK_IP" alice "$ALICE_PASSWORD"
fails_then_blocked "$ATK_IP6" pg_fail "$ATK_IP6"
check "$ATK_IP6 refused" not pg_login "$ATK_IP6" alice "$ALICE_PASSWORD"
sleep 2
for a in "$GOOD_IP" "$GOOD_IP6" 203.0.113.79; do
  spared "$a"
done
check "the good client still logs in" pg_login "$GOOD_IP" alice "$ALICE_PASSWORD"
echo "== the aggressive variant: refusals by pg_hba.conf"
daemon_stop
HBA4=198.51.100.5
ip -n "$ATK" addr add "$HBA4/24" dev "ua$$"
ulvo_start postgresql-aggressive "$PGLOG"
hba_fail() {  # hba_fail FROM
  ATTEMPT=$((ATTEMPT + 1))
  case $((ATTEMPT % 2)) in
    1) pg_login "$1" carol "$ALICE_PASSWORD" ;;
    0) pg_login "$1" alice "$ALICE_PASSWORD" other ;;
  esac
  return 0
}
fails_then_blocked "$HBA4" hba_fail "$HBA4"
check "the server logged the LDAP failure" grep -q 'LDAP authentication failed for user "dave"' "$PGLOG"
[ -z "${ULVO_CAPTURE:-}" ] || cp "$PGLOG" "$ULVO_CAPTURE"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
