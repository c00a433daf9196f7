// Giving up privileges, for the two processes of the split (split.h).
#pragma once

#include <cstdint>
#include <string>

#include "common/result.h"

namespace privsep {

// The user the daemon's main process runs as, made by the package.
constexpr const char* kUser = "ulvo";
// The groups it keeps, where the host has them: the logs and the journal.
constexpr const char* kLogGroups[] = {"adm", "systemd-journal"};

// The effective capabilities of this thread, as a bit mask.
uint64_t effectiveCapabilities();

// Keeps only CAP_NET_ADMIN, CAP_NET_RAW and CAP_NET_BIND_SERVICE, and
// where it may, bounds what the programs it runs can get to the same.
common::Status keepFirewallCapabilities();

// Leaves the process no capability it could ever use again. Run as root:
// to the user kUser with kLogGroups, or, on a host without that user,
// uid 0 kept with kLogGroups and no capability at all (its bounding set
// emptied where allowed; the main process's filter forbids the exec that
// could give them back). Gives the user it now runs as.
common::Result<std::string> dropAll();

}  // namespace privsep
