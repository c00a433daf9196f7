#!/usr/bin/env bash
# The cockpit filter against the real web console: cockpit-ws without TLS
# on port 9090 in the server namespace (cockpit-session running Debian's
# PAM configuration on the private users, logging through the test's
# syslog socket); curl from the attacker namespace logs in with basic
# authentication, as Cockpit's login page does. A client that gets
# passwords wrong, names unknown users or tries root is blocked at the
# third failed login over either family; a user name or X-Forwarded-For
# carrying another address blocks only the true peer; a client that logs
# in is never blocked.
# Usage: filter_remote_test.sh path/to/ulvo
set -u
ULVO=$(realpath "${1:?usage: filter_remote_test.sh path/to/ulvo}")
. "$(dirname "$0")/../lib/filtertest.sh"
need /usr/lib/cockpit/cockpit-ws /usr/lib/cockpit/cockpit-session curl

filtertest_up
AUTHLOG=$WORK/auth.log
: >"$AUTHLOG"
syslog_start "$AUTHLOG"
service_start /usr/lib/cockpit/cockpit-ws --no-tls --port 9090 2>"$WORK/cockpit-ws.err"
check "cockpit listens" wait_port 9090

# cockpit_login FROM USER PASSWORD [CURL OPTION]...: succeeds when Cockpit
# let the user in.
cockpit_login() {
  local from=$1 user=$2 pass=$3 url
  shift 3
  case $from in *:*) url="http://[$SRV_IP6]:9090" ;; *) url="http://$SRV_IP:9090" ;; esac
  [ "$(in_atk curl -sg -o /dev/null -w '%{http_code}' --max-time 20 --interface "$from" "$@" \
    -u "$user:$pass" "$url/cockpit/login")" = 200 ]
}
ATTEMPT=0
# One failed login, in turn: a wrong password behind an X-Forwarded-For of
# another address, an unknown user whose name reads like rhost=, root.
cockpit_fail() {  # cockpit_fail FROM
  ATTEMPT=$((ATTEMPT + 1))
  case $((ATTEMPT % 3)) in
    1) cockpit_login "$1" alice wrong-password -H "X-Forwarded-For: 203.0.113.80" ;;
    2) cockpit_login "$1" "x rhost=203.0.113.79" wrong ;;
    0) cockpit_login "$1" root wrong ;;
  esac
  return 0
}

ulvo_start cockpit "$AUTHLOG"
echo "== clients that log in"
for from in "$GOOD_IP" "$GOOD_IP6"; do
  check "$from logs in" cockpit_login "$from" alice "$ALICE_PASSWORD"
done
echo "== wrong passwords, unknown users, root"
fails_then_blocked "$ATK_IP" cockpit_fail "$ATK_IP"
check "$ATK_IP refused" not cockpit_login "$ATK_IP" alice "$ALICE_PASSWORD"
fails_then_blocked "$ATK_IP6" cockpit_fail "$ATK_IP6"
check "$ATK_IP6 refused" not cockpit_login "$ATK_IP6" alice "$ALICE_PASSWORD"
sleep 2
for a in "$GOOD_IP" "$GOOD_IP6" 203.0.113.79 203.0.113.80; do
  spared "$a"
done
check "the good client still logs in" cockpit_login "$GOOD_IP" alice "$ALICE_PASSWORD"
[ -z "${ULVO_CAPTURE:-}" ] || cp "$AUTHLOG" "$ULVO_CAPTURE"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
