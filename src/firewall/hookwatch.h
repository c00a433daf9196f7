// The Docker hook watcher (iptables mode with Docker support): Docker
// makes its chain DOCKER-USER whenever it starts, so a thread looks for it
// every 30 seconds and keeps the jumps DOCKER-USER -> ULVO and INPUT ->
// ULVO in place, in each family's filter table.
//
// Docker without IPv6 support makes DOCKER-USER in iptables only: its
// containers have no IPv6 address and it publishes ports by IPv4 DNAT
// alone, so no IPv6 packet is forwarded to a container (IPv6 traffic to a
// published port can only reach Docker's userland proxy on the host itself,
// through INPUT, which ULVO is hooked into). The missing IPv6 chain is
// then nothing to warn of: a Debug line says so.
#pragma once

#include <cstdint>
#include <functional>

#include "firewall/iptables.h"
#include "logging/logging.h"

namespace firewall {

// One family's state between passes.
struct HookFlags {
  bool hooked = false;  // the jump DOCKER-USER -> ULVO was found or inserted
  bool warned = false;  // the missing chain has been logged
};

// One pass over one family's chains with the programs p (ipv6: its log
// lines name ip6tables).
void hookWatcherPass(HookFlags& flags, const logging::Logger& logger, const IptablesPrograms& p,
                     bool ipv6 = false);

// The thread: a pass per family at once and after every sleep(30), the
// IPv6 one only when ipv6 is set. Never returns.
[[noreturn]] void hookWatcher(const logging::Logger& logger, IptablesPrograms v4,
                              IptablesPrograms v6, bool ipv6,
                              std::function<void(int64_t seconds)> sleep);

}  // namespace firewall
