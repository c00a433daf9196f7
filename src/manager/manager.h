// The blocking manager: start-up, the blocker, the reseter and the Docker
// hook watcher, all working on the offender table (ipdb.h) and the
// firewall (firewall.h).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "manager/firewall.h"
#include "manager/hostname.h"
#include "manager/ipdb.h"
#include "manager/queue.h"
#include "myconfig/myconfig.h"
#include "myloger/myloger.h"

namespace manager {

// What the manager needs from the world. The daemon uses the defaults
// (real iptables, the host's resolver, the wall clock, real sleeps); tests
// replace pieces of it.
struct Runtime {
  Firewall firewall;
  std::function<HostName(const std::string& ip)> resolve = [](const std::string& ip) {
    return gethostname(ip);
  };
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

}  // namespace manager
