# Shell helper for tests that need real journal files without a running
# journald. Source it, then:
#   journal_append FILE UNIT MESSAGE...
# appends one entry per MESSAGE, of unit UNIT (_SYSTEMD_UNIT), stamped with
# the time now, to the journal file FILE (created when missing). A journal
# rule with <journaldir> set to FILE's directory reads them. Messages are
# single lines; tests/support/journalwriter.h writes any other entry.

journal_remote() {
  local p
  for p in /usr/lib/systemd/systemd-journal-remote /lib/systemd/systemd-journal-remote; do
    [ -x "$p" ] && { echo "$p"; return 0; }
  done
  echo "journal.sh: systemd-journal-remote is not installed" >&2
  return 1
}

journal_append() {  # journal_append FILE UNIT MESSAGE...
  local file=$1 unit=$2 remote now msg
  shift 2
  remote=$(journal_remote) || return 1
  now=$(date +%s%6N)
  {
    for msg in "$@"; do
      printf '__REALTIME_TIMESTAMP=%s\n__MONOTONIC_TIMESTAMP=%s\n_BOOT_ID=4f1d5e1b0c0a4e6f9a7b3c2d1e0f1a2b\n' "$now" "$now"
      printf 'MESSAGE=%s\n_SYSTEMD_UNIT=%s\nSYSLOG_IDENTIFIER=%s\n\n' "$msg" "$unit" "${unit%%.*}"
      now=$((now + 1))
    done
  } | "$remote" --output="$file" --split-mode=none - 2>/dev/null
}
