// Bringing the firewall up at start-up, in the configured mode. iptables
// mode: a table inet ulvo left by nftables mode goes, then each family's
// chain ULVO is made (or flushed) and hooked into INPUT, and with Docker
// support the hook watch makes its first pass (hookwatch.h). nftables mode: the chains and jumps
// left by iptables mode go, then table inet ulvo is made afresh (with the forward hook when Docker
// support is on). The IPv6 chain is set up as the IPv4 one, but a host where that fails keeps its
// IPv4 protection: one Warn, and IPv6 offenders are then not blocked.
#pragma once

#include <memory>
#include <vector>

#include "common/address.h"
#include "common/result.h"
#include "firewall/firewall.h"
#include "firewall/iptables.h"
#include "logging/logging.h"

namespace firewall {

// The programs. The daemon uses the defaults; tests point them elsewhere.
struct Tools {
  IptablesPrograms iptables;
  IptablesPrograms ip6tables = ip6tablesPrograms();
};

struct Mode {
  bool nftables = false;
  bool docker = false;
  // Never refused, whatever is blocked: the CIDR lines of trusted-ip.txt,
  // passed by the firewall before any block (RETURN rules at the top of
  // chain ULVO, or an allow set accepted first in table inet ulvo).
  std::vector<common::Network> trusted;
};

// The firewall the blocker drives, and whether it blocks IPv6 offenders.
struct Up {
  std::shared_ptr<Firewall> firewall;
  bool ipv6 = true;
};

// Each family's chain ULVO, every address to the chain of its family;
// without ipv6 the IPv6 chain is not checked. With Docker support and a
// logger, each chain has its hook watch (keepHooks), which logs there.
std::shared_ptr<Firewall> iptablesFirewall(const Tools& tools = {}, const Mode& mode = {},
                                           bool ipv6 = true,
                                           const logging::Logger* logger = nullptr);

// Sets the firewall up and logs the mode's line ("Docker support ...",
// "Firewall mode nftables ..."); gives the Fatal text of a failed step.
common::Result<Up> setUp(Mode mode, const logging::Logger& logger, const Tools& tools = {});

}  // namespace firewall
