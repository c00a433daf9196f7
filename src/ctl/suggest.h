// ulvoctl check --suggest: which filters fit this host, judged by what it
// has: journal entries for a filter's journal matches, its usual log file,
// or its program installed. Gives the <logfilerule> elements that would
// enable them, to paste into config.xml.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "conf/filter.h"

namespace ctl {

// The rules for the filters that fit, each after a comment saying why
// and, for a filter with a journal and a log file, which the rule would
// read; filters that enabled names (enabled in the configuration) are left
// out, their comment saying what that rule reads (enabled's text: "reads
// SOURCE", or "but reads nothing: WHY"); opt-in variants (NAME-aggressive)
// get the comment alone. journalDir: the journal to look in, empty for the
// system's.
std::string suggestRules(const std::vector<conf::Filter>& filters,
                         const std::map<std::string, std::string>& enabled,
                         const std::string& journalDir);

}  // namespace ctl
