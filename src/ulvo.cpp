// The entry, in the order the daemon starts: command line, logger,
// configuration, start banner, the report queue, the manager, the fleet
// when enabled and one thread per enabled detector (reload/reload.h, which
// changes them on ulvoctl reload), the control socket and the metrics
// listener when configured, then idling.
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cli/cli.h"
#include "common/io.h"
#include "common/queue.h"
#include "conf/conf.h"
#include "control/handler.h"
#include "firewall/nftlib.h"
#include "fleet/fleet.h"
#include "fleet/natslib.h"
#include "logging/logging.h"
#include "manager/admin.h"
#include "manager/manager.h"
#include "metrics/http.h"
#include "metrics/mhdlib.h"
#include "monitor/sdlib.h"
#include "reload/reload.h"

int main(int argc, char** argv) {
  // A reader that went away (a closed pipe on standard output) must cost
  // the lines, not the process: writes then fail and are ignored.
  signal(SIGPIPE, SIG_IGN);
  // A few threads that seldom allocate: one malloc arena, so that the
  // memory of a big control reply (list) can be given back once it is sent
  // instead of staying in a worker thread's arena.
  mallopt(M_ARENA_MAX, 1);

  // Initialisation phase.
  const cli::Parsed parsed = cli::parseCommandLine(argc, argv);
  if (parsed.exit) {
    for (const auto& [fd, text] : parsed.writes) common::writeAll(fd, text);
    return parsed.status;
  }
  const cli::Options& opts = parsed.options;
  static logging::Logger logger;
  logging::openLog(logger, opts.logfilepath, opts.loglevel);
  conf::Loaded loaded = conf::load(opts.cfgdir);
  // The trust lists' echo goes to standard output, whatever the log file.
  conf::tell(loaded.notes, logger, [](std::string_view echo) { common::writeAll(1, echo); });
  if (!loaded.config.ok()) logger.Fatal(loaded.config.error());
  const auto config = std::make_shared<const conf::Config>(std::move(loaded.config).value());
  logger.loglevel = config->Settings.LogLevel.value_or(opts.loglevel);

  // Main routine.
  logger.Info("");
  logger.Info("Start bad IP blocker. Version " ULVO_VERSION " Running on linux");
  logger.Info("");
  const int64_t startTime = time(nullptr);
  for (const std::string& message : conf::settingsMessages(*config)) logger.Info(message);
  const control::ControlSettings controlSettings = control::controlSettings(config->Settings);
  logger.Debug(control::controlMessage(controlSettings));

  // The libraries loaded only for what the configuration uses: one that is
  // missing ends the start here, naming its package.
  const auto needs = [](const char* what, common::Status loaded) {
    if (!loaded.ok()) logger.Fatal(std::string(what) + " - " + loaded.error());
  };
  if (config->Settings.FirewallMode == conf::kNftables)
    needs("Firewall mode nftables", firewall::nftlib::acquire());
  if (std::any_of(config->LogMonitor.begin(), config->LogMonitor.end(),
                  [](const conf::LogfileRule& r) { return r.Enable && !r.Journal.empty(); }))
    needs("Journal rules", monitor::sdlib::acquire());
  if (config->Settings.Fleet.enable) needs("Fleet", fleet::natslib::acquire());
  if (!config->Settings.MetricsListen.empty())
    needs("Metrics listener", metrics::mhdlib::acquire());

  static common::ReportQueue queue(100);
  // What a reload changes: the detectors, the trust lists, the fleet, the
  // log level. The blocker tells the fleet, while one runs, of every block
  // it makes on a local report, after the firewall command; blocks that
  // came from the fleet do not travel again.
  static reload::Daemon running(queue, logger, opts.cfgdir, opts.loglevel);
  manager::Runtime rt;
  rt.protectedAddresses = reload::fleetServers(config->Settings.Fleet, logger);
  rt.onBlock = [](const std::string& ip, const std::string& rule, int64_t counter) {
    running.publish(
        {fleet::Kind::block, ip, rule, "", static_cast<int64_t>(time(nullptr)), counter});
  };
  common::Result<manager::Blocker*> started = manager::start(queue, *config, logger, rt);
  if (!started.ok()) logger.Fatal(started.error());

  // Without its control socket the daemon still protects the host.
  control::ServerLimits limits;
  limits.onRefusal = [](const std::string& refusal) { logger.Warn(refusal); };
  const manager::Calls blocker(queue, *started.value());
  control::DaemonContext context{&queue, blocker, [] { return running.config(); }, startTime};
  context.fleetUnban = [](const std::string& address) {
    running.publish(
        {fleet::Kind::unban, address, "manual", "", static_cast<int64_t>(time(nullptr)), 1});
  };
  context.reload = [] {
    reload::Daemon::Outcome r = running.reload();
    return control::DaemonContext::Reloaded{r.ok, std::move(r.text)};
  };
  context.fleetCounts = [] { return running.fleetCounts(); };
  context.ruleHealth = [](const conf::Config& cfg) { return running.ruleHealth(cfg); };

  // The control socket comes last: once it answers, every detector runs.
  running.start(config, blocker);
  const control::Handlers handlers = control::makeHandlers(context);
  static common::Result<control::ServerHandle> controlServer =
      control::startServer(controlSettings, handlers.control, control::validControlAddress, limits);
  if (!controlServer.ok()) logger.Error("No control socket: " + controlServer.error());
  // Nor without its metrics listener; nothing of the HTTP library runs
  // unless one is configured.
  const std::string& metricsListen = config->Settings.MetricsListen;
  static common::Result<metrics::ListenerHandle> metricsListener =
      metrics::startListener(metricsListen, handlers.metrics);
  if (!metricsListener.ok())
    logger.Error("No metrics listener: " + metricsListener.error());
  else if (metricsListener.value())
    logger.Debug(metrics::listenerMessage(metricsListen));

  for (;;) std::this_thread::sleep_for(std::chrono::seconds(3600));
}
