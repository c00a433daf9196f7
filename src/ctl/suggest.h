// ulvoctl check --suggest: which filters fit this host, judged by what it
// has: journal entries for a filter's journal matches, its usual log file,
// or its program installed. Gives the <logfilerule> elements that would
// enable them, to paste into config.xml.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "conf/filter.h"

namespace ctl {

// The rules for the filters that fit, each after a comment saying why;
// filters named in enabled (already enabled in the configuration) and
// opt-in variants (NAME-aggressive) get the comment alone. journalDir: the journal to look in,
// empty for the system's.
std::string suggestRules(const std::vector<conf::Filter>& filters,
                         const std::set<std::string>& enabled, const std::string& journalDir);

}  // namespace ctl
