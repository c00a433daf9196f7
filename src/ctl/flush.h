// ulvoctl flush-firewall: removes every firewall object the daemon makes,
// without the daemon: the chain ULVO and its jumps from INPUT and
// DOCKER-USER in iptables and ip6tables, and the nftables table inet ulvo,
// whichever mode made them. For the package's removal and for an
// administrator who wants every block gone; a running daemon builds its
// objects again at its next firewall check, so it is stopped first.
#pragma once

#include <string>
#include <vector>

#include "firewall/cleanup.h"

namespace ctl {

struct FlushReport {
  std::vector<firewall::Removal> removals;  // iptables programs first, then the table
  bool ok = true;                           // every removal succeeded
};

// The iptables programs that are installed, then the table. A missing
// libnftables means no table either: the daemon could not have made one
// while it was missing, and nothing can remove one without it.
FlushReport flushFirewall(const firewall::CommandRunner& run = firewall::runProgram,
                          const std::vector<std::string>& programs = firewall::kIptablesPrograms);

// One line per removal: "removed WHAT", "no WHAT", or "failed WHAT: ERROR";
// JSON: an array of {"object", "existed", "error"} (error only on failure).
std::string renderFlush(const FlushReport& report, bool json);

}  // namespace ctl
