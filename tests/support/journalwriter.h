// Writes real journal files without a running journald: entries go in the
// journal export format through systemd-journal-remote, which appends them
// to the file (creating it when missing). From a shell the same is
//   printf '__REALTIME_TIMESTAMP=%s\nMESSAGE=%s\n_SYSTEMD_UNIT=%s\n\n' ... |
//     /usr/lib/systemd/systemd-journal-remote --output=DIR/x.journal --split-mode=none -
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// One entry: its fields in order. Values may hold any bytes.
using JournalEntry = std::vector<std::pair<std::string, std::string>>;

// A syslog-like entry of a unit: MESSAGE and _SYSTEMD_UNIT.
JournalEntry unitEntry(const std::string& unit, const std::string& message);

// Appends the entries to the journal file at path. Entries without
// __REALTIME_TIMESTAMP, __MONOTONIC_TIMESTAMP or _BOOT_ID get them: the
// time now, rising from entry to entry, and one boot of this process.
// Returns the error, empty on success.
std::string appendJournal(const std::string& path, const std::vector<JournalEntry>& entries);

}  // namespace testsupport
