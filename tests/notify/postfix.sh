#!/usr/bin/env bash
# A Postfix of the notify tests' own, in the caller's network namespace:
# main.cf, master.cf and queue under DIR; mail to ops@notify.test is
# delivered into the maildir DIR/vmail/ops/.
#   postfix.sh start DIR   configures it and starts the master in the background
#   postfix.sh stop DIR    stops it
set -euo pipefail
cmd=$1 dir=$2
PFX=/usr/lib/postfix/sbin
case $cmd in
  start)
    mkdir -p "$dir/conf" "$dir/data" "$dir/vmail" "$dir/spool"
    chmod 0755 "$dir"
    chown nobody "$dir/vmail"
    chown postfix "$dir/data"
    cat >"$dir/conf/main.cf" <<CONF
compatibility_level = 3.6
queue_directory = $dir/spool
data_directory = $dir/data
myhostname = mx.notify.test
mydestination =
alias_maps =
alias_database =
inet_interfaces = loopback-only
inet_protocols = ipv4
virtual_mailbox_domains = notify.test
virtual_mailbox_base = $dir/vmail
virtual_mailbox_maps = texthash:$dir/conf/vmailbox
virtual_uid_maps = static:$(id -u nobody)
virtual_gid_maps = static:$(id -g nobody)
maillog_file = $dir/maillog
maillog_file_prefixes = $dir
CONF
    echo "ops@notify.test ops/" >"$dir/conf/vmailbox"
    cat >"$dir/conf/master.cf" <<CONF
pickup    unix  n       -       n       60      1       pickup
cleanup   unix  n       -       n       -       0       cleanup
qmgr      unix  n       -       n       300     1       qmgr
rewrite   unix  -       -       n       -       -       trivial-rewrite
bounce    unix  -       -       n       -       0       bounce
defer     unix  -       -       n       -       0       bounce
trace     unix  -       -       n       -       0       bounce
verify    unix  -       -       n       -       1       verify
flush     unix  n       -       n       1000?   0       flush
proxymap  unix  -       -       n       -       -       proxymap
virtual   unix  -       n       n       -       -       virtual
postlog   unix-dgram n  -       n       -       1       postlogd
CONF
    /usr/sbin/postfix -c "$dir/conf" check || true
    /usr/sbin/postfix -c "$dir/conf" start
    ;;
  stop)
    /usr/sbin/postfix -c "$dir/conf" stop || true
    ;;
esac
