// Host-name verification: the first reverse name of an address, and
// whether that name resolves back to the address (forward confirmation).
// Both lookups share one deadline; the call never fails and never logs.
#pragma once

#include <netdb.h>

#include <chrono>
#include <optional>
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

// The first name of an address, out of the hostent in which c-ares hands
// over the answer of a reverse lookup; nullopt when it holds none.
std::optional<std::string> firstReverseName(const hostent* host);

}  // namespace manager
