// The reports of the two ulvoctl commands that need no daemon, rule test
// and configuration check, as plain structs, and their rendering. Filling
// them is the configuration loader's and the log monitor's job.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ctl {

struct AddressCount {
  std::string address;
  int64_t count = 0;
  bool queued = false;  // the monitor would put it on the queue
  // On the trusted-ip list (a pattern or a network line): the blocker
  // never blocks it. Trust by host name needs a look-up and is not tried.
  bool trusted = false;
};

// One counting pass of a log-file rule over a file.
struct RuleTestReport {
  std::string rule;  // without quotes
  std::string file;  // "-" for standard input
  int64_t timesMax = 0;
  int64_t linesRead = 0;
  int64_t linesExcluded = 0;         // lines the exclude pattern took out first
  int64_t linesMatching = 0;         // of the others, lines the error pattern selected
  std::vector<AddressCount> counts;  // any order
};

// The rule test's summary. Addresses are listed by count, highest first,
// with those the monitor would queue marked. afterLines: the JSON form
// continues the object that countedLinesStart opened.
std::string renderRuleTest(const RuleTestReport& r, bool json, bool afterLines = false);

// With --lines: each counted line, with the address that was taken from it
// marked "[[ADDRESS]]" (address = line.substr(begin, length)). The JSON
// form is an array "lines" in the report's object: countedLinesStart
// first, then the lines (first = true for the first), then renderRuleTest
// with afterLines.
std::string countedLinesStart(bool json);
std::string renderCountedLine(int64_t lineNumber, std::string_view line, size_t begin,
                              size_t length, bool json, bool first);

// A configuration check: what the daemon prints on standard output while
// loading, the settings it would log, what it prints after them (reading
// the database), and whether it would start.
struct CheckReport {
  bool wouldStart = false;
  std::string output;                 // as the daemon prints it, errors included
  std::vector<std::string> settings;  // one log message each, without stamp
  std::string later;                  // as printed after the settings
  std::string fatal;                  // why it would not start, without stamp
  // What the configuration comes to, one line each, once it loaded.
  std::vector<std::string> effective;
  // Paths of the elements the configuration gives that mean nothing to the
  // daemon: it passes them over, so each is likely a misspelling.
  std::vector<std::string> unknown;
  // What the daemon accepts but an administrator should know, one line
  // each (e.g. an enabled rule on the default <ip> pattern).
  std::vector<std::string> warnings;
  // Every failure found, fatal first (the load goes on past a failure
  // where it can); the others are listed after the warnings.
  std::vector<std::string> errors;
};
std::string renderCheck(const CheckReport& r, bool json);

// The filters a configuration directory can take, as ulvoctl filters
// lists them: the directories searched in order, each filter by name, and
// the files that could not be read, with why.
struct FilterEntry {
  std::string name, service, log, description;
  std::string path;                   // the file
  std::string variantOf;              // the filter it widens, or ""
  std::vector<std::string> variants;  // the filters that widen it
  std::vector<std::string> versions;  // what its patterns were taken from
};
struct FilterList {
  std::vector<std::string> dirs;
  std::vector<FilterEntry> filters;  // by name
  std::vector<std::string> errors;
};
std::string renderFilters(const FilterList& l, bool json);

}  // namespace ctl
