// Many blocks or unblocks at once, and what to do when the batch fails:
// the one place that retries a failed batch.
#pragma once

#include <string>
#include <vector>

#include "firewall/firewall.h"

namespace firewall {

// An address that failed on its own, with its error text.
struct Failure {
  std::string ip;
  std::string error;
};

// Applies the change to every address in batches of at most
// fw.maxBatch(change) addresses, in order. A failed batch
// applies nothing (one bad address or missing rule spoils it), so each half
// is tried again, down to single addresses; only those are left out.
// Gives the addresses that failed on their own, in the given order.
std::vector<Failure> applyInHalves(Firewall& fw, Change change,
                                   const std::vector<std::string>& ips);

// The same, one batch per address family (IPv4 first), each in the given
// order: a batch of both families could not be applied all or nothing.
std::vector<Failure> applyPerFamily(Firewall& fw, Change change,
                                    const std::vector<std::string>& ips);

}  // namespace firewall
