#!/usr/bin/env bash
# The vsftpd, proftpd and pure-ftpd filters against the real servers:
# vsftpd (the binary unpacked by scripts/install-deps, its own log) on port
# 21, proftpd (its SystemLog, as Debian configures it) on port 2121 and
# pure-ftpd (unpacked likewise, through syslog) on port 2100 in the
# server namespace, curl from the attacker namespace. A client that gets
# passwords wrong or names unknown users is blocked at the third failed
# login, on either server and over either family; user names carrying
# another address or the servers' own words block only the true peer; a
# client that logs in is never blocked.
# Usage: filter_ftp_test.sh path/to/ulvo
set -u
ULVO=$(realpath "${1:?usage: filter_ftp_test.sh path/to/ulvo}")
. "$(dirname "$0")/../lib/filtertest.sh"
VSFTPD=/opt/ulvo-test/vsftpd/usr/sbin/vsftpd
PUREFTPD=/opt/ulvo-test/pure-ftpd/usr/sbin/pure-ftpd
need "$VSFTPD" "$PUREFTPD" proftpd curl jq

filtertest_up
# root has a password here, so that proftpd's refusal is its RootLogin's.
sed -i "s|^root:[^:]*:|root:$(openssl passwd -6 "$ALICE_PASSWORD"):|" "$WORK/shadow"
VSLOG=$WORK/vsftpd.log
PROLOG=$WORK/proftpd.log
: >"$VSLOG"
: >"$PROLOG"
mkdir -p "$WORK/vsftpd-empty"

# vsftpd: one process listening on both families (Debian's listen_ipv6),
# its own log with a line per login; PAM under a service name of no file
# of its own, so Debian's "other" (pam_unix) checks the password.
cat >"$WORK/vsftpd.conf" <<CONF
listen=NO
listen_ipv6=YES
listen_port=21
background=NO
anonymous_enable=NO
local_enable=YES
pam_service_name=ulvo-test-ftp
secure_chroot_dir=$WORK/vsftpd-empty
xferlog_enable=YES
xferlog_std_format=NO
vsftpd_log_file=$VSLOG
CONF
service_start "$VSFTPD" "$WORK/vsftpd.conf"

cat >"$WORK/proftpd.conf" <<CONF
ServerName "srv"
ServerType standalone
DefaultServer on
Port 2121
UseIPv6 on
User nobody
Group nogroup
PidFile $WORK/proftpd.pid
ScoreboardFile $WORK/proftpd.scoreboard
SystemLog $PROLOG
UseReverseDNS off
RequireValidShell off
<IfModule mod_ident.c>
  IdentLookups off
</IfModule>
<IfModule mod_delay.c>
  DelayEngine off
</IfModule>
# Debian 13 builds the listing and transfers as modules of their own
<IfModule !mod_ls.c>
  LoadModule mod_ls.c
</IfModule>
<IfModule !mod_xfer.c>
  LoadModule mod_xfer.c
</IfModule>
CONF
# Not -n: in the foreground proftpd writes its log to stderr, not SystemLog.
service_start proftpd -c "$WORK/proftpd.conf"
# pure-ftpd: the system's users, no name resolution, through the test's
# syslog socket (started last: the services before it keep the host's /dev).
PURELOG=$WORK/pure-ftpd.log
: >"$PURELOG"
syslog_start "$PURELOG"
service_start "$PUREFTPD" -S ,2100 -l unix -E -H
check "vsftpd listens" wait_port 21
check "proftpd listens" wait_port 2121
check "pure-ftpd listens" wait_port 2100

host() { case $1 in *:*) echo "[$SRV_IP6]" ;; *) echo "$SRV_IP" ;; esac; }
# ftp_login FROM PORT USER PASSWORD: one login and a listing of the home
# directory; succeeds when the server let the user in.
# (USER goes in the URL, encoded: -u would end it at its first colon)
ftp_login() {
  local user
  user=$(jq -rn --arg u "$3" '$u|@uri')
  in_atk curl -sf -o /dev/null -g --max-time 20 --interface "$1" "ftp://$user:$4@$(host "$1"):$2/"
}
ATTEMPT=0
# One failed login on PORT, in turn a wrong password, an unknown user, an
# unknown user whose name reads like the servers' lines with another
# address, and root (a wrong password for vsftpd; the right one for
# proftpd, whose RootLogin off refuses it): four kinds, four failures block.
TIMESMAX=4
ftp_fail() {  # ftp_fail FROM PORT
  ATTEMPT=$((ATTEMPT + 1))
  case $((ATTEMPT % 4)) in
    3) if [ "$2" = 2121 ]; then
         ftp_login "$1" "$2" root "$ALICE_PASSWORD"
       else
         ftp_login "$1" "$2" root wrong-password
       fi ;;
    1) ftp_login "$1" "$2" alice wrong-password ;;
    2) ftp_login "$1" "$2" bob wrong-password ;;
    0) ftp_login "$1" "$2" 'x] FAIL LOGIN: Client "203.0.113.79" (203.0.113.79[203.0.113.79]) - USER y' wrong ;;
  esac
  return 0
}

ulvo_start vsftpd "$VSLOG" proftpd "$PROLOG" pure-ftpd "$PURELOG"
echo "== clients that log in"
for from in "$GOOD_IP" "$GOOD_IP6"; do
  check "$from logs in to vsftpd" ftp_login "$from" 21 alice "$ALICE_PASSWORD"
  check "$from logs in to proftpd" ftp_login "$from" 2121 alice "$ALICE_PASSWORD"
  check "$from logs in to pure-ftpd" ftp_login "$from" 2100 alice "$ALICE_PASSWORD"
done
echo "== wrong passwords, vsftpd"
fails_then_blocked "$ATK_IP" ftp_fail "$ATK_IP" 21
check "$ATK_IP refused" not ftp_login "$ATK_IP" 21 alice "$ALICE_PASSWORD"
fails_then_blocked "$ATK_IP6" ftp_fail "$ATK_IP6" 21
check "$ATK_IP6 refused" not ftp_login "$ATK_IP6" 2121 alice "$ALICE_PASSWORD"
echo "== wrong passwords, proftpd"
PRO4=198.51.100.4
PRO6=2001:db8::4
ip -n "$ATK" addr add "$PRO4/24" dev "ua$$"
ip -n "$ATK" addr add "$PRO6/64" dev "ua$$" nodad
fails_then_blocked "$PRO4" ftp_fail "$PRO4" 2121
check "$PRO4 refused" not ftp_login "$PRO4" 2121 alice "$ALICE_PASSWORD"
fails_then_blocked "$PRO6" ftp_fail "$PRO6" 2121
check "$PRO6 refused" not ftp_login "$PRO6" 21 alice "$ALICE_PASSWORD"
echo "== wrong passwords, pure-ftpd"
PURE4=198.51.100.5
PURE6=2001:db8::5
ip -n "$ATK" addr add "$PURE4/24" dev "ua$$"
ip -n "$ATK" addr add "$PURE6/64" dev "ua$$" nodad
fails_then_blocked "$PURE4" ftp_fail "$PURE4" 2100
check "$PURE4 refused" not ftp_login "$PURE4" 2100 alice "$ALICE_PASSWORD"
fails_then_blocked "$PURE6" ftp_fail "$PURE6" 2100
sleep 2
for a in "$GOOD_IP" "$GOOD_IP6" 203.0.113.79; do
  spared "$a"
done
check "the good client still logs in" ftp_login "$GOOD_IP" 21 alice "$ALICE_PASSWORD"
[ -z "${ULVO_CAPTURE:-}" ] || cp "$VSLOG" "$PROLOG" "$PURELOG" "$ULVO_CAPTURE"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
