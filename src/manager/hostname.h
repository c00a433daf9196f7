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
#include <vector>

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

// Look-ups that run ahead: the blocker starts the look-up of each report as
// it takes it, all on one c-ares channel, each with its own deadline from
// its start, and collects them in its own order. A slow resolver then costs
// one deadline per report, paid alongside the others. A look-up ends when
// it is answered, at its deadline, or when the resolver refuses: an ICMP
// port unreachable from every server after its start is an answer (no
// name, or the reverse name unconfirmed). Used by one thread; a look-up
// that ends before its answers come is dropped without waiting for them,
// and what is still due is cancelled once nothing else waits, so that the
// channel's sockets close.
class LookAhead {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LookAhead(Resolver resolver = {});
  ~LookAhead();
  LookAhead(const LookAhead&) = delete;
  LookAhead& operator=(const LookAhead&) = delete;

  // Starts the look-up of ip, or counts one more wait for a running one.
  void start(const std::string& ip);
  // Whether the look-up of ip still runs: started and not yet ended.
  bool pending(const std::string& ip) const;
  // Waits until the look-up of ip has ended and gives its result (starting
  // it first if need be). Each start is matched by one finish or release.
  HostName finish(const std::string& ip);
  // Drives the look-ups until one more of those started and not finished
  // ends, one of wakeFds is readable, or until has passed.
  void wait(const std::vector<int>& wakeFds, Clock::time_point until);
  // Gives up one start of ip without waiting for it.
  void release(const std::string& ip);
  // Look-ups started and not yet finished, and those dropped whose answers
  // are still due.
  size_t running() const;
  // Look-ups that finish found ended by their deadline, since construction.
  size_t expired() const { return expired_; }

  struct Query;

 private:
  Resolver resolver_;
  struct Channel;
  std::unique_ptr<Channel> channel_;
  std::list<std::unique_ptr<Query>> queries_;
  std::unordered_map<std::string, Query*> byAddress_;
  size_t expired_ = 0;
  bool over(const Query& q, Clock::time_point now) const;
  size_t waiting(Clock::time_point now) const;
  void drop(std::unordered_map<std::string, Query*>::iterator it);
};

}  // namespace manager
