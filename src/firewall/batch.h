// Many blocks or unblocks at once, and what to do when the batch fails.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "firewall/firewall.h"

namespace firewall {

enum class Change { block, unblock };

// Applies the change to every address in one batch. A failed batch
// applies nothing (one bad address or missing rule spoils it), so each half
// is tried again, down to single addresses; only those are left out.
// Gives the number of addresses that failed on their own.
size_t applyInHalves(Firewall& fw, Change change, const std::vector<std::string>& ips);

// The same, one batch per address family (IPv4 first), each in the given
// order: a batch of both families could not be applied all or nothing.
size_t applyPerFamily(Firewall& fw, Change change, const std::vector<std::string>& ips);

}  // namespace firewall
