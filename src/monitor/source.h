// Which source a log rule reads. A rule that names both a journal match
// and a log file reads the journal when the journal holds an entry its
// matches select, else the file (the journal still when the file is
// missing too): one configuration then protects a host
// whose service logs to the journal and one whose service logs through
// syslog to a file. The choice is made when the rule starts (at start and
// at each reload); a rule with one source reads that one.
#pragma once

#include <string>

#include "common/journalmatch.h"
#include "conf/conf.h"

namespace monitor {

// Whether the journal in directory (empty: the system's) holds an entry
// the matches select. False when it cannot be opened.
bool journalHasEntries(const common::JournalMatches& matches, const std::string& directory);

struct SourceChoice {
  conf::LogfileRule rule;  // with the one source it reads, the other cleared
  // The Info line saying which a rule with both reads; empty for a rule
  // with one source.
  std::string said;
};
SourceChoice chooseSource(conf::LogfileRule rule);

// The source a rule with one source reads, as a person names it:
// the path, or "the journal (MATCHES)".
std::string sourceText(const conf::LogfileRule& rule);

// What a rule would read nothing from, for ulvoctl check: its file is
// missing, or its journal has no entries and it names no file that exists.
// Empty when it has something to read.
std::string silentSourceText(const conf::LogfileRule& rule);

}  // namespace monitor
