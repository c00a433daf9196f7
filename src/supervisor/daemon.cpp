#include "supervisor/daemon.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <future>
#include <string_view>
#include <utility>

#include "common/curllib.h"
#include "common/io.h"
#include "firewall/nftlib.h"
#include "fleet/natslib.h"
#include "logging/contract.h"
#include "metrics/mhdlib.h"
#include "monitor/sdlib.h"

namespace supervisor {

namespace {

// The libraries loaded only for what the configuration uses: one that is
// missing ends the start, naming its package. libnftables is only
// checked here: the firewall's own code loads it where it runs (the
// helper, once split), so the main process does not keep it mapped.
common::Status acquireLibraries(const conf::Config& config) {
  const auto needs = [](const char* what, common::Status loaded) -> common::Status {
    if (!loaded.ok()) return common::fail(std::string(what) + " - " + loaded.error());
    return {};
  };
  common::Status found;
  if (config.Settings.FirewallMode == conf::kNftables) {
    found = needs("Firewall mode nftables", firewall::nftlib::acquire());
    if (found.ok()) firewall::nftlib::release();
  }
  if (!found.ok()) return found;
  if (std::any_of(config.LogMonitor.begin(), config.LogMonitor.end(),
                  [](const conf::LogfileRule& r) { return r.Enable && !r.Journal.empty(); }))
    found = needs("Journal rules", monitor::sdlib::acquire());
  if (!found.ok()) return found;
  if (config.Settings.Fleet.enable) found = needs("Fleet", fleet::natslib::acquire());
  if (!found.ok()) return found;
  if (!config.Settings.MetricsListen.empty())
    found = needs("Metrics listener", metrics::mhdlib::acquire());
  if (!found.ok()) return found;
  if (std::any_of(config.BlockLists.begin(), config.BlockLists.end(),
                  [](const conf::BlockList& l) { return blocklist::isUrl(l.Source); }))
    found = needs("Block lists", common::curl::acquire());
  return found;
}

}  // namespace

Daemon::Daemon(const cli::Options& options, logging::Logger& logger)
    : options_(options),
      logger_(logger),
      running_(queue_, logger, options.cfgdir, options.loglevel, std::chrono::seconds(30),
               [this](const std::string& fatal) { failed(fatal); }),
      parts_(table()) {}

Daemon::~Daemon() { stop(); }

// The order is the start's: each part finds running what it uses. The
// detectors feed the blocker, and stop before it so that none waits on a
// full queue nobody takes from; the control socket comes last, so that
// once it answers every detector runs.
std::vector<Part> Daemon::table() {
  return {
      {"notifier", "notify sender",
       "the notify targets' pending events; libcurl while a target needs it",
       "its stop, after one last send of what is pending", [this] { return startNotifier(); },
       [this] {
         running_.setNotifier(nullptr);
         notifier_.reset();
       }},
      {"blocker", "blocker",
       "the offender table, ipdb.csv, the firewall's objects (chain, jumps, Docker hook, sets)",
       "a stop task on the report queue; the blocks stay", [this] { return startBlocker(); },
       [this] {
         if (blocker_) blocker_->stop();
       }},
      {"block lists", "block lists, once a list is configured",
       "the lists' last good copies under the database's directory",
       "its stop; the sets stay in force", [this] { return startLists(); },
       [this] {
         if (lists_) lists_->stop();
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
  fleetServers_ = rt.protectedAddresses;
  rt.onBlock = [this](const std::string& ip, const std::string& rule, int64_t counter) {
    running_.publish(
        {fleet::Kind::block, ip, rule, "", static_cast<int64_t>(time(nullptr)), counter});
  };
  rt.onBlock = [this, publish = rt.onBlock](const std::string& ip, const std::string& rule,
                                            int64_t counter) {
    publish(ip, rule, counter);
    notify({notify::EventType::block, 0, ip, rule, "", counter, ""});
  };
  rt.onUnblock = [this](const std::string& ip, const std::string& rule) {
    // The counters' key is the quoted name; the message gives it bare.
    const bool q = rule.size() >= 2 && rule.front() == '"' && rule.back() == '"';
    notify(
        {notify::EventType::unblock, 0, ip, q ? rule.substr(1, rule.size() - 2) : rule, "", 0, ""});
  };
  rt.onRepair = [this](const std::string& found) {
    notify({notify::EventType::repair, 0, "", "", "", 0, found});
  };
  common::Result<std::unique_ptr<manager::BlockerThread>> started = manager::start(
      queue_, *config_, logger_, rt, [this](const std::string& fatal) { failed(fatal); });
  if (!started.ok()) return common::fail(started.error());
  blocker_ = std::move(started).value();
  return {};
}

namespace {

// The directory the database lives in holds the daemon's state.
std::string stateDir(const conf::Config& cfg) {
  const std::string& file = cfg.Common.DataFile;
  const size_t slash = file.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
}

}  // namespace

// The lists change the firewall through the blocker, which owns it; a
// blocker that does not answer in time fails the refresh.
common::Status Daemon::startLists() {
  blocklist::Env env;
  const manager::Calls calls(queue_, blocker_->blocker());
  env.replace = [calls](const std::string& name, bool v6,
                        const std::vector<common::Network>& networks, bool watch) {
    auto done = std::make_shared<std::promise<common::Status>>();
    std::future<common::Status> answer = done->get_future();
    calls.firewall(
        [name, v6, networks, watch](firewall::Firewall& fw) {
          return fw.replaceList(name, v6, networks, watch);
        },
        [done](common::Status r) { done->set_value(std::move(r)); });
    if (answer.wait_for(std::chrono::minutes(2)) != std::future_status::ready)
      return common::Status::failure("the blocker did not answer");
    return answer.get();
  };
  env.remove = [calls](const std::string& name) {
    auto done = std::make_shared<std::promise<common::Status>>();
    std::future<common::Status> answer = done->get_future();
    calls.firewall([name](firewall::Firewall& fw) { return fw.removeList(name); },
                   [done](common::Status r) { done->set_value(std::move(r)); });
    if (answer.wait_for(std::chrono::minutes(2)) != std::future_status::ready)
      return common::Status::failure("the blocker did not answer");
    return answer.get();
  };
  env.keeps = [this] {
    std::vector<blocklist::Keep> keep = blocklist::hostKeeps();
    const std::shared_ptr<const conf::Config> now = running_.config();
    for (const common::Network& n : (now ? now : config_)->Common.TrustedNetworks)
      keep.push_back({n, "a trusted network"});
    for (const std::string& server : fleetServers_)
      if (std::optional<common::Address> a = common::parseAddress(server))
        keep.push_back({{a->v6, a->bytes, a->v6 ? 128 : 32}, "a fleet server"});
    return keep;
  };
  env.copyDir = stateDir(*config_) + "/blocklists";
  env.logger = &logger_;
  lists_ = std::make_unique<blocklist::Lists>(std::move(env));
  lists_->apply(config_->BlockLists);
  running_.followLists([this](const conf::Config& next) { lists_->apply(next.BlockLists); });
  return {};
}

// A part's failure ends the daemon; the targets that want it hear of it
// first (the notifier, stopped last, sends what is pending).
void Daemon::failed(const std::string& fatal) {
  notify({notify::EventType::fatal, 0, "", "", "", 0, fatal});
  failures_.report(fatal);
}

void Daemon::lastWords(const std::string& fatal) {
  if (!notifier_) return;
  if (failures_.first() != fatal) notify({notify::EventType::fatal, 0, "", "", "", 0, fatal});
  notifier_->stop();
}

// Without targets the sender thread sleeps and libcurl stays unloaded: a
// reload may bring some.
common::Status Daemon::startNotifier() {
  std::vector<notify::Target> targets = notify::enabledTargets(config_->Notify);
  notify::Options options;
  options.silentRules = [this] {
    std::map<std::string, std::string> silent;
    const std::shared_ptr<const conf::Config> cfg = running_.config();
    if (!cfg) return silent;
    const auto health = running_.ruleHealth(*cfg);
    for (size_t i = 0; i < cfg->LogMonitor.size() && i < health.size(); ++i)
      if (health[i] && health[i]->silentSince.load(std::memory_order_relaxed) != 0)
        silent[cfg->LogMonitor[i].Name] = health[i]->source;
    return silent;
  };
  common::Result<std::unique_ptr<notify::Notifier>> started =
      notify::Notifier::start(std::move(targets), logger_, std::move(options));
  if (!started.ok()) return common::fail(started.error());
  notifier_ = std::move(started).value();
  running_.setNotifier(notifier_.get());
  if (!config_->Notify.empty())
    logger_.Debug("Notifier started with " +
                  std::to_string(notify::enabledTargets(config_->Notify).size()) + " targets");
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
  context.lists = [this] {
    std::vector<control::ListInfo> lists;
    for (const blocklist::Status& s : lists_->status())
      lists.push_back({s.name, s.source, s.watch, static_cast<int64_t>(s.entries),
                       static_cast<int64_t>(s.skipped), static_cast<int64_t>(s.cut), s.lastRefresh,
                       s.lastChange, s.nextRefresh, s.refreshes, s.failures, 0, s.error});
    return lists;
  };
  context.listed = [this](const std::string& address) {
    std::vector<control::ListHolding> found;
    for (const blocklist::Holding& h : lists_->holding(address))
      found.push_back({h.name, h.watch, h.network});
    return found;
  };
  // The notifier is started before the control socket and stopped after it.
  if (notify::Notifier* n = notifier_.get()) {
    context.notifyCounts = [n] { return n->counts(); };
    context.notifyTest = [n](const std::string& target) { return n->test(target); };
  }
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
