// The Docker hook watch (iptables mode with Docker support): Docker makes
// its chain DOCKER-USER whenever it starts, so each pass looks for it and
// keeps the jumps DOCKER-USER -> ULVO and INPUT -> ULVO in place, in each
// family's filter table. It has no thread of its own: start-up makes the
// first pass, then the blocker's firewall check makes one every 30 seconds
// (Firewall::keepHooks), so one owner keeps the chain and its jumps, and a
// lost jump comes back alone, the chain and its blocks untouched.
//
// Docker without IPv6 support makes DOCKER-USER in iptables only: its
// containers have no IPv6 address and it publishes ports by IPv4 DNAT
// alone, so no IPv6 packet is forwarded to a container (IPv6 traffic to a
// published port can only reach Docker's userland proxy on the host itself,
// through INPUT, which ULVO is hooked into). The missing IPv6 chain is
// then nothing to warn of: a Debug line says so.
#pragma once

#include "firewall/iptables.h"
#include "logging/logging.h"

namespace firewall {

// One pass over one family's chains with the programs p (ipv6: its log
// lines name ip6tables).
void hookWatcherPass(HookFlags& flags, const logging::Logger& logger, const IptablesPrograms& p,
                     bool ipv6 = false);

}  // namespace firewall
