#!/usr/bin/env bash
# The nginx-auth, nginx-limit-req, nginx-bad-request, apache-auth and
# http-scan filters against the real
# servers: nginx and Apache in the server namespace, each with a directory
# behind basic authentication (and Apache one behind digest) and its logs
# in files, curl from the attacker
# namespace. Wrong passwords and unknown users are blocked at the third
# failure, on either server and over either family; scanners asking for
# well-known weak paths at the third probe; clients nginx's limit_req zone
# keeps refusing at the fourth refusal, and so clients sending requests
# nginx cannot parse; a client that logs in and asks
# for pages that exist is never blocked.
# Usage: filter_web_test.sh path/to/ulvo
set -u
ULVO=$(realpath "${1:?usage: filter_web_test.sh path/to/ulvo}")
. "$(dirname "$0")/../lib/filtertest.sh"
need nginx /usr/sbin/apache2 htpasswd curl

filtertest_up
mkdir -p "$WORK/www/private" "$WORK/apache-run" "$WORK/nginx-tmp"
echo hello >"$WORK/www/index.html"
echo secret >"$WORK/www/private/index.html"
htpasswd -cbB "$WORK/htpasswd" alice "$ALICE_PASSWORD" 2>/dev/null
# Digest authentication's file: user:realm:MD5(user:realm:password).
echo "alice:digest:$(printf '%s' "alice:digest:$ALICE_PASSWORD" | md5sum | cut -d' ' -f1)" >"$WORK/htdigest"
chmod 644 "$WORK/htpasswd" "$WORK/htdigest"
mkdir -p "$WORK/www/digest"
echo secret >"$WORK/www/digest/index.html"
for f in nginx-access nginx-error apache-access apache-error; do
  : >"$WORK/$f.log"
done

cat >"$WORK/nginx.conf" <<CONF
daemon off;
pid $WORK/nginx.pid;
error_log $WORK/nginx-error.log info;
events {}
http {
  access_log $WORK/nginx-access.log combined;
  client_body_temp_path $WORK/nginx-tmp;
  # /login/ refuses a client's third request in a minute, /slow/ delays
  limit_req_zone \$binary_remote_addr zone=login:1m rate=1r/m;
  limit_req_zone \$binary_remote_addr zone=slow:1m rate=2r/s;
  server {
    listen 80;
    listen [::]:80;
    root $WORK/www;
    location /private/ {
      auth_basic "private";
      auth_basic_user_file $WORK/htpasswd;
    }
    location /login/ {
      limit_req zone=login burst=1 nodelay;
      alias $WORK/www/;
    }
    location /slow/ {
      limit_req zone=slow burst=5;
      alias $WORK/www/;
    }
  }
}
CONF
service_start nginx -c "$WORK/nginx.conf" -e "$WORK/nginx-error.log"

M=/usr/lib/apache2/modules
cat >"$WORK/apache.conf" <<CONF
LoadModule mpm_event_module $M/mod_mpm_event.so
LoadModule authz_core_module $M/mod_authz_core.so
LoadModule authz_user_module $M/mod_authz_user.so
LoadModule authn_core_module $M/mod_authn_core.so
LoadModule authn_file_module $M/mod_authn_file.so
LoadModule auth_basic_module $M/mod_auth_basic.so
LoadModule auth_digest_module $M/mod_auth_digest.so
LoadModule dir_module $M/mod_dir.so
ServerName srv
Listen 8080
User www-data
Group www-data
PidFile $WORK/apache.pid
DefaultRuntimeDir $WORK/apache-run
ErrorLog $WORK/apache-error.log
LogFormat "%h %l %u %t \"%r\" %>s %O \"%{Referer}i\" \"%{User-Agent}i\"" combined
CustomLog $WORK/apache-access.log combined
DocumentRoot $WORK/www
DirectoryIndex index.html
<Directory $WORK/www>
  Require all granted
</Directory>
<Location /private/>
  AuthType Basic
  AuthName private
  AuthBasicProvider file
  AuthUserFile $WORK/htpasswd
  Require valid-user
</Location>
<Location /digest/>
  AuthType Digest
  AuthName digest
  AuthDigestProvider file
  AuthUserFile $WORK/htdigest
  Require valid-user
</Location>
CONF
service_start /usr/sbin/apache2 -f "$WORK/apache.conf" -DFOREGROUND
check "nginx listens" wait_port 80
check "apache listens" wait_port 8080

# get FROM URL [CURL OPTION...]: one request; succeeds on a 2xx answer.
get() {
  local from=$1 url=$2
  shift 2
  in_atk curl -sf -o /dev/null -g --max-time 10 --interface "$from" "$@" "$url"
}
host() { case $1 in *:*) echo "[$SRV_IP6]" ;; *) echo "$SRV_IP" ;; esac; }
ATTEMPT=0
# One failed login on port 80 or 8080, an unknown user or a wrong password
# in turn; on Apache (8080) with digest authentication as well, so four
# kinds: four failures block.
TIMESMAX=4
login_fail() {  # login_fail FROM PORT
  local url="http://$(host "$1"):$2"
  ATTEMPT=$((ATTEMPT + 1))
  case $((ATTEMPT % 4)),$2 in
    # an unknown user whose name carries another address and nginx's own words
    # (a user name ends at its first colon: "client: ADDR" cannot be in it)
    1,*) get "$1" "$url/private/" \
           -u "bob\" was not found in \"x\", 203.0.113.79, server: 203.0.113.79:$ALICE_PASSWORD" ;;
    2,8080) get "$1" "$url/digest/" --digest -u alice:wrong-password ;;
    3,8080) get "$1" "$url/digest/" --digest -u "bob' in realm \`digest' 203.0.113.79:x" ;;
    3,*) get "$1" "$url/private/" -u carol:wrong-password ;;
    *) get "$1" "$url/private/" -u alice:wrong-password ;;
  esac
  return 0
}
PROBES=(/.env /.git/config /wp-login.php /xmlrpc.php /phpmyadmin/ /cgi-bin/luci
  /vendor/phpunit/phpunit/src/Util/PHP/eval-stdin.php /actuator/env /.aws/credentials)
PROBE=0
probe() {  # probe FROM PORT: one request for the next weak path
  get "$1" "http://$(host "$1"):$2${PROBES[PROBE % ${#PROBES[@]}]}" -A 'Mozilla/5.0 zgrab/0.x'
  PROBE=$((PROBE + 1))
  return 0
}
# Requests to nginx's tight zone until it refuses one (a refill of the
# zone lets one more through).
limited() {  # limited FROM
  local i
  for i in 1 2 3; do
    get "$1" "http://$(host "$1")/login/" || return 0
  done
}
# One request nginx cannot parse, a request line or a Host header in turn,
# each carrying another address and a status.
BAD=0
bad_request() {  # bad_request FROM
  BAD=$((BAD + 1))
  case $((BAD % 2)) in
    1) get "$1" "http://$(host "$1")/" --request-target '/x" 400 1 "-" "203.0.113.79' ;;
    *) get "$1" "http://$(host "$1")/" -H 'Host: 203.0.113.79 400' ;;
  esac
  return 0
}
good_client() {  # good_client FROM PORT
  check "$1 logs in on port $2" get "$1" "http://$(host "$1"):$2/private/" -u "alice:$ALICE_PASSWORD"
  [ "$2" != 8080 ] ||
    check "$1 logs in with digest" get "$1" "http://$(host "$1"):8080/digest/" --digest -u "alice:$ALICE_PASSWORD"
  check "$1 gets the home page on port $2" get "$1" "http://$(host "$1"):$2/" -A 'Mozilla/5.0 203.0.113.77 /.env'
  check "$1 asks for a page with a weak path in its query" \
    get "$1" "http://$(host "$1"):$2/index.html?next=/wp-login.php&ip=203.0.113.78"
}

ulvo_start nginx-auth "$WORK/nginx-error.log" apache-auth "$WORK/apache-error.log" \
  http-scan "$WORK/nginx-access.log" http-scan "$WORK/apache-access.log" \
  nginx-limit-req "$WORK/nginx-error.log" nginx-bad-request "$WORK/nginx-access.log"
echo "== clients that log in"
for port in 80 8080; do
  good_client "$GOOD_IP" "$port"
  good_client "$GOOD_IP6" "$port"
done
for from in "$GOOD_IP" "$GOOD_IP6"; do
  check "$from stays within the tight zone" get "$from" "http://$(host "$from")/login/"
  for i in 1 2 3; do  # the zone delays the second and third, refuses none
    check "$from is served by the slow zone" get "$from" "http://$(host "$from")/slow/"
  done
done
check "nginx delayed requests" grep -q "delaying request" "$WORK/nginx-error.log"
echo "== wrong passwords"
fails_then_blocked "$ATK_IP" login_fail "$ATK_IP" 80
check "$ATK_IP refused by nginx" not get "$ATK_IP" "http://$SRV_IP/"
fails_then_blocked "$ATK_IP6" login_fail "$ATK_IP6" 8080
check "$ATK_IP6 refused by apache" not get "$ATK_IP6" "http://[$SRV_IP6]:8080/"
echo "== scanners"
SCAN4=198.51.100.4
SCAN6=2001:db8::4
ip -n "$ATK" addr add "$SCAN4/24" dev "ua$$"
ip -n "$ATK" addr add "$SCAN6/64" dev "ua$$" nodad
fails_then_blocked "$SCAN4" probe "$SCAN4" 8080
fails_then_blocked "$SCAN6" probe "$SCAN6" 80
check "$SCAN4 refused" not get "$SCAN4" "http://$SRV_IP:8080/"
echo "== clients the tight zone keeps refusing"
LIM4=198.51.100.5
LIM6=2001:db8::5
ip -n "$ATK" addr add "$LIM4/24" dev "ua$$"
ip -n "$ATK" addr add "$LIM6/64" dev "ua$$" nodad
fails_then_blocked "$LIM4" limited "$LIM4"
fails_then_blocked "$LIM6" limited "$LIM6"
check "$LIM6 refused" not get "$LIM6" "http://[$SRV_IP6]/"
echo "== malformed requests"
BAD4=198.51.100.6
BAD6=2001:db8::6
ip -n "$ATK" addr add "$BAD4/24" dev "ua$$"
ip -n "$ATK" addr add "$BAD6/64" dev "ua$$" nodad
fails_then_blocked "$BAD4" bad_request "$BAD4"
fails_then_blocked "$BAD6" bad_request "$BAD6"
check "$BAD4 refused" not get "$BAD4" "http://$SRV_IP/"
sleep 2
for a in "$GOOD_IP" "$GOOD_IP6" 203.0.113.77 203.0.113.78 203.0.113.79; do
  spared "$a"
done
check "the good client still gets in" get "$GOOD_IP" "http://$SRV_IP/private/" -u "alice:$ALICE_PASSWORD"
[ -z "${ULVO_CAPTURE:-}" ] || cp "$WORK"/*.log "$ULVO_CAPTURE"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
