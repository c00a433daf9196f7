#include "reload/reload.h"

#include <unistd.h>

#include <chrono>
#include <ctime>
#include <future>
#include <optional>
#include <tuple>
#include <utility>

#include "protocol/settings.h"

namespace reload {

namespace {

std::string joined(const std::vector<std::string>& parts, const char* between) {
  std::string s;
  for (const std::string& p : parts) s += (s.empty() ? "" : between) + p;
  return s;
}

bool sameFleet(const fleet::FleetSettings& a, const fleet::FleetSettings& b) {
  auto fields = [](const fleet::FleetSettings& s) {
    return std::tie(s.enable, s.url, s.credentials, s.ca, s.cert, s.key, s.stream, s.subject,
                    s.node, s.acceptUnban, s.buffer);
  };
  return fields(a) == fields(b);
}

bool sameNetworks(const std::vector<common::Network>& a, const std::vector<common::Network>& b) {
  auto same = [](const common::Network& x, const common::Network& y) {
    return x.v6 == y.v6 && x.bytes == y.bytes && x.prefix == y.prefix;
  };
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), same);
}

bool sameTrust(const conf::CommonParameter& a, const conf::CommonParameter& b) {
  return a.TrustedIP == b.TrustedIP && a.TrustedDNS == b.TrustedDNS &&
         sameNetworks(a.TrustedNetworks, b.TrustedNetworks);
}

manager::TrustPatterns trustOf(const conf::Config& cfg) {
  return {cfg.Common.TrustedIPPattern, cfg.Common.TrustedDNSPattern, cfg.Common.TrustedNetworks};
}

std::string names(const std::vector<std::string>& quoted) { return joined(quoted, ", "); }

}  // namespace

std::vector<std::string> needsRestart(const conf::Config& running, const conf::Config& loaded) {
  std::vector<std::string> found;
  auto differ = [&](const std::string& what, const std::string& was, const std::string& is) {
    if (was != is)
      found.push_back(what + " " + logging::quote(was) + " -> " + logging::quote(is) +
                      " needs a restart");
  };
  const conf::Settings &a = running.Settings, &b = loaded.Settings;
  differ("firewall mode", a.FirewallMode, b.FirewallMode);
  differ("Docker support", a.SupportDocker ? "on" : "off", b.SupportDocker ? "on" : "off");
  differ("IPv6 prefix", std::to_string(a.IPv6Prefix), std::to_string(b.IPv6Prefix));
  differ("database", running.Common.DataFile, loaded.Common.DataFile);
  const control::ControlSettings ca = control::controlSettings(a), cb = control::controlSettings(b);
  differ("control socket", ca.socket, cb.socket);
  differ("control group", ca.group, cb.group);
  differ("metrics listener", a.MetricsListen, b.MetricsListen);
  return found;
}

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

Daemon::Daemon(common::ReportQueue& queue, logging::Logger& logger, std::string cfgdir,
               int64_t cliLevel)
    : queue_(queue),
      logger_(logger),
      cfgdir_(std::move(cfgdir)),
      cliLevel_(cliLevel),
      detectors_(queue, logger) {}

Daemon::~Daemon() = default;

std::shared_ptr<const conf::Config> Daemon::config() const {
  std::lock_guard<std::mutex> hold(mu_);
  return config_;
}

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
common::Status Daemon::startFleet(const fleet::FleetSettings& settings) {
  auto fresh = std::make_unique<fleet::Fleet>();
  common::ReportQueue& queue = queue_;
  const logging::Logger& logger = logger_;
  const bool acceptUnban = settings.acceptUnban;
  common::Status joined = fresh->start(
      settings, logger_, [&queue, &logger, acceptUnban](const fleet::Offence& o, auto deadline) {
        const bool unban = o.kind == fleet::Kind::unban;
        if (unban && !acceptUnban) {
          logger.Info("Fleet unban of ip " + logging::quote(o.address) + " from node " + o.node +
                      " not applied - <acceptunban> is off");
          return true;
        }
        common::Report report{o.address, o.rule, common::Origin::fleet, o.node};
        report.unban = unban;
        return queue.putUntil(std::move(report), queue.capacity() / 2, deadline);
      });
  if (!joined.ok()) return joined;
  logger_.Debug("Fleet started as node " + settings.node + " on stream " + settings.stream +
                " subject " + settings.subject);
  std::lock_guard<std::mutex> hold(mu_);
  fleet_ = std::move(fresh);
  return {};
}

// Taken out first: nobody publishes to it while it stops.
void Daemon::stopFleet() {
  std::unique_ptr<fleet::Fleet> old;
  {
    std::lock_guard<std::mutex> hold(mu_);
    old = std::move(fleet_);
  }
  if (old) old->stop();
}

void Daemon::start(std::shared_ptr<const conf::Config> config, manager::Blocker* blocker) {
  blocker_ = blocker;
  {
    std::lock_guard<std::mutex> hold(mu_);
    config_ = config;
  }
  if (config->Settings.Fleet.enable)
    if (common::Status joined = startFleet(config->Settings.Fleet); !joined.ok())
      logger_.Fatal("Invalid configuration. " + joined.error());
  (void)detectors_.apply(*config, true);
}

Daemon::Outcome Daemon::reload() {
  std::lock_guard<std::mutex> one(reloading_);
  const std::shared_ptr<const conf::Config> running = config();

  conf::Loaded loaded = conf::load(cfgdir_);
  // The trust lists' echo is start-up's alone: the Info line says they changed.
  conf::tell(loaded.notes, logger_, [](std::string_view) {});
  std::string refusal;
  if (!loaded.config.ok()) {
    refusal = loaded.config.error();
  } else if (std::vector<std::string> fixed = needsRestart(*running, loaded.config.value());
             !fixed.empty()) {
    refusal = joined(fixed, "; ");
  }
  if (!refusal.empty()) {
    logger_.Error("Reload refused: " + refusal);
    return {false, "reload refused: " + refusal};
  }
  auto next = std::make_shared<const conf::Config>(std::move(loaded.config).value());

  std::vector<std::string> changes, errors;
  const monitor::DetectorChanges rules = detectors_.apply(*next);
  if (!rules.started.empty()) changes.push_back("rules started " + names(rules.started));
  if (!rules.stopped.empty()) changes.push_back("rules stopped " + names(rules.stopped));
  if (!rules.restarted.empty()) changes.push_back("rules changed " + names(rules.restarted));
  errors = rules.errors;

  // The blocker takes the new trust lists (and the fleet's servers)
  // between two reports; the reload waits for that, so what it says is in
  // force when it answers.
  const bool trustChanged = !sameTrust(running->Common, next->Common);
  const fleet::FleetSettings &oldFleet = running->Settings.Fleet, &newFleet = next->Settings.Fleet;
  const bool fleetChanged = !sameFleet(oldFleet, newFleet);
  if (trustChanged) changes.push_back("trust lists reloaded");
  if (!sameNetworks(running->Common.TrustedNetworks, next->Common.TrustedNetworks))
    logger_.Warn(
        "Trusted networks changed: the blocker follows them now, the firewall's own rules for "
        "them at the next restart");
  std::optional<std::vector<std::string>> servers;
  if (fleetChanged) {
    stopFleet();
    servers = fleetServers(newFleet, logger_);
    if (newFleet.enable) {
      if (common::Status joined = startFleet(newFleet); !joined.ok()) {
        errors.push_back("fleet not started: " + joined.error());
        logger_.Error("Fleet not started: " + joined.error());
      }
    }
    changes.push_back(!newFleet.enable  ? "fleet stopped"
                      : oldFleet.enable ? "fleet reconnected"
                                        : "fleet started");
  }
  if (blocker_ && (trustChanged || servers)) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> swapped = done->get_future();
    manager::Blocker* b = blocker_;
    queue_.post([b, trust = trustOf(*next), servers, done] {
      b->trust = trust;
      if (servers) b->rt.protectedAddresses = *servers;
      done->set_value();
    });
    (void)swapped.wait_for(std::chrono::seconds(30));
  }

  const int64_t level = next->Settings.LogLevel.value_or(cliLevel_);
  if (level != logger_.loglevel) {
    logger_.loglevel = level;
    changes.push_back("log level " + std::to_string(level));
  }

  {
    std::lock_guard<std::mutex> hold(mu_);
    config_ = next;
  }
  logger_.Info("Reload configuration: " +
               (changes.empty() ? std::string("nothing changed") : joined(changes, "; ")));
  if (!errors.empty()) return {false, "reloaded, but " + joined(errors, "; ")};
  std::string text;
  for (const std::string& c : changes) text += c + "\n";
  return {true, changes.empty() ? "nothing changed\n" : text};
}

}  // namespace reload
