// The blocking manager: start-up, the blocker, the reseter and the Docker
// hook watcher, all working on the offender table (ipdb.h) and the
// firewall (firewall.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "manager/firewall.h"
#include "manager/hostname.h"
#include "manager/ipdb.h"
#include "manager/queue.h"
#include "myconfig/myconfig.h"
#include "myconfig/pattern.h"
#include "myloger/myloger.h"

namespace manager {

// What the manager needs from the world. Empty members get the daemon's
// own (the host's resolver, the wall clock, real sleeps); tests replace
// pieces of it.
struct Runtime {
  Firewall firewall;
  std::function<HostName(const std::string& ip)> resolve;  // default: gethostname
  std::function<int64_t()> now;                 // seconds since the epoch; default: wall clock
  std::function<void(int64_t seconds)> sleep;   // default: real sleep
};

// Block time in seconds for a counter: 1 -> 3600, 2 -> 86400, else 604800.
int64_t getblocktime(int64_t counter);

// Loads the database, sets up and hooks the chain, re-blocks the stored
// offenders still within their block time, and starts the blocker, the
// reseter and (with Docker support) the hook watcher. Returns once they run.
void Start(BadIPQueue& manq, const myconfig::Config& config,
           const myloger::Loger& loger, const Runtime& rt = Runtime{});

// ---------------------------------------------------------------------------
// The single steps behind Start and its threads, usable one at a time.

// A copy of rt with the host's resolver, the wall clock and real sleeps
// wherever resolve, now or sleep is empty.
Runtime withDefaults(Runtime rt);

// lastts + getblocktime(counter), or INT64_MAX when the sum would overflow.
int64_t blockEnd(int64_t lastts, int64_t counter);

// The trust patterns, compiled once; null where the pattern text is empty.
struct TrustPatterns {
  std::shared_ptr<const RE2> ip;
  std::shared_ptr<const RE2> dns;
};
TrustPatterns compileTrust(const myconfig::CommonParameter& common, const myloger::Loger& loger);

// Blocker: one message from the queue, from the first log line to the
// firewall command. Fatal when the block command fails.
void handleMessage(const BadIPMessage& msg, const TrustPatterns& trust,
                   const std::string& pathtocsv, const myloger::Loger& loger,
                   const Runtime& rt);
[[noreturn]] void blocker(BadIPQueue& manq, myconfig::Config config,
                          const myloger::Loger& loger, Runtime rt);

// Reseter: reseterPass is one pass at the time rt.now() gives; the thread
// sleeps 60 seconds before every pass, for ever. The deletions of a pass go
// to the firewall as one batch (one resetip each should the batch fail).
void reseterPass(const myloger::Loger& loger, const std::string& pathtocsv, const Runtime& rt);
[[noreturn]] void reseter(const myloger::Loger& loger, std::string pathtocsv, Runtime rt);

// Docker hook watcher: hookWatcherPass is one pass over the thread's two
// flags; the thread runs a pass at once and then one after every 30 s sleep.
struct HookFlags {
  bool hooked = false;  // the jump DOCKER-USER -> ULVO was found or inserted
  bool warned = false;  // the missing-chain warning has been logged
};
void hookWatcherPass(HookFlags& flags, const myloger::Loger& loger, const Runtime& rt);
[[noreturn]] void hookWatcher(const myloger::Loger& loger, Runtime rt);

// Start-up: blocks again every record of ipdb still within its block time
// at now and sets blocked on every record. The blocks go to the firewall as
// one batch (one blockip each should the batch fail).
void reblockPass(int64_t now, const myloger::Loger& loger, const Runtime& rt);

}  // namespace manager
