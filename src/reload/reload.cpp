#include "reload/reload.h"

#include <unistd.h>

#include <chrono>
#include <ctime>
#include <future>
#include <optional>
#include <utility>

#include "protocol/settings.h"

namespace reload {

namespace {

// The separator is added only once there is text before it: "a" and "b" with "; " give "a; b", and
// no parts give the empty text.
std::string joined(const std::vector<std::string>& parts, const char* between) {
  std::string s;
  for (const std::string& p : parts) s += (s.empty() ? "" : between) + p;
  return s;
}

manager::TrustPatterns trustOf(const conf::Config& cfg) {
  return {cfg.Common.TrustedIPPattern, cfg.Common.TrustedDNSPattern, cfg.Common.TrustedNetworks};
}

std::string names(const std::vector<std::string>& quoted) { return joined(quoted, ", "); }

std::string seconds(std::chrono::milliseconds d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

}  // namespace

std::vector<std::string> fleetServers(const fleet::FleetSettings& settings,
                                      const logging::Logger& logger) {
  if (!settings.enable) return {};
  // As they resolve now: a block of one would cut every host off.
  std::vector<std::string> unresolved;
  std::vector<std::string> servers = fleet::serverAddresses(settings.url, unresolved);
  for (const std::string& why : unresolved)
    logger.Warn("Fleet server " + why + " - its address is not kept from blocking");
  return servers;
}

// What the first phase made ready: the configuration to be in force, the
// plan, the listening sockets of the honeypots to start, and for a changed
// fleet its servers and its new connection (null without one; fleetError:
// why it did not join).
struct Daemon::Prepared {
  std::shared_ptr<const conf::Config> config;
  Plan plan;
  monitor::Listeners listeners;
  std::optional<std::vector<std::string>> servers;
  std::unique_ptr<fleet::Fleet> fleet;
  std::string fleetError;
};

// What the commit did, as the Info line and the answer say it.
struct Daemon::Committed {
  std::vector<std::string> changes, errors;
};

Daemon::Daemon(common::ReportQueue& queue, logging::Logger& logger, std::string cfgdir,
               int64_t cliLevel, std::chrono::milliseconds blockerWait,
               monitor::Detectors::Failed failed)
    : queue_(queue),
      logger_(logger),
      cfgdir_(std::move(cfgdir)),
      cliLevel_(cliLevel),
      blockerWait_(blockerWait),
      detectors_(queue, logger, std::move(failed)) {}

Daemon::~Daemon() { stop(); }

// After a reload under way; the detectors first: the blocker's blocks go
// on reaching the fleet until they have stopped.
void Daemon::stop() {
  std::lock_guard<std::mutex> one(reloading_);
  detectors_.stop();
  swapFleet(nullptr);
}

std::shared_ptr<const conf::Config> Daemon::config() const {
  std::lock_guard<std::mutex> hold(mu_);
  return config_;
}

// False means there is no fleet at the moment. The lock is held through the call, so stopFleet()
// cannot take the fleet away in the middle of it.
bool Daemon::publish(const fleet::Offence& offence) {
  std::lock_guard<std::mutex> hold(mu_);
  if (!fleet_) return false;
  fleet_->publish(offence);
  return true;
}

fleet::Fleet::Counts Daemon::fleetCounts() const {
  std::lock_guard<std::mutex> hold(mu_);
  return fleet_ ? fleet_->counts() : fleet::Fleet::Counts{};
}

// Offences and unbans of other hosts take the queue only while more than
// half of it is free: when it fills up they wait on the server, and the
// last half stays for the local detectors, which never wait for the fleet.
// An unban is decided in the blocker's window, sharing its save.
common::Result<std::unique_ptr<fleet::Fleet>> Daemon::connectFleet(
    const fleet::FleetSettings& settings) {
  auto fresh = std::make_unique<fleet::Fleet>();
  common::ReportQueue& queue = queue_;
  const logging::Logger& logger = logger_;
  const bool acceptUnban = settings.acceptUnban;
  common::Status joined = fresh->start(
      settings, logger_,
      [&queue, &logger, acceptUnban](const fleet::Offence& o, auto deadline) {
        const bool unban = o.kind == fleet::Kind::unban;
        if (unban && !acceptUnban) {
          logger.Info("Fleet unban of ip " + logging::quote(o.address) + " from node " + o.node +
                      " not applied - <acceptunban> is off");
          return true;
        }
        common::Report report{o.address, o.rule, common::Origin::fleet, o.node};
        report.unban = unban;
        return queue.putUntil(std::move(report), queue.capacity() / 2, deadline);
      },
      [this](const std::string& problem) { tellFleetProblem(problem); });
  if (!joined.ok()) return common::fail(joined.error());
  return fresh;
}

void Daemon::tellFleetProblem(const std::string& text) {
  if (notifier_) notifier_->post({notify::EventType::fleet, 0, "", "", "", 0, text});
}

// The old fleet is taken out first, so nobody publishes to it while it
// stops; fresh (null: none) takes its place.
void Daemon::swapFleet(std::unique_ptr<fleet::Fleet> fresh) {
  std::unique_ptr<fleet::Fleet> old;
  {
    std::lock_guard<std::mutex> hold(mu_);
    old = std::move(fleet_);
  }
  if (old) old->stop();
  std::lock_guard<std::mutex> hold(mu_);
  fleet_ = std::move(fresh);
}

common::Status Daemon::start(std::shared_ptr<const conf::Config> config, manager::Calls blocker) {
  blocker_ = blocker;
  {
    std::lock_guard<std::mutex> hold(mu_);
    config_ = config;
  }
  const fleet::FleetSettings& settings = config->Settings.Fleet;
  if (settings.enable) {
    common::Result<std::unique_ptr<fleet::Fleet>> joined = connectFleet(settings);
    if (!joined.ok()) return common::fail("Invalid configuration. " + joined.error());
    logger_.Debug("Fleet started as node " + settings.node + " on stream " + settings.stream +
                  " subject " + settings.subject);
    swapFleet(std::move(joined).value());
  }
  const monitor::DetectorChanges started = detectors_.apply(*config, true);
  if (!started.fatal.empty()) return common::fail(started.fatal);
  return {};
}

// Everything that can fail, nothing in force changed: the load and check
// of the directory, the plan and its refusals, the honeypots' listening
// sockets, the fleet's servers and its new connection. Fails with the
// refusal.
common::Result<Daemon::Prepared> Daemon::prepare(const conf::Config& running) {
  conf::Loaded loaded = conf::load(cfgdir_);
  // The trust lists' echo is start-up's alone: the Info line says they changed.
  conf::tell(loaded.notes, logger_, [](std::string_view) {});
  if (!loaded.config.ok()) return common::fail(loaded.config.error());
  Prepared p;
  p.plan = planReload(running, loaded.config.value());
  if (!p.plan.refusals.empty()) return common::fail(joined(p.plan.refusals, "; "));
  p.config = std::make_shared<const conf::Config>(std::move(loaded.config).value());
  if (p.plan.rules || rulesLeftOut_) p.listeners = detectors_.prepare(*p.config);
  const fleet::FleetSettings& settings = p.config->Settings.Fleet;
  if (p.plan.fleet) {
    p.servers = fleetServers(settings, logger_);
    if (settings.enable) {
      common::Result<std::unique_ptr<fleet::Fleet>> joined = connectFleet(settings);
      if (joined.ok())
        p.fleet = std::move(joined).value();
      else
        p.fleetError = joined.error();
    }
  }
  return p;
}

// The blocker takes the new trust lists (and the fleet's servers) between
// two reports; the reload waits for that, so what it says is in force when
// it answers. False when the blocker did not take them within blockerWait_
// (they are in force once it gets to them).
bool Daemon::toBlocker(const conf::Config& next, std::optional<std::vector<std::string>> servers) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> taken = done->get_future();
  blocker_.trust(trustOf(next), std::move(servers), [done] { done->set_value(); });
  return taken.wait_for(blockerWait_) == std::future_status::ready;
}

// The parts in their fixed order: detectors, fleet, the blocker, the block
// lists, the log level; then the configuration in force.
Daemon::Committed Daemon::commit(const conf::Config& running, Prepared& next) {
  Committed c;
  // Before the rules: a rule's first reports are decided by its own policy.
  if (blocker_ && next.plan.policy) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> taken = done->get_future();
    blocker_.policies(conf::policiesOf(*next.config), [done] { done->set_value(); });
    if (taken.wait_for(blockerWait_) == std::future_status::ready) {
      c.changes.push_back("block policy reloaded");
    } else {
      const std::string failed = "block policy not reloaded: the blocker did not take it within " +
                                 seconds(blockerWait_) + " s";
      logger_.Error("Reload: " + failed);
      c.errors.push_back(failed);
    }
  }
  // A honeypot the last apply left out is tried again, changed or not.
  if (next.plan.rules || rulesLeftOut_) {
    const monitor::DetectorChanges rules =
        detectors_.apply(*next.config, false, std::move(next.listeners));
    rulesLeftOut_ = !rules.errors.empty();
    if (!rules.started.empty()) c.changes.push_back("rules started " + names(rules.started));
    if (!rules.stopped.empty()) c.changes.push_back("rules stopped " + names(rules.stopped));
    if (!rules.restarted.empty()) c.changes.push_back("rules changed " + names(rules.restarted));
    c.errors = rules.errors;
  }
  const size_t trustAt = c.changes.size();
  for (const std::string& note : next.plan.notes) logger_.Warn(note);
  const fleet::FleetSettings &oldFleet = running.Settings.Fleet,
                             &newFleet = next.config->Settings.Fleet;
  if (next.plan.fleet) {
    if (next.fleet)
      logger_.Debug("Fleet started as node " + newFleet.node + " on stream " + newFleet.stream +
                    " subject " + newFleet.subject);
    swapFleet(std::move(next.fleet));
    if (!next.fleetError.empty()) {
      c.errors.push_back("fleet not started: " + next.fleetError);
      logger_.Error("Fleet not started: " + next.fleetError);
      tellFleetProblem("Fleet not started: " + next.fleetError);
    }
    c.changes.push_back(!newFleet.enable  ? "fleet stopped"
                        : oldFleet.enable ? "fleet reconnected"
                                          : "fleet started");
  }
  if (blocker_ && (next.plan.trust || next.servers)) {
    if (toBlocker(*next.config, next.servers)) {
      if (next.plan.trust) c.changes.insert(c.changes.begin() + trustAt, "trust lists reloaded");
    } else {
      const std::string failed =
          std::string(next.plan.trust ? "trust lists not reloaded" : "fleet servers not taken") +
          ": the blocker did not take them within " + seconds(blockerWait_) + " s";
      logger_.Error("Reload: " + failed);
      c.errors.push_back(failed);
    }
  }
  // The daemon's mode is the lists' too.
  if ((next.plan.lists || next.plan.policy) && lists_) {
    lists_(*next.config);
    c.changes.push_back("block lists reloaded");
  }
  if (next.plan.notify && notifier_) {
    if (common::Status applied = notifier_->apply(next.config->Notify); applied.ok()) {
      c.changes.push_back("notify targets reloaded");
    } else {
      logger_.Error("Reload: " + applied.error());
      c.errors.push_back(applied.error());
    }
  }
  const int64_t level = next.config->Settings.LogLevel.value_or(cliLevel_);
  if (next.plan.logger && level != logger_.loglevel) {
    logger_.loglevel = level;
    c.changes.push_back("log level " + std::to_string(level));
  }
  std::lock_guard<std::mutex> hold(mu_);
  config_ = next.config;
  return c;
}

Daemon::Outcome Daemon::reload() {
  std::unique_lock<std::mutex> one(reloading_, std::try_to_lock);
  if (!one.owns_lock()) {
    logger_.Warn("Reload refused: a reload is already running");
    return {false, kBusy};
  }
  const std::shared_ptr<const conf::Config> running = config();
  common::Result<Prepared> prepared = prepare(*running);
  if (!prepared.ok()) {
    logger_.Error("Reload refused: " + prepared.error());
    if (notifier_) notifier_->post({notify::EventType::reload, 0, "", "", "", 0, prepared.error()});
    return {false, "reload refused: " + prepared.error()};
  }
  const Committed c = commit(*running, prepared.value());
  logger_.Info("Reload configuration: " +
               (c.changes.empty() ? std::string("nothing changed") : joined(c.changes, "; ")));
  if (!c.errors.empty()) return {false, "reloaded, but " + joined(c.errors, "; ")};
  std::string text;
  for (const std::string& change : c.changes) text += change + "\n";
  return {true, c.changes.empty() ? "nothing changed\n" : text};
}

}  // namespace reload
