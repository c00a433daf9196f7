// The ulvoctl commands that need no daemon, on the daemon's own code: the
// configuration loader, the filters, and the log monitor's counting pass
// run once.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "ctl/offline.h"

namespace ctl {

// Told of each counted line (numbered from 1) and where in it the address
// was taken.
using CountedLineSink =
    std::function<void(int64_t lineNumber, std::string_view line, size_t begin, size_t length)>;

// Loads configDir (empty: the daemon's own search) with the daemon's
// loader, its messages going to standard error; takes the log-file rule
// named rule (enabled or not) and runs the monitor's counting pass over
// file ("-": standard input) once, then the monitor's choice of what to
// queue. onLine, when set, sees every counted line. A pass ends early at a
// line of 64 KiB or more, as in the daemon; a note on standard error says so.
// Fails with what stopped the test: the messages to show on standard error
// as the daemon would log them (exit status 1).
common::Result<ctl::RuleTestReport> runRuleTest(const std::string& configDir,
                                                const std::string& rule, const std::string& file,
                                                const CountedLineSink& onLine);

// Loads and validates configDir as the daemon does at start, and reads its
// database when there is one, without starting or creating anything.
ctl::CheckReport runCheck(const std::string& configDir);

// The filters configDir's rules can take (configDir as the loader finds
// it; /etc/ulvo when there is no config.xml to find).
ctl::FilterList runFilters(const std::string& configDir);

// check --suggest: the rules that would enable the filters that fit this
// host (ctl/suggest.h), leaving out those configDir already enables.
std::string runSuggest(const std::string& configDir);

}  // namespace ctl
