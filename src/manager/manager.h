// The blocking manager. The blocker thread owns the offender table: it
// decides every report from the queue in order, runs the tasks other
// threads post to the queue, and makes the reseter pass every 60 seconds.
// Nothing else touches the table once the thread runs, so nothing locks
// it. Start-up loads the table, sets up the firewall of the configured
// mode and starts the blocker (and, in iptables mode with Docker support,
// the hook watcher).
//
// For every report the order is fixed: the table change, a save that
// covers it, its log line, then its firewall command. A crash at any
// moment therefore loses no offender that already has a firewall rule.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/pattern.h"
#include "common/queue.h"
#include "firewall/firewall.h"
#include "firewall/iptables.h"
#include "manager/hostname.h"
#include "manager/ipdb.h"
#include "myconfig/myconfig.h"
#include "myloger/myloger.h"

namespace manager {

// What the manager needs from the world. Empty members get the daemon's
// own (iptables, the host's resolver, the wall clock, real sleeps); tests
// replace pieces of it.
struct Runtime {
  // Default: iptables with the programs below; start in nftables mode
  // puts its nftables backend here.
  std::shared_ptr<firewall::Firewall> firewall;
  firewall::IptablesPrograms iptables;  // chain set-up and the hook watcher (iptables mode)
  std::function<HostName(const std::string& ip)> resolve;  // default: lookUpHostName
  std::function<int64_t()> now;                // seconds since the epoch; default: wall clock
  std::function<void(int64_t seconds)> sleep;  // the hook watcher's pause; default: real sleep
  std::chrono::milliseconds reseterPause{60000};
};

// A copy of rt with the daemon's own parts wherever a member is empty.
Runtime withDefaults(Runtime rt);

// Block time in seconds for a counter: 1 -> 3600, 2 -> 86400, else 604800.
int64_t blockTime(int64_t counter);

// lastts + blockTime(counter), or INT64_MAX when the sum would overflow.
int64_t blockEnd(int64_t lastts, int64_t counter);

// The trust patterns; null where the list is empty.
struct TrustPatterns {
  std::shared_ptr<const RE2> ip;
  std::shared_ptr<const RE2> dns;
};

// The blocker thread's state.
struct Blocker {
  Table table;
  std::string dataFile;
  TrustPatterns trust;
  const myloger::Loger* loger = nullptr;
  Runtime rt;  // with its defaults filled in
  bool stop = false;  // set by a task: runBlocker returns (the empty text)
};

// One report, from the first log line to the firewall command. Gives the
// Fatal text when the save or the block fails, else the empty text.
[[nodiscard]] std::string handleReport(Blocker& b, const common::Report& report);

// One reseter pass at rt.now(): lifts the blocks whose time is over (one
// firewall batch) and forgets records fourteen days after their latest
// offence (then saves). Gives the Fatal text of a failed save.
[[nodiscard]] std::string reseterPass(Blocker& b);

// Start-up: blocks again every record still within its block time at now
// and sets blocked on every record, in one firewall batch. Does not save:
// the file already says what the table says, apart from blocked values.
void reblockPass(Blocker& b, int64_t now);

// The blocker thread's loop: tasks and reports from the queue in order,
// and a reseter pass whenever rt.reseterPause has passed since the last
// one (a report being decided delays it by at most its host-name look-up).
// Returns with the Fatal text that ends the daemon, or when a task set stop.
std::string runBlocker(Blocker& b, common::ReportQueue& queue);

// Docker hook watcher: hookWatcherPass is one pass over the thread's two
// flags; the thread runs a pass at once and then one after every 30 s sleep.
struct HookFlags {
  bool hooked = false;  // the jump DOCKER-USER -> ULVO was found or inserted
  bool warned = false;  // the missing-chain warning has been logged
};
void hookWatcherPass(HookFlags& flags, const myloger::Loger& loger, const Runtime& rt);
[[noreturn]] void hookWatcher(const myloger::Loger& loger, Runtime rt);

// Loads the database, sets up the firewall, re-blocks the stored offenders
// still within their block time, and starts the blocker thread. In
// iptables mode the firewall is the chain ULVO with its jump (and with
// Docker support the hook watcher), after removing a table inet ulvo left
// by nftables mode; in nftables mode it is a fresh table inet ulvo (with
// the forward hook when Docker support is on), after removing the chains
// ULVO and their jumps left by iptables mode. blocker is the started
// thread's state, which lives as long as the process; error the Fatal text
// of a failed step (then nothing was started).
struct Started {
  Blocker* blocker = nullptr;
  std::string error;
};
Started start(common::ReportQueue& queue, const myconfig::Config& config,
              const myloger::Loger& loger, const Runtime& rt = Runtime{});

}  // namespace manager
