// The daemon's own code behind ulvoctl's test-rule and check: the
// configuration loader and the log monitor's counting pass, run once
// without the daemon.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "control/offline.h"

namespace ctl {

// Loading failed: what the daemon would have printed (its messages) and
// the exit status it would have ended with.
struct OfflineFailure {
  std::string output;
  int status = 1;
};

// Told of each counted line and where in it the address was taken.
using CountedLineSink =
    std::function<void(int64_t lineNumber, std::string_view line, size_t begin, size_t length)>;

// Loads configDir (empty: the daemon's own search) with the daemon's
// loader, takes the log-file rule named rule (enabled or not) and runs the
// monitor's counting pass over file ("-": standard input) once. onLine,
// when set, sees every counted line.
std::variant<control::RuleTestReport, OfflineFailure> runRuleTest(const std::string& configDir,
                                                                  const std::string& rule,
                                                                  const std::string& file,
                                                                  const CountedLineSink& onLine);

// Loads and validates configDir as the daemon would at start, without
// starting anything.
control::CheckReport runCheck(const std::string& configDir);

}  // namespace ctl
