// The block lists of the running daemon: one thread refreshes each list
// when its period has passed (a failed refresh tries again after
// kRetryAfter at most), one at a time. A refresh fetches the source
// (source.h), parses and cuts it (netlist.h) and hands each family's
// networks to the firewall, which swaps them in whole. The first refresh
// after start puts the last good copy in force before it fetches. A list
// that fails to download, to parse or to reach the firewall keeps what is
// in force, with one Warn. apply adds, changes and removes lists (start and
// reload); status and holding are for the control socket and metrics.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "blocklist/netlist.h"
#include "blocklist/source.h"
#include "common/address.h"
#include "common/result.h"
#include "conf/conf.h"
#include "logging/logging.h"

namespace blocklist {

inline constexpr int64_t kRetryAfter = 600;

// A list more than half of whose lines are no network is no list (an
// error page served as one); it is refused whole.
inline bool malformed(const Parsed& p) {
  return p.skipped > 0 && p.skipped >= p.entries.size() + p.refused.size();
}

// What the lists need from the daemon. replace and remove reach the
// firewall (Firewall::replaceList, removeList); keeps gives, at each
// refresh, what no list may block beside loopback.
struct Env {
  std::function<common::Status(const std::string& name, bool v6,
                               const std::vector<common::Network>& networks, bool watch)>
      replace;
  std::function<common::Status(const std::string& name)> remove;
  std::function<std::vector<Keep>()> keeps;
  std::string copyDir;  // the last good copies
  const logging::Logger* logger = nullptr;
  std::function<int64_t()> now;  // seconds since the epoch; default: wall clock
  Limits limits;
};

struct Status {
  std::string name, source;
  bool watch = false;
  size_t entries = 0;  // networks in force, both families
  size_t skipped = 0;  // lines of the text in force that are no network
  size_t cut = 0;      // its entries cut around kept networks, or dropped, or refused
  int64_t lastRefresh = 0, lastChange = 0, nextRefresh = 0;  // 0: not yet
  int64_t refreshes = 0, failures = 0;
  std::string error;  // of the latest refresh; empty when it succeeded
};

// The networks in force of lists whose (checked) address falls inside them.
struct Holding {
  std::string name;
  bool watch = false;
  std::string network;
};

class Lists {
 public:
  explicit Lists(Env env);
  ~Lists();  // stop()
  Lists(const Lists&) = delete;
  Lists& operator=(const Lists&) = delete;

  // The lists of the configuration from now on; the thread starts with
  // the first list and runs until stop.
  void apply(const std::vector<conf::BlockList>& lists);
  void stop();
  // In the configuration's order.
  std::vector<Status> status() const;
  std::vector<Holding> holding(const std::string& address) const;
  // Waits until every list has been refreshed once since it was applied
  // (tests, benchmarks); false when it has not within the time.
  bool settled(std::chrono::milliseconds deadline) const;
  // Makes the thread read the clock again (tests moving a clock of their own).
  void wake() { cv_.notify_all(); }

 private:
  struct Held {
    conf::BlockList config;
    Status status;
    std::vector<common::Network> networks;  // in force, sorted
    std::optional<Copy> copy;               // the text in force
    bool started = false;                   // the copy on disk was tried
    bool has4 = false, has6 = false;        // sets made in the firewall
    bool rewatch = false;                   // the mode changed: the sets again, as they are
  };
  void run();
  void refresh(const std::string& name, Held work);
  void rewatch(const std::string& name, Held& work);
  bool loadText(Held& work, const Copy& copy, bool fromDisk);
  int64_t now() const;

  Env env_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> order_;     // configuration order
  std::map<std::string, Held> lists_;  // by name
  std::vector<std::string> removed_;   // still to leave the firewall
  bool stop_ = false;
  bool curl_ = false;  // libcurl acquired, on the thread, for URL sources
  std::thread thread_;
};

}  // namespace blocklist
