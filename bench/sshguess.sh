#!/usr/bin/env bash
# Real OpenSSH against twelve password guesses from one client, all at once
# and then one every half second, openssh filter, timesmax 3: how many
# guesses reach sshd (a "Failed password" line) before the block cuts the
# client off. sshd answers a wrong password after PAM's delay of about 2 s,
# so twelve guesses sent at once are all past authentication before the
# first of them is logged. A rule with
# findtime decides at the line (over IPv4); the same rule without findtime
# at a pass every 5 s, as rules counted before (over IPv6, the client's
# other address, after a reload). Each guess is one connection with one
# password.
set -u
ULVO=${ULVO:-$(dirname "$0")/../build/ulvo}
ULVOCTL=${ULVOCTL:-$(dirname "$0")/../build/ulvoctl}
[ -x "$ULVO" ] && [ -x "$ULVOCTL" ] || { echo "sshguess.sh: build ulvo and ulvoctl first" >&2; exit 1; }
ULVO=$(realpath "$ULVO")
ULVOCTL=$(realpath "$ULVOCTL")
. "$(dirname "$0")/../tests/lib/filtertest.sh"
need /usr/sbin/sshd ssh sshpass ssh-keygen

filtertest_up
sshd_start "KbdInteractiveAuthentication no" "MaxStartups 100" ||
  { echo "sshguess.sh: sshd did not start" >&2; exit 1; }
ulvo_start openssh "$AUTHLOG" >/dev/null

# guesses FROM SERVER GAP: twelve wrong passwords, GAP seconds apart;
# prints how many reached sshd.
guesses() {
  local i before
  before=$(grep -c "Failed password for alice from $1 port" "$AUTHLOG")
  for i in $(seq 12); do
    sleep "$3"
    # A connection the block cut off mid-way would retry for minutes.
    in_atk timeout 20 sshpass -p "wrong-$i" ssh -b "$1" -p 22 -o StrictHostKeyChecking=no \
      -o UserKnownHostsFile=/dev/null -o PreferredAuthentications=password \
      -o NumberOfPasswordPrompts=1 -o ConnectTimeout=10 -o LogLevel=QUIET "alice@$2" true \
      </dev/null &
  done
  wait
  sleep 2
  echo $(($(grep -c "Failed password for alice from $1 port" "$AUTHLOG") - before))
}

printf '%-34s %-8s %-10s %s\n' rule guesses reached blocked
# round RULE FROM SERVER: the twelve guesses at once from FROM, then, its
# block lifted, one every half second.
round() {
  local n
  n=$(guesses "$2" "$3" 0)
  printf '%-34s %-8s %-10s %s\n' "$1" "at once" "$n of 12" "$(in_chain "$2" && echo yes || echo no)"
  ip netns exec "$SRV" "$ULVOCTL" -s "$WORK/run/ulvo.sock" forget "$2" >/dev/null
  sleep 1
  n=$(guesses "$2" "$3" 0.5)
  sleep 6
  printf '%-34s %-8s %-10s %s\n' "$1" "0.5 s" "$n of 12" "$(in_chain "$2" && echo yes || echo no)"
}
round "findtime 600 (at the line)" "$ATK_IP" "$SRV_IP"
sed -i 's|<interval>1</interval><findtime>600</findtime>|<interval>5</interval>|' "$CFG/config.xml"
ip netns exec "$SRV" "$ULVOCTL" -s "$WORK/run/ulvo.sock" reload >/dev/null
sleep 6  # the pass that skips what the log held
round "no findtime, interval 5 (pass)" "$ATK_IP6" "$SRV_IP6"
