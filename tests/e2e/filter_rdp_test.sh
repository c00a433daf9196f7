#!/usr/bin/env bash
# The xrdp filter against the real server: xrdp and xrdp-sesman (PAM
# logins, their own logs, TLS with a certificate of the test's own) in the
# server namespace, FreeRDP's xfreerdp (on a virtual X display) from the
# attacker namespace, sending its credentials at connect. A client that
# gets the password wrong or names an unknown user is blocked at the third
# failure over either family; a user name carrying another address blocks
# only the true peer; a client that logs in is never blocked.
# Usage: filter_rdp_test.sh path/to/ulvo
set -u
ULVO=$(realpath "${1:?usage: filter_rdp_test.sh path/to/ulvo}")
. "$(dirname "$0")/../lib/filtertest.sh"
need xrdp xrdp-sesman xfreerdp xvfb-run openssl

filtertest_up
XLOG=$WORK/xrdp.log
SLOG=$WORK/xrdp-sesman.log
: >"$XLOG"
: >"$SLOG"
openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=srv -days 30 \
  -keyout "$WORK/rdp.key" -out "$WORK/rdp.crt" 2>/dev/null
sed -e "s|^port=3389|port=tcp6://:3389|" -e "s|^fork=true|fork=false|" \
  -e "s|^certificate=$|certificate=$WORK/rdp.crt|" -e "s|^key_file=$|key_file=$WORK/rdp.key|" \
  -e "s|^LogFile=xrdp.log|LogFile=$XLOG|" -e "s|^EnableSyslog=true|EnableSyslog=false|" \
  /etc/xrdp/xrdp.ini >"$WORK/xrdp.ini"
sed -e "s|^LogFile=xrdp-sesman.log|LogFile=$SLOG|" -e "s|^EnableSyslog=true|EnableSyslog=false|" \
  /etc/xrdp/sesman.ini >"$WORK/sesman.ini"
service_start xrdp-sesman --nodaemon --config "$WORK/sesman.ini" >/dev/null 2>&1
service_start xrdp --nodaemon --config "$WORK/xrdp.ini" >/dev/null 2>&1
check "xrdp listens" wait_port 3389 || exit 1

# rdp_login FROM USER PASSWORD: one connection sending the credentials,
# ended once sesman has logged the login's outcome (its X session then
# fails: no Xorg backend here, which is no login failure).
rdp_login() {
  local host=$SRV_IP n
  case $1 in *:*) host="[$SRV_IP6]" ;; esac
  ip -n "$ATK" route replace "${host//[\[\]]/}" dev "ua$$" src "$1"
  n=$(grep -c "AUTHFAIL\|created session\|reconnected session" "$SLOG")
  ip netns exec "$ATK" timeout 20 xvfb-run -a xfreerdp /v:"$host" /u:"$2" /p:"$3" /cert:ignore /sec:tls \
    >"$WORK/xfreerdp.out" 2>&1 &
  local pid=$! deadline=$((SECONDS + 20))
  while [ $SECONDS -lt $deadline ] && [ "$(grep -c "AUTHFAIL\|created session\|reconnected session" "$SLOG")" -le "$n" ]; do sleep 0.2; done
  kill $pid 2>/dev/null
  wait $pid 2>/dev/null
  return 0
}
ATTEMPT=0
# One refused login: a wrong password, an unknown user, a user name that
# reads like sesman's line with another address.
rdp_fail() {  # rdp_fail FROM
  ATTEMPT=$((ATTEMPT + 1))
  case $((ATTEMPT % 3)) in
    1) rdp_login "$1" alice wrong-password ;;
    2) rdp_login "$1" nosuch wrong ;;
    0) rdp_login "$1" "x ip=203.0.113.79 time=1798850349" wrong ;;
  esac
}

ulvo_start xrdp "$SLOG"
echo "== a client that logs in"
for from in "$GOOD_IP" "$GOOD_IP6"; do
  rdp_login "$from" alice "$ALICE_PASSWORD"
  check "$from is let in" grep -qE "(created session \(access granted\)|reconnected session): username alice, .*ip [:f]*$from:" "$SLOG"
done
echo "== refused logins"
fails_then_blocked "$ATK_IP" rdp_fail "$ATK_IP"
fails_then_blocked "$ATK_IP6" rdp_fail "$ATK_IP6"
sleep 2
for a in "$GOOD_IP" "$GOOD_IP6" 203.0.113.79; do
  spared "$a"
done
[ -z "${ULVO_CAPTURE:-}" ] || cp "$XLOG" "$SLOG" "$ULVO_CAPTURE"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
