// A block list's text turned into the networks a firewall set takes: one
// address or CIDR network a line, "#" and ";" starting a comment, anything
// after the first word ignored (the formats of the common public lists).
// Lines that are no address or network are skipped and counted; networks
// wider than kMinPrefix4 / kMinPrefix6 are refused. cutOut then takes out
// of the networks what must stay reachable (loopback, the host's own
// addresses, trusted networks, the fleet's servers), and normalise leaves
// networks that neither overlap nor repeat, as an interval set and a
// hash:net set both take them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/address.h"

namespace blocklist {

// "0.0.0.0/0"-like entries: a list never blocks a whole region this wide.
inline constexpr int kMinPrefix4 = 8;
inline constexpr int kMinPrefix6 = 16;

// A network of the list and the line it came from (1-based).
struct Entry {
  common::Network net;
  size_t line = 0;
};

struct Parsed {
  std::vector<Entry> entries;  // in the list's order
  size_t skipped = 0;          // lines that are neither blank, comment nor network
  std::vector<Entry> refused;  // networks wider than the limits
};

Parsed parseList(std::string_view text);

// A network the lists never block, and why ("loopback", "a host address",
// "a trusted network", "a fleet server").
struct Keep {
  common::Network net;
  std::string what;
};

// The loopback networks of both families.
std::vector<Keep> loopbackKeeps();
// Every address of this host's interfaces now, one network each.
std::vector<Keep> hostKeeps();

// What cutOut did to one entry: dropped whole (a kept network holds it) or
// cut around the kept networks inside it.
struct Cut {
  Entry entry;
  std::string what;  // the first kept network's reason
  bool dropped = false;
};

struct CutResult {
  std::vector<common::Network> networks;
  std::vector<Cut> cuts;
};

// Each entry without the kept networks: an entry inside one goes, an
// entry holding some is split into the CIDR networks around them.
CutResult cutOut(const std::vector<Entry>& entries, const std::vector<Keep>& keep);

// Sorted, duplicates and networks inside others gone.
void normalise(std::vector<common::Network>& networks);

}  // namespace blocklist
