// The parts of the running daemon that its configuration directory sets
// and a reload changes: the detectors (monitor/detectors.h), the trust
// lists of the blocker, the fleet connection, the log level; and the
// reload itself (ulvoctl reload, SIGHUP). What a reload does is planned
// from the settings table (reload/plan.h): each changed row names the part
// that applies it. Two phases: first everything that can fail (the load
// and check of the whole directory, as start-up does, the fleet servers'
// addresses and the new fleet's connection); a configuration that would
// not start, or one that changes a setting only a restart can change, is
// refused and nothing changes. Then the parts commit in one fixed order
// (detectors, fleet, the blocker's trust lists, log level) and the
// configuration in force is swapped last. The offender table, the database
// file and the firewall are never touched.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/queue.h"
#include "conf/conf.h"
#include "fleet/fleet.h"
#include "logging/logging.h"
#include "manager/admin.h"
#include "monitor/detectors.h"
#include "notify/notifier.h"
#include "reload/plan.h"

namespace reload {

// The addresses of the fleet's servers, kept from blocking (one Warn per
// host that does not resolve); none without an enabled fleet.
std::vector<std::string> fleetServers(const fleet::FleetSettings& settings,
                                      const logging::Logger& logger);

class Daemon {
 public:
  // cfgdir: the -c value; cliLevel: -v's, the level without settings/log/level.
  // blockerWait: how long a reload waits for the blocker to take its trust
  // lists; without them in time the reload says so as a failure.
  // failed: told the Fatal text of a detector that fails while it runs.
  Daemon(common::ReportQueue& queue, logging::Logger& logger, std::string cfgdir, int64_t cliLevel,
         std::chrono::milliseconds blockerWait = std::chrono::seconds(30),
         monitor::Detectors::Failed failed = nullptr);
  ~Daemon();  // stop()
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Start-up, once the blocker runs: the fleet and the detectors of
  // config. Gives the Fatal text of a fleet the library refuses or of a
  // honeypot that cannot listen; what started before it runs until stop.
  common::Status start(std::shared_ptr<const conf::Config> config, manager::Calls blocker);
  // Waits for a reload under way, then stops the detectors, then the
  // fleet, and waits for their threads.
  void stop();

  // The notifier a reload gives its targets and tells of a refusal; set
  // before start, it outlives the daemon's parts. Null: none.
  void setNotifier(notify::Notifier* notifier) { notifier_ = notifier; }

  // The configuration in force; it stays valid as long as the caller keeps it.
  std::shared_ptr<const conf::Config> config() const;

  // Publishes to the fleet when one runs (the blocker's onBlock, unban
  // --fleet); false without one.
  bool publish(const fleet::Offence& offence);
  // Called by a reload that changes the block lists, with the new
  // configuration, before it is in force (set before start).
  void followLists(std::function<void(const conf::Config&)> apply) { lists_ = std::move(apply); }
  // The running fleet's counts for metrics; zero without one (a fleet
  // started again by a reload counts from zero).
  fleet::Fleet::Counts fleetCounts() const;
  // The health of the running log rules of cfg (monitor::Detectors::health).
  std::vector<std::shared_ptr<const monitor::RuleHealth>> ruleHealth(
      const conf::Config& cfg) const {
    return detectors_.health(cfg);
  }

  // The one entry of a reload (ulvoctl reload and SIGHUP): reads the
  // configuration directory again and applies it, logging one Info line of
  // what changed, or an Error with the reason it was refused. ok: applied,
  // text what changed (lines ending "\n"); else text is one line: why it
  // was refused, or what failed (honeypots that could not listen, a fleet
  // that did not start, a blocker that did not take the trust lists in
  // time) while the rest was applied. A reload asked while one runs is
  // refused at once (kBusy).
  struct Outcome {
    bool ok = false;
    std::string text;
  };
  Outcome reload();
  static constexpr const char* kBusy = "reload refused: a reload is already running";

 private:
  struct Prepared;
  struct Committed;
  common::Result<std::unique_ptr<fleet::Fleet>> connectFleet(const fleet::FleetSettings& settings);
  void swapFleet(std::unique_ptr<fleet::Fleet> fresh);
  void tellFleetProblem(const std::string& text);
  common::Result<Prepared> prepare(const conf::Config& running);
  Committed commit(const conf::Config& running, Prepared& next);
  bool toBlocker(const conf::Config& next, std::optional<std::vector<std::string>> servers);

  common::ReportQueue& queue_;
  logging::Logger& logger_;
  const std::string cfgdir_;
  const int64_t cliLevel_;
  const std::chrono::milliseconds blockerWait_;
  manager::Calls blocker_;
  notify::Notifier* notifier_ = nullptr;
  monitor::Detectors detectors_;
  std::function<void(const conf::Config&)> lists_;
  bool rulesLeftOut_ = false;  // the last apply could not start every rule; under reloading_

  std::mutex reloading_;  // one reload at a time
  mutable std::mutex mu_;
  std::shared_ptr<const conf::Config> config_;  // under mu_
  std::unique_ptr<fleet::Fleet> fleet_;         // under mu_; null without a fleet
};

}  // namespace reload
