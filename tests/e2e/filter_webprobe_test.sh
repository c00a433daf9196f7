#!/usr/bin/env bash
# The apache-probe filter against the real server: Apache (event MPM,
# Debian's denial of .ht files, a CGI directory, an area only for its own
# address) on port 8080 in the server namespace, curl and raw requests
# from the attacker namespace. A client probing path traversals (plain
# and encoded) and .ht files is blocked at the third probe over either
# family; a URI carrying another address blocks only the true peer; a
# client that fetches pages, misses a CGI script or meets the access rule
# is never blocked.
# Usage: filter_webprobe_test.sh path/to/ulvo
set -u
ULVO=$(realpath "${1:?usage: filter_webprobe_test.sh path/to/ulvo}")
. "$(dirname "$0")/../lib/filtertest.sh"
need /usr/sbin/apache2 curl python3

filtertest_up
ERRLOG=$WORK/apache-error.log
: >"$ERRLOG"
mkdir -p "$WORK/www/admin" "$WORK/cgi" "$WORK/apache-run"
echo hello >"$WORK/www/index.html"
echo secret >"$WORK/www/admin/index.html"
echo "alice:x" >"$WORK/www/.htpasswd"
M=/usr/lib/apache2/modules
cat >"$WORK/apache.conf" <<CONF
LoadModule mpm_event_module $M/mod_mpm_event.so
LoadModule authz_core_module $M/mod_authz_core.so
LoadModule authz_host_module $M/mod_authz_host.so
LoadModule alias_module $M/mod_alias.so
LoadModule cgid_module $M/mod_cgid.so
LoadModule dir_module $M/mod_dir.so
ServerName srv
Listen 8080
User www-data
Group www-data
PidFile $WORK/apache.pid
DefaultRuntimeDir $WORK/apache-run
ScriptSock $WORK/apache-run/cgisock
ErrorLog $ERRLOG
LogLevel warn
DocumentRoot $WORK/www
DirectoryIndex index.html
<Directory />
  AllowOverride None
  Require all denied
</Directory>
<Directory $WORK/www>
  Require all granted
</Directory>
<Directory $WORK/www/admin>
  Require ip 127.0.0.1
</Directory>
<FilesMatch "^\.ht">
  Require all denied
</FilesMatch>
ScriptAlias /cgi-bin/ $WORK/cgi/
<Directory $WORK/cgi>
  Options +ExecCGI
  Require all granted
</Directory>
CONF
service_start /usr/sbin/apache2 -f "$WORK/apache.conf" -DFOREGROUND
check "apache listens" wait_port 8080

url() { case $1 in *:*) echo "http://[$SRV_IP6]:8080" ;; *) echo "http://$SRV_IP:8080" ;; esac; }
# fetch FROM PATH: one GET of PATH as given (no dot segments removed);
# prints the status.
fetch() {
  in_atk curl -sg --path-as-is -o /dev/null -w '%{http_code}' --max-time 20 --interface "$1" "$(url "$1")$2"
}
ATTEMPT=0
# One probe, in turn: an encoded traversal into cgi-bin, a request for
# .htpasswd, a plain traversal whose URI carries another address.
probe() {  # probe FROM
  ATTEMPT=$((ATTEMPT + 1))
  case $((ATTEMPT % 3)) in
    1) fetch "$1" "/cgi-bin/.%2e/.%2e/.%2e/.%2e/etc/passwd" ;;
    2) fetch "$1" "/.htpasswd" ;;
    0) fetch "$1" "/icons/.%2e/%2e%2e/x]%20[client%20203.0.113.79:1]%20AH10244:/etc/passwd" ;;
  esac >/dev/null
  return 0
}

ulvo_start apache-probe "$ERRLOG"
echo "== clients that browse"
for from in "$GOOD_IP" "$GOOD_IP6"; do
  check "$from fetches a page" eval '[ "$(fetch "$from" /index.html)" = 200 ]'
  for i in 1 2 3; do
    check "$from misses a CGI script" eval '[ "$(fetch "$from" /cgi-bin/gone.cgi)" = 404 ]'
    check "$from meets the access rule" eval '[ "$(fetch "$from" /admin/)" = 403 ]'
  done
done
echo "== probes"
fails_then_blocked "$ATK_IP" probe "$ATK_IP"
check "$ATK_IP refused" eval '[ "$(fetch "$ATK_IP" /index.html)" = 000 ]'
fails_then_blocked "$ATK_IP6" probe "$ATK_IP6"
check "$ATK_IP6 refused" eval '[ "$(fetch "$ATK_IP6" /index.html)" = 000 ]'
sleep 2
for a in "$GOOD_IP" "$GOOD_IP6" 203.0.113.79; do
  spared "$a"
done
check "apache logged the missing script" grep -q "AH01264: .*gone.cgi" "$ERRLOG"
check "apache logged the access rule" grep -q "AH01630: .*admin" "$ERRLOG"
[ -z "${ULVO_CAPTURE:-}" ] || cp "$ERRLOG" "$ULVO_CAPTURE"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
