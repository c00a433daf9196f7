# Sourced by the shell tests: the config.xml of a daemon under test.
#
#   make_config FILE [--socket PATH] [--settings XML] [--trap] [--lists XML] [RULE...]
#
# writes FILE: the control socket at PATH (none: the daemon's default
# under its own /run), more of <settings> (given more than once, in order),
# the honeypot rule "trap" on :2222, and the log-file rules given (from
# log_rule, or any <logfilerule> element); --lists gives the <blocklist>
# elements of <blocklists>.
#
#   log_rule NAME TIMESMAX ELEMENT...
#
# prints an enabled log-file rule that reads each second; its elements
# give the source (<logpath> or <journal>), <error>, <ip>, <findtime>...
# The sshd failure most rules look for, and the address before " port" in
# either family:
SSH_FAILED='<error>Failed password for .* from</error>'
ANY_IP_PORT='<ip>(\d{1,3}(?:\.\d{1,3}){3}|[0-9A-Fa-f]*:[0-9A-Fa-f:.]+) port</ip>'

make_config() {
  local file=$1 socket= settings= trap= rules= lists=
  shift
  while [ $# -gt 0 ]; do
    case $1 in
      --socket) socket=$2; shift 2 ;;
      --settings) settings+="    $2"$'\n'; shift 2 ;;
      --trap) trap=1; shift ;;
      --lists) lists=$2; shift 2 ;;
      *) rules+="$1"$'\n'; shift ;;
    esac
  done
  {
    echo '<config>'
    if [ -n "$socket$settings" ]; then
      echo '  <settings>'
      [ -z "$socket" ] || echo "    <control><socket>$socket</socket></control>"
      printf '%s' "$settings"
      echo '  </settings>'
    fi
    if [ -n "$trap" ]; then
      echo '  <honeypot>'
      echo '    <honeypotrule><name>trap</name><bind>:2222</bind><enable>true</enable></honeypotrule>'
      echo '  </honeypot>'
    fi
    [ -z "$lists" ] || echo "  <blocklists>$lists</blocklists>"
    if [ -n "$rules" ]; then
      echo '  <logmonitor>'
      printf '%s' "$rules"
      echo '  </logmonitor>'
    fi
    echo '</config>'
  } >"$file"
}

log_rule() {
  local name=$1 times=$2
  shift 2
  printf '    <logfilerule><name>%s</name>' "$name"
  printf '%s' "$@"
  printf '<timesmax>%s</timesmax><interval>1</interval><enable>true</enable></logfilerule>' "$times"
}
