// The parts of the running daemon that its configuration directory sets
// and a reload changes: the detectors (monitor/detectors.h), the trust
// lists of the blocker, the fleet connection, the log level; and the
// reload itself (ulvoctl reload). A reload loads and checks the whole
// directory first, as start-up does; a configuration that would not start,
// or one that changes a setting only a restart can change (firewall mode,
// Docker support, IPv6 prefix, database, control socket and group,
// metrics listener), is
// refused and nothing changes. The offender table, the database file and
// the firewall are never touched.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/queue.h"
#include "conf/conf.h"
#include "fleet/fleet.h"
#include "logging/logging.h"
#include "manager/manager.h"
#include "monitor/detectors.h"

namespace reload {

// One text per setting of loaded that differs from running's and needs a
// restart, e.g. "firewall mode iptables -> nftables needs a restart".
std::vector<std::string> needsRestart(const conf::Config& running, const conf::Config& loaded);

// The addresses of the fleet's servers, kept from blocking (one Warn per
// host that does not resolve); none without an enabled fleet.
std::vector<std::string> fleetServers(const fleet::FleetSettings& settings,
                                      const logging::Logger& logger);

class Daemon {
 public:
  // cfgdir: the -c value; cliLevel: -v's, the level without settings/log/level;
  // failed: told the Fatal text of a detector that fails while it runs.
  Daemon(common::ReportQueue& queue, logging::Logger& logger, std::string cfgdir, int64_t cliLevel,
         monitor::Detectors::Failed failed = nullptr);
  ~Daemon();  // stop()
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Start-up, once the blocker runs: the fleet and the detectors of
  // config. Gives the Fatal text of a fleet the library refuses or of a
  // honeypot that cannot listen; what started before it runs until stop.
  common::Status start(std::shared_ptr<const conf::Config> config, manager::Blocker* blocker);
  // Stops the detectors, then the fleet, and waits for their threads.
  void stop();

  // The configuration in force; it stays valid as long as the caller keeps it.
  std::shared_ptr<const conf::Config> config() const;

  // Publishes to the fleet when one runs (the blocker's onBlock, unban
  // --fleet); false without one.
  bool publish(const fleet::Offence& offence);
  // The running fleet's counts for metrics; zero without one (a fleet
  // started again by a reload counts from zero).
  fleet::Fleet::Counts fleetCounts() const;
  // The health of the running log rules of cfg (monitor::Detectors::health).
  std::vector<std::shared_ptr<const monitor::RuleHealth>> ruleHealth(
      const conf::Config& cfg) const {
    return detectors_.health(cfg);
  }

  // Reads the configuration directory again and applies it, logging one
  // Info line of what changed, or an Error with the reason it was refused.
  // ok: applied, text what changed (lines ending "\n"); else text is one
  // line: why it was refused, or the honeypots that could not listen while
  // the rest was applied. One at a time.
  struct Outcome {
    bool ok = false;
    std::string text;
  };
  Outcome reload();

 private:
  common::Status startFleet(const fleet::FleetSettings& settings);
  void stopFleet();

  common::ReportQueue& queue_;
  logging::Logger& logger_;
  const std::string cfgdir_;
  const int64_t cliLevel_;
  manager::Blocker* blocker_ = nullptr;
  monitor::Detectors detectors_;

  std::mutex reloading_;  // one reload at a time
  mutable std::mutex mu_;
  std::shared_ptr<const conf::Config> config_;  // under mu_
  std::unique_ptr<fleet::Fleet> fleet_;         // under mu_; null without a fleet
};

}  // namespace reload
