#include "monitor/source.h"

#include <sys/stat.h>

#include "common/text.h"
#include "monitor/journal.h"

namespace monitor {

namespace {

bool regularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The rule's matches as the load parsed them, else parsed now.
common::JournalMatches matchesOf(const conf::LogfileRule& rule) {
  if (!rule.JournalMatches.empty()) return rule.JournalMatches;
  common::Result<common::JournalMatches> parsed = common::parseJournalMatches(rule.Journal);
  return parsed.ok() ? std::move(parsed).value() : common::JournalMatches{};
}

std::string journalText(const conf::LogfileRule& rule) {
  return "the journal" + (rule.JournalDir.empty() ? "" : " in " + rule.JournalDir) + " (" +
         rule.Journal + ")";
}

bool hasEntries(const conf::LogfileRule& rule) {
  const common::JournalMatches matches = matchesOf(rule);
  return !matches.empty() && journalHasEntries(matches, rule.JournalDir);
}

}  // namespace

bool journalHasEntries(const common::JournalMatches& matches, const std::string& directory) {
  // Opening places the reader on the last entry selected, if there is one.
  Journal j;
  return j.open(matches, directory).ok() && !j.cursor().empty();
}

SourceChoice chooseSource(conf::LogfileRule rule) {
  if (rule.Journal.empty() || rule.LogPath.empty()) return {std::move(rule), {}};
  const std::string name = common::quoted(rule.Name);
  std::string said;
  const bool entries = hasEntries(rule);
  if (entries || !regularFile(rule.LogPath)) {
    // With neither, the journal: it wakes the rule at its first entry,
    // where a missing file would be a Warn every interval.
    said = "Rule " + name + " reads " + journalText(rule) +
           (entries ? "" : ": it has no entries yet and " + rule.LogPath + " is missing");
    rule.LogPath.clear();
  } else {
    said = "Rule " + name + " reads " + rule.LogPath + ": the journal" +
           (rule.JournalDir.empty() ? "" : " in " + rule.JournalDir) + " has no entries for " +
           rule.Journal;
    rule.Journal.clear();
    rule.JournalDir.clear();
    rule.JournalMatches.clear();
  }
  return {std::move(rule), std::move(said)};
}

std::string sourceText(const conf::LogfileRule& rule) {
  return rule.Journal.empty() ? rule.LogPath : journalText(rule);
}

std::string silentSourceText(const conf::LogfileRule& rule) {
  if (rule.Journal.empty()) return regularFile(rule.LogPath) ? "" : rule.LogPath + " is missing";
  if (hasEntries(rule)) return "";
  std::string why = journalText(rule) + " has no entries";
  if (rule.LogPath.empty()) return why;
  if (regularFile(rule.LogPath)) return "";
  return why + " and " + rule.LogPath + " is missing";
}

}  // namespace monitor
