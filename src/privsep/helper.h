// The firewall helper: the one process that changes the firewall. It
// serves the requests of protocol.h on its end of the socket pair, one at
// a time, each checked before its handler runs, and returns once the
// daemon closes its end or the link breaks (the helper dies with the
// daemon). A refused request is answered "refused" and logged at Warn;
// nothing of it reaches the firewall.
#pragma once

#include <functional>

#include "common/result.h"
#include "firewall/setup.h"
#include "logging/logging.h"

namespace privsep {

using SetUp = std::function<common::Result<firewall::Up>(firewall::Mode, const logging::Logger&)>;

// The firewall's set-up as the daemon does it, with libnftables loaded
// first in nftables mode.
common::Result<firewall::Up> setUpHere(firewall::Mode mode, const logging::Logger& logger);

// The helper's loop. setUp brings the firewall up on the first request
// (default setUpHere; tests hand in a fake). The logger is the helper's
// own: setup sets its level to the daemon's.
void serveHelper(int sock, logging::Logger& logger, SetUp setUp = {});

}  // namespace privsep
