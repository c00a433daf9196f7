// Placeholders until the configuration loader returns its errors as values
// and the counting pass reads from any line source: both are being
// reshaped, and test-rule and check must run that very code, not a copy.
#include "ctl/standalone.h"

namespace ctl {

std::variant<control::RuleTestReport, OfflineFailure> runRuleTest(const std::string&,
                                                                  const std::string&,
                                                                  const std::string&,
                                                                  const CountedLineSink&) {
  return OfflineFailure{"ulvoctl: test-rule is not available in this build yet\n", 1};
}

control::CheckReport runCheck(const std::string&) {
  control::CheckReport r;
  r.output = "ulvoctl: check is not available in this build yet\n";
  return r;
}

}  // namespace ctl
