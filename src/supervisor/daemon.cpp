#include "supervisor/daemon.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <string_view>
#include <utility>

#include "common/io.h"
#include "firewall/nftlib.h"
#include "fleet/natslib.h"
#include "logging/contract.h"
#include "metrics/mhdlib.h"
#include "monitor/sdlib.h"

namespace supervisor {

namespace {

// The libraries loaded only for what the configuration uses: one that is
// missing ends the start, naming its package.
common::Status acquireLibraries(const conf::Config& config) {
  const auto needs = [](const char* what, common::Status loaded) -> common::Status {
    if (!loaded.ok()) return common::fail(std::string(what) + " - " + loaded.error());
    return {};
  };
  common::Status found;
  if (config.Settings.FirewallMode == conf::kNftables)
    found = needs("Firewall mode nftables", firewall::nftlib::acquire());
  if (!found.ok()) return found;
  if (std::any_of(config.LogMonitor.begin(), config.LogMonitor.end(),
                  [](const conf::LogfileRule& r) { return r.Enable && !r.Journal.empty(); }))
    found = needs("Journal rules", monitor::sdlib::acquire());
  if (!found.ok()) return found;
  if (config.Settings.Fleet.enable) found = needs("Fleet", fleet::natslib::acquire());
  if (!found.ok()) return found;
  if (!config.Settings.MetricsListen.empty())
    found = needs("Metrics listener", metrics::mhdlib::acquire());
  return found;
}

}  // namespace

Daemon::Daemon(const cli::Options& options, logging::Logger& logger)
    : options_(options),
      logger_(logger),
      running_(queue_, logger, options.cfgdir, options.loglevel, std::chrono::seconds(30),
               [this](const std::string& fatal) { failures_.report(fatal); }),
      parts_(table()) {}

Daemon::~Daemon() { stop(); }

// The order is the start's: each part finds running what it uses. The
// detectors feed the blocker, and stop before it so that none waits on a
// full queue nobody takes from; the control socket comes last, so that
// once it answers every detector runs.
std::vector<Part> Daemon::table() {
  return {
      {"blocker", "blocker",
       "the offender table, ipdb.csv, the firewall's objects (chain, jumps, Docker hook, sets)",
       "a stop task on the report queue; the blocks stay", [this] { return startBlocker(); },
       [this] {
         if (blocker_) blocker_->stop();
       }},
      {"rules and fleet",
       "one per enabled honeypot and log rule; the fleet's publisher and receiver",
       "the honeypot sockets, the log files and journals, the NATS connection",
       "each rule's common::Stop; the fleet's stop",
       [this] { return running_.start(config_, manager::Calls(queue_, blocker_->blocker())); },
       [this] { running_.stop(); }},
      {"control socket", "control", "the socket file and its clients", "its loop's wake-up",
       [this] { return startControl(); }, [this] { control_ = control::ServerHandle(); }},
      {"metrics listener", "metrics", "the metrics port and its clients", "its common::Stop",
       [this] { return startMetrics(); }, [this] { metrics_ = metrics::ListenerHandle(); }},
  };
}

common::Status Daemon::start() {
  conf::Loaded loaded = conf::load(options_.cfgdir);
  // The trust lists' echo goes to standard output, whatever the log file.
  conf::tell(loaded.notes, logger_, [](std::string_view echo) { common::writeAll(1, echo); });
  if (!loaded.config.ok()) return common::fail(loaded.config.error());
  config_ = std::make_shared<const conf::Config>(std::move(loaded.config).value());
  logger_.loglevel = config_->Settings.LogLevel.value_or(options_.loglevel);

  logger_.Info("");
  logger_.Info(contract::kStart);
  logger_.Info("");
  startTime_ = time(nullptr);
  for (const std::string& message : conf::settingsMessages(*config_)) logger_.Info(message);
  logger_.Debug(control::controlMessage(control::controlSettings(config_->Settings)));
  if (common::Status found = acquireLibraries(*config_); !found.ok()) return found;
  return parts_.start();
}

reload::Daemon::Outcome Daemon::reload() { return running_.reload(); }

// The blocker tells the fleet, while one runs, of every block it makes on
// a local report, after the firewall command; blocks that came from the
// fleet do not travel again.
common::Status Daemon::startBlocker() {
  manager::Runtime rt;
  rt.setUpFirewall = setUpFirewall_;
  rt.protectedAddresses = reload::fleetServers(config_->Settings.Fleet, logger_);
  rt.onBlock = [this](const std::string& ip, const std::string& rule, int64_t counter) {
    running_.publish(
        {fleet::Kind::block, ip, rule, "", static_cast<int64_t>(time(nullptr)), counter});
  };
  common::Result<std::unique_ptr<manager::BlockerThread>> started = manager::start(
      queue_, *config_, logger_, rt, [this](const std::string& fatal) { failures_.report(fatal); });
  if (!started.ok()) return common::fail(started.error());
  blocker_ = std::move(started).value();
  return {};
}

control::DaemonContext Daemon::context() {
  control::DaemonContext context{&queue_, manager::Calls(queue_, blocker_->blocker()),
                                 [this] { return running_.config(); }, startTime_};
  context.fleetUnban = [this](const std::string& address) {
    running_.publish(
        {fleet::Kind::unban, address, "manual", "", static_cast<int64_t>(time(nullptr)), 1});
  };
  context.reload = [this] {
    reload::Daemon::Outcome r = running_.reload();
    return control::DaemonContext::Reloaded{r.ok, std::move(r.text)};
  };
  context.fleetCounts = [this] { return running_.fleetCounts(); };
  context.ruleHealth = [this](const conf::Config& cfg) { return running_.ruleHealth(cfg); };
  return context;
}

// Without its control socket the daemon still protects the host.
common::Status Daemon::startControl() {
  handlers_ = control::makeHandlers(context());
  control::ServerLimits limits;
  limits.onRefusal = [this](const std::string& refusal) { logger_.Warn(refusal); };
  common::Result<control::ServerHandle> server =
      control::startServer(control::controlSettings(config_->Settings), handlers_.control,
                           control::validControlAddress, limits);
  if (!server.ok())
    logger_.Error("No control socket: " + server.error());
  else
    control_ = std::move(server).value();
  return {};
}

// Nor without its metrics listener; nothing of the HTTP library runs
// unless one is configured.
common::Status Daemon::startMetrics() {
  const std::string& listen = config_->Settings.MetricsListen;
  common::Result<metrics::ListenerHandle> listener =
      metrics::startListener(listen, handlers_.metrics);
  if (!listener.ok()) {
    logger_.Error("No metrics listener: " + listener.error());
  } else if (listener.value()) {
    logger_.Debug(metrics::listenerMessage(listen));
    metrics_ = std::move(listener).value();
  }
  return {};
}

}  // namespace supervisor
