// Privilege separation at start-up, before any thread: when this process
// may change the firewall (CAP_NET_ADMIN), it forks the firewall helper
// (helper.h), which keeps only the network capabilities and serves the
// firewall requests; the main process then drops every capability (to
// the user ulvo where it ran as root, drop.h), and each takes its seccomp
// filter (filter.h). What reads attacker-written text runs only in the
// main process. Without CAP_NET_ADMIN there is nothing to split: the
// firewall stays in process, as in-process tests use it.
#pragma once

#include <memory>

#include "common/result.h"
#include "logging/logging.h"
#include "privsep/client.h"

namespace privsep {

// The main process's link to its helper, or null when nothing was split.
// The helper process itself never returns from here. The logger's output
// is shared: the helper writes its lines (the firewall's) there too.
common::Result<std::shared_ptr<Client>> split(logging::Logger& logger);

}  // namespace privsep
