# Sourced by the shell tests: check DESCRIPTION COMMAND... runs the command
# and counts it in passed or failed, printing "ok:" or "FAILED:" with the
# description; not COMMAND... inverts a command's status.
passed=0
failed=0
check() {
  local what=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
    echo "ok: $what"
  else
    failed=$((failed + 1))
    echo "FAILED: $what"
  fi
}
not() { ! "$@"; }
# eventually COMMAND...: the command succeeds within 15 s. For what the
# daemon does just after the log line a test waited for (the firewall
# command follows the block's log line).
eventually() {
  local deadline=$((SECONDS + 15))
  until "$@" 2>/dev/null; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.1
  done
}
