// Host-name verification: the first reverse name of an address, and
// whether that name resolves back to the address (forward confirmation).
// Both lookups share one deadline; the call never fails and never logs.
#pragma once

#include <chrono>
#include <string>

namespace manager {

struct HostName {
  std::string name = "-";  // "-" when none was found
  bool confirmed = false;
};

struct Resolver {
  // Empty: the host's resolver configuration. Otherwise a c-ares server
  // list such as "127.0.0.1:5353", used alone (no hosts file).
  std::string servers;
  std::chrono::milliseconds deadline{5000};
};

HostName lookUpHostName(const std::string& ip, const Resolver& resolver = {});

}  // namespace manager
