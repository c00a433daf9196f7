// What a reload has to do, read off the settings table (conf::settingRows):
// the rows whose value differs between the configuration in force and the
// one loaded, grouped by the part that applies them. A row that needs a
// restart makes a refusal; the others name the parts to commit. An enabled
// log rule that names a journal and a file chooses between them at every
// reload, so its detectors are brought in line even when no row changed.
#pragma once

#include <string>
#include <vector>

#include "conf/conf.h"

namespace reload {

struct Plan {
  // One text per changed restart row, in the table's order, e.g.
  // "firewall mode \"iptables\" -> \"nftables\" needs a restart".
  std::vector<std::string> refusals;
  bool rules = false;              // the detectors bring their rules in line
  bool fleet = false;              // the fleet stops and starts again
  bool trust = false;              // the blocker takes the new trust lists
  bool logger = false;             // the log level is set
  bool lists = false;              // the block lists follow the new configuration
  bool notify = false;             // the notifier takes the new targets
  bool policy = false;             // the blocker takes the new block policy
  std::vector<std::string> notes;  // the Warn lines of the changed rows
};

Plan planReload(const conf::Config& running, const conf::Config& loaded);

// The refusals alone.
std::vector<std::string> needsRestart(const conf::Config& running, const conf::Config& loaded);

}  // namespace reload
