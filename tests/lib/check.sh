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
