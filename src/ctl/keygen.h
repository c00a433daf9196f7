// ulvoctl fleet-keygen: a node's signing key pair for a signed fleet.
#pragma once

#include <string>

namespace ctl {

struct KeygenReport {
  bool ok = false;
  std::string line;   // "NODE PUBLICKEY\n", the node's line for the others' nodekeys
  std::string error;  // why not
};

// Writes the secret key to the new file path (mode 0600; an existing file
// is refused) and gives the public line.
KeygenReport fleetKeygen(const std::string& node, const std::string& path);

}  // namespace ctl
