#!/usr/bin/env bash
# The squid and haproxy filters against the real proxies: Squid (basic proxy
# authentication from an htpasswd file, its own access log, no cache) in
# the server namespace, curl through it from the attacker namespace, to a
# web server of the server namespace. A client that gets the proxy
# password wrong or names an unknown user is blocked at the third failure
# over either family; a user name carrying another address blocks only the
# true peer; a client that authenticates, and the challenge a client meets
# before it sends credentials, are never counted. squid-aggressive, a
# daemon of its own, also blocks a client that keeps asking for what the
# proxy denies. HAProxy (basic authentication from a userlist in front
# of the same origin, logging through the test's syslog socket, the
# Authorization header's first byte captured) blocks a client that gets
# the password wrong, never one that logs in or meets the challenge.
# Usage: filter_proxy_test.sh path/to/ulvo
set -u
ULVO=$(realpath "${1:?usage: filter_proxy_test.sh path/to/ulvo}")
. "$(dirname "$0")/../lib/filtertest.sh"
need squid /usr/lib/squid/basic_ncsa_auth haproxy curl htpasswd python3 socat

filtertest_up
SQUIDLOG=$WORK/squid-access.log
mkdir -p "$WORK/squid" "$WORK/www"
chown proxy:proxy "$WORK/squid"
touch "$SQUIDLOG" "$WORK/squid-cache.log"
chown proxy:proxy "$SQUIDLOG" "$WORK/squid-cache.log"
htpasswd -bc "$WORK/squid-users" alice "$ALICE_PASSWORD" 2>/dev/null
chmod 644 "$WORK/squid-users"
echo hello >"$WORK/www/index.html"
# The origin server: a tiny one on port 8081 of the server namespace.
service_start python3 -m http.server 8081 --bind 198.51.100.1 --directory "$WORK/www" >/dev/null 2>&1
cat >"$WORK/squid.conf" <<CONF
http_port 3128
pid_filename none
cache deny all
cache_mem 8 MB
access_log $SQUIDLOG squid
cache_log $WORK/squid-cache.log
coredump_dir $WORK/squid
auth_param basic program /usr/lib/squid/basic_ncsa_auth $WORK/squid-users
auth_param basic children 2 startup=1
acl users proxy_auth REQUIRED
# -n: no reverse lookup of an address in the URL (no DNS here)
acl forbidden dstdomain -n .forbidden.test
http_access deny forbidden
http_access allow users
http_access deny all
CONF
service_start squid -N -f "$WORK/squid.conf"
check "squid listens" wait_port 3128 || exit 1
check "the origin listens" wait_port 8081
HALOG=$WORK/haproxy.log
: >"$HALOG"
syslog_start "$HALOG"
cat >"$WORK/haproxy.cfg" <<CONF
global
  log $WORK/devlog local0
defaults
  mode http
  log global
  option httplog
  timeout connect 5s
  timeout client 20s
  timeout server 20s
userlist users
  user alice insecure-password $ALICE_PASSWORD
frontend web
  bind :::8080 v4v6
  capture request header Authorization len 1
  http-request auth realm test unless { http_auth(users) }
  default_backend origin
backend origin
  server origin 198.51.100.1:8081
CONF
service_start haproxy -W -db -f "$WORK/haproxy.cfg"
check "haproxy listens" wait_port 8080 || exit 1

# via_proxy FROM [USER PASSWORD [URL]]: one request through the proxy;
# succeeds when the page came.
via_proxy() {
  local host=$SRV_IP
  case $1 in *:*) host="[$SRV_IP6]" ;; esac
  in_atk curl -sf -o /dev/null -g --max-time 20 --interface "$1" -x "http://$host:3128" \
    ${2+--proxy-user "$2:$3"} "${4:-http://198.51.100.1:8081/}"
}
# ha_get FROM [USER PASSWORD]: one request to HAProxy; succeeds when the
# page came.
ha_get() {
  local host=$SRV_IP
  case $1 in *:*) host="[$SRV_IP6]" ;; esac
  in_atk curl -sf -o /dev/null -g --max-time 20 --interface "$1" ${2+-u "$2:$3"} "http://$host:8080/"
}
ha_fail() {  # ha_fail FROM
  ATTEMPT=$((ATTEMPT + 1))
  case $((ATTEMPT % 2)) in
    1) ha_get "$1" alice wrong-password ;;
    0) ha_get "$1" "x} 203.0.113.79:1 [x] web web/<NOSRV> 401" wrong ;;
  esac
  return 0
}
ATTEMPT=0
# One refused login: a wrong password, an unknown user whose name reads
# like the access log's fields with another address.
squid_fail() {  # squid_fail FROM
  ATTEMPT=$((ATTEMPT + 1))
  case $((ATTEMPT % 2)) in
    1) via_proxy "$1" alice wrong-password ;;
    0) via_proxy "$1" "x 203.0.113.79 TCP_DENIED/407" wrong ;;
  esac
  return 0
}

ulvo_start squid "$SQUIDLOG"
echo "== clients that authenticate"
for from in "$GOOD_IP" "$GOOD_IP6"; do
  check "$from gets the page" via_proxy "$from" alice "$ALICE_PASSWORD"
  # The challenge before credentials, a site the proxy denies, an origin
  # that is down: none counts here.
  for i in 1 2 3 4; do
    check "$from meets an origin that is down" not via_proxy "$from" alice "$ALICE_PASSWORD" http://198.51.100.1:9/
    check "$from is asked for credentials" not via_proxy "$from"
    check "$from is denied the forbidden site" not via_proxy "$from" alice "$ALICE_PASSWORD" http://www.forbidden.test/
  done
done
echo "== refused logins"
fails_then_blocked "$ATK_IP" squid_fail "$ATK_IP"
fails_then_blocked "$ATK_IP6" squid_fail "$ATK_IP6"
sleep 2
for a in "$GOOD_IP" "$GOOD_IP6" 203.0.113.79; do
  spared "$a"
done
check "the good client still gets the page" via_proxy "$GOOD_IP" alice "$ALICE_PASSWORD"
echo "== haproxy"
daemon_stop
H4=198.51.100.6
H6=2001:db8::6
ip -n "$ATK" addr add "$H4/24" dev "ua$$"
ip -n "$ATK" addr add "$H6/64" dev "ua$$" nodad
ulvo_start haproxy "$HALOG"
for from in "$GOOD_IP" "$GOOD_IP6"; do
  check "$from logs in" ha_get "$from" alice "$ALICE_PASSWORD"
  for i in 1 2 3 4; do
    check "$from meets the challenge" not ha_get "$from"
  done
done
fails_then_blocked "$H4" ha_fail "$H4"
fails_then_blocked "$H6" ha_fail "$H6"
sleep 2
for a in "$GOOD_IP" "$GOOD_IP6" 203.0.113.79; do
  spared "$a"
done
echo "== squid-aggressive: denied requests"
daemon_stop
D4=198.51.100.5
ip -n "$ATK" addr add "$D4/24" dev "ua$$"
ulvo_start squid-aggressive "$SQUIDLOG"
deny_fail() {  # deny_fail FROM
  via_proxy "$1" alice "$ALICE_PASSWORD" http://www.forbidden.test/
  return 0
}
fails_then_blocked "$D4" deny_fail "$D4"
[ -z "${ULVO_CAPTURE:-}" ] || cp "$SQUIDLOG" "$HALOG" "$ULVO_CAPTURE"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
