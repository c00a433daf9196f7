/*
 * Splits a rule's match text at blanks into terms, gathers them into alternatives parted by a lone
 * "+", and joins them again into one line for the logs. Parsing stops at the first fault and gives
 * its text.
 */
#include "common/journalmatch.h"

namespace common {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Field names as the journal accepts them: upper-case letters, digits and
// "_", not starting with a digit, at most 64 characters.
bool validField(std::string_view name) {
  if (name.empty() || name.size() > 64 || (name[0] >= '0' && name[0] <= '9')) return false;
  for (char c : name) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

}  // namespace

Result<JournalMatches> parseJournalMatches(std::string_view text) {
  // Terms go to the last alternative, open from the start: "A=1 B=2 + C=3" gives {A=1, B=2} and
  // {C=3}.
  JournalMatches parsed(1);
  size_t i = 0;
  while (i < text.size()) {
    if (isBlank(text[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < text.size() && !isBlank(text[end])) ++end;
    std::string_view term = text.substr(i, end - i);
    i = end;
    if (term == "+") {
      // Empty here means a leading "+" or two in a row.
      if (parsed.back().empty()) return fail("journal matches: \"+\" needs a match on each side");
      parsed.emplace_back();
      continue;
    }
    // Only the first "=" parts field from value, so a value may be empty or hold further "=".
    size_t eq = term.find('=');
    if (eq == std::string_view::npos) {
      return fail("journal matches: \"" + std::string(term) + "\" is not FIELD=value");
    }
    if (!validField(term.substr(0, eq))) {
      return fail("journal matches: \"" + std::string(term.substr(0, eq)) +
                  "\" is not a field name (A-Z, 0-9 and _, not starting with a digit)");
    }
    parsed.back().emplace_back(term);
  }
  // Still empty at the end: a single alternative means a blank text, more than one a trailing "+".
  if (parsed.back().empty()) {
    return fail(parsed.size() == 1 ? "journal matches: none given"
                                   : "journal matches: \"+\" needs a match on each side");
  }
  return parsed;
}

std::string journalDescription(const JournalMatches& matches, const std::string& directory) {
  std::string d = "journal";
  for (size_t a = 0; a < matches.size(); ++a) {
    if (a > 0) d += " +";
    for (const std::string& term : matches[a]) d += " " + term;
  }
  if (!directory.empty()) d += " in " + directory;
  return d;
}

}  // namespace common
