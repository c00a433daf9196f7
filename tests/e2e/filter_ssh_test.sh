#!/usr/bin/env bash
# The openssh filter against the real OpenSSH server: sshd in the server
# namespace logging to a file, ssh with sshpass from the attacker namespace.
# A client that gets passwords wrong (an unknown user with two tries in one
# connection, a known user's password, keyboard-interactive, a user that
# DenyUsers refuses whatever the password) is blocked at
# the third attempt, over IPv4 and IPv6; one that logs in is never blocked.
# The dropbear filter likewise: dropbear on port 2222 beside it, logging to
# the same file, driven by the same clients. The pam-generic filter on the
# same log, alone (openssh counts the same attempts).
# Usage: filter_ssh_test.sh path/to/ulvo
set -u
ULVO=$(realpath "${1:?usage: filter_ssh_test.sh path/to/ulvo}")
. "$(dirname "$0")/../lib/filtertest.sh"
need /usr/sbin/sshd ssh sshpass ssh-keygen /usr/sbin/dropbear dropbearkey

filtertest_up
# carol has a password and a shell, but the access rules refuse her.
echo "carol:x:1501:1501::$WORK/home:/bin/sh" >>"$WORK/passwd"
echo "carol:$(openssl passwd -6 "$ALICE_PASSWORD"):19000:0:99999:7:::" >>"$WORK/shadow"
echo "carol:x:1501:" >>"$WORK/group"
check "sshd listens" sshd_start "KbdInteractiveAuthentication yes" "MaxAuthTries 6" "DenyUsers carol"
dropbearkey -t ed25519 -f "$WORK/dropbearkey" >/dev/null 2>&1
service_start /usr/sbin/dropbear -F -p 2222 -r "$WORK/dropbearkey" -P "$WORK/dropbear.pid"
check "dropbear listens" wait_port 2222

ATTEMPT=0
# ssh_login FROM SERVER USER PASSWORD [METHOD]: one connection.
ssh_login() {
  in_atk timeout 30 sshpass -p "$4" ssh -b "$1" -p "${PORT:-22}" -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null \
    -o PreferredAuthentications="${5:-password}" -o NumberOfPasswordPrompts=2 -o ConnectTimeout=10 \
    -o LogLevel=ERROR "$3@$2" true </dev/null
}
# One failed attempt, a different kind each time.
ssh_fail() {  # ssh_fail FROM SERVER
  ATTEMPT=$((ATTEMPT + 1))
  case $((ATTEMPT % 4)) in
    1) ssh_login "$1" "$2" bob wrong-password ;;
    2) ssh_login "$1" "$2" alice wrong-password keyboard-interactive ;;
    3) ssh_login "$1" "$2" carol "$ALICE_PASSWORD" ;;
    0) in_atk sshpass -p wrong-password ssh -b "$1" -p 22 -o StrictHostKeyChecking=no \
         -o UserKnownHostsFile=/dev/null -o PreferredAuthentications=password \
         -o NumberOfPasswordPrompts=1 -o LogLevel=ERROR "alice@$2" true </dev/null ;;
  esac
}

# One wrong password to dropbear, alice's or root's in turn.
dropbear_fail() {  # dropbear_fail FROM SERVER
  ATTEMPT=$((ATTEMPT + 1))
  PORT=2222 ssh_login "$1" "$2" "$([ $((ATTEMPT % 2)) = 0 ] && echo alice || echo root)" wrong-password
}

# One wrong password in one connection (pam_unix writes one failure per
# connection): alice's, or an unknown user's whose name carries another
# address (sshd gives PAM no name for it), in turn.
pam_fail() {  # pam_fail FROM SERVER
  ATTEMPT=$((ATTEMPT + 1))
  in_atk sshpass -p wrong-password ssh -b "$1" -p 22 -o StrictHostKeyChecking=no \
    -o UserKnownHostsFile=/dev/null -o PreferredAuthentications=password \
    -o NumberOfPasswordPrompts=1 -o LogLevel=ERROR \
    -l "$([ $((ATTEMPT % 2)) = 0 ] && echo alice || echo 'admin 203.0.113.79  user')" "$2" true </dev/null
}

ulvo_start openssh "$AUTHLOG" dropbear "$AUTHLOG"
echo "== a client that logs in"
for i in 1 2 3 4; do
  check "alice logs in from $GOOD_IP" ssh_login "$GOOD_IP" "$SRV_IP" alice "$ALICE_PASSWORD"
done
check "alice logs in from $GOOD_IP6" ssh_login "$GOOD_IP6" "$SRV_IP6" alice "$ALICE_PASSWORD" keyboard-interactive
for from in "$GOOD_IP" "$GOOD_IP6"; do
  check "alice logs in to dropbear from $from" eval 'PORT=2222 ssh_login "$from" "$(case $from in *:*) echo "$SRV_IP6" ;; *) echo "$SRV_IP" ;; esac)" alice "$ALICE_PASSWORD"'
done
echo "== failing clients"
fails_then_blocked "$ATK_IP" ssh_fail "$ATK_IP" "$SRV_IP"
check "$ATK_IP refused" not ssh_login "$ATK_IP" "$SRV_IP" alice "$ALICE_PASSWORD"
fails_then_blocked "$ATK_IP6" ssh_fail "$ATK_IP6" "$SRV_IP6"
check "$ATK_IP6 refused" not ssh_login "$ATK_IP6" "$SRV_IP6" alice "$ALICE_PASSWORD"
echo "== failing clients, dropbear"
DB4=198.51.100.4
DB6=2001:db8::4
ip -n "$ATK" addr add "$DB4/24" dev "ua$$"
ip -n "$ATK" addr add "$DB6/64" dev "ua$$" nodad
fails_then_blocked "$DB4" dropbear_fail "$DB4" "$SRV_IP"
check "$DB4 refused" not eval 'PORT=2222 ssh_login "$DB4" "$SRV_IP" alice "$ALICE_PASSWORD"'
fails_then_blocked "$DB6" dropbear_fail "$DB6" "$SRV_IP6"
sleep 2
spared "$GOOD_IP"
spared "$GOOD_IP6"
check "the good client still logs in" ssh_login "$GOOD_IP" "$SRV_IP" alice "$ALICE_PASSWORD"
echo "== failing clients, PAM's lines alone"
# openssh counts the same attempts: a daemon with pam-generic only.
daemon_stop
mv "$DLOG" "$WORK/daemon-openssh.log"
ulvo_start pam-generic "$AUTHLOG"
check "alice logs in from $GOOD_IP" ssh_login "$GOOD_IP" "$SRV_IP" alice "$ALICE_PASSWORD"
PAM4=198.51.100.5
PAM6=2001:db8::5
ip -n "$ATK" addr add "$PAM4/24" dev "ua$$"
ip -n "$ATK" addr add "$PAM6/64" dev "ua$$" nodad
fails_then_blocked "$PAM4" pam_fail "$PAM4" "$SRV_IP"
fails_then_blocked "$PAM6" pam_fail "$PAM6" "$SRV_IP6"
spared "$GOOD_IP"
spared 203.0.113.79
[ -z "${ULVO_CAPTURE:-}" ] || cp "$AUTHLOG" "$ULVO_CAPTURE"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
