// Host-name verification: the first reverse name of an address, and
// whether that name resolves back to the address (forward confirmation).
// Both lookups share one deadline; the call never fails and never logs.
#pragma once

#include <netdb.h>

#include <chrono>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

struct hostent;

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

// The first reverse name in a hostent as c-ares hands it over; nullopt
// when there is none.
std::optional<std::string> firstReverseName(const hostent* host);

// One look-up, start to end.
HostName lookUpHostName(const std::string& ip, const Resolver& resolver = {});

// Look-ups that run ahead: the blocker starts those of the reports waiting
// behind the one it decides, all on one c-ares channel, each with its own
// deadline from its start, and collects them in its own order. A slow
// resolver then costs one deadline per window of reports, not per report.
// Used by one thread; a look-up that ends at its deadline is dropped
// without waiting for the resolver.
class LookAhead {
 public:
  explicit LookAhead(Resolver resolver = {});
  ~LookAhead();
  LookAhead(const LookAhead&) = delete;
  LookAhead& operator=(const LookAhead&) = delete;

  // Starts the look-up of ip, or counts one more wait for a running one.
  void start(const std::string& ip);
  // Waits until the look-up of ip has ended or its deadline has passed, and
  // gives its result (starting it first if need be). Each start is matched
  // by one finish.
  HostName finish(const std::string& ip);
  // Waits until every look-up started and not yet finished has ended or
  // passed its deadline (true), or until wakeFd is readable (then true only
  // if they have all settled too), so the caller can do other work between.
  bool settle(int wakeFd);
  // Gives up one start of ip without waiting for it.
  void release(const std::string& ip);
  // Look-ups started and not yet finished, and those dropped at their
  // deadline whose answers are still due.
  size_t running() const;

  struct Query;

 private:
  Resolver resolver_;
  struct Channel;
  std::unique_ptr<Channel> channel_;
  std::list<std::unique_ptr<Query>> queries_;
  std::unordered_map<std::string, Query*> byAddress_;
  void sweep();
};

}  // namespace manager
