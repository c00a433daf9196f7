// The entry, in the order the daemon starts: command line, logger,
// configuration, start banner, the report queue, the manager, the control
// socket, the metrics listener and the fleet when configured, one thread per enabled detector, then
// idling.
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cli/cli.h"
#include "common/io.h"
#include "common/queue.h"
#include "control/handler.h"
#include "firewall/nftlib.h"
#include "fleet/fleet.h"
#include "fleet/natslib.h"
#include "manager/admin.h"
#include "manager/manager.h"
#include "metrics/http.h"
#include "metrics/mhdlib.h"
#include "monitor/honeypot.h"
#include "monitor/logmonitor.h"
#include "monitor/sdlib.h"
#include "myconfig/myconfig.h"
#include "myloger/myloger.h"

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
  static myloger::Loger loger;
  myloger::openLog(loger, opts.logfilepath, opts.loglevel);
  myconfig::Loaded loaded = myconfig::load(opts.cfgdir);
  // The trust lists' echo goes to standard output, whatever the log file.
  myconfig::tell(loaded.notes, loger, [](std::string_view echo) { common::writeAll(1, echo); });
  if (!loaded.config.ok()) loger.Fatal(loaded.config.error());
  static const myconfig::Config config = std::move(loaded.config).value();

  // Main routine.
  loger.Info("");
  loger.Info("Start bad IP blocker. Version " ULVO_VERSION " Running on linux");
  loger.Info("");
  const int64_t startTime = time(nullptr);
  for (const std::string& message : myconfig::settingsMessages(config)) loger.Info(message);
  const control::ControlSettings controlSettings = control::controlSettings(config.Settings);
  loger.Debug(control::controlMessage(controlSettings));

  // The libraries loaded only for what the configuration uses: one that is
  // missing ends the start here, naming its package.
  const auto needs = [](const char* what, common::Status loaded) {
    if (!loaded.ok()) loger.Fatal(std::string(what) + " - " + loaded.error());
  };
  if (config.Settings.FirewallMode == myconfig::kNftables)
    needs("Firewall mode nftables", firewall::nftlib::acquire());
  if (std::any_of(config.LogMonitor.begin(), config.LogMonitor.end(),
                  [](const myconfig::LogfileRule& r) { return r.Enable && !r.Journal.empty(); }))
    needs("Journal rules", monitor::sdlib::acquire());
  if (config.Settings.Fleet.enable) needs("Fleet", fleet::natslib::acquire());
  if (!config.Settings.MetricsListen.empty()) needs("Metrics listener", metrics::mhdlib::acquire());

  static common::ReportQueue queue(100);
  // The fleet, when enabled, lives as long as the process. The blocker
  // tells it of every block it makes on a local report, after the firewall
  // command; blocks that came from the fleet do not travel again. Local
  // reports only come once the detectors run, after the fleet has started.
  static fleet::Fleet sharing;
  const fleet::FleetSettings& fleetSettings = config.Settings.Fleet;
  manager::Runtime rt;
  if (fleetSettings.enable) {
    // As they resolve at start: a block of one would cut every host off.
    std::vector<std::string> unresolved;
    rt.protectedAddresses = fleet::serverAddresses(fleetSettings.url, unresolved);
    for (const std::string& why : unresolved)
      loger.Warn("Fleet server " + why + " - its address is not kept from blocking");
  }
  if (fleetSettings.enable)
    rt.onBlock = [](const std::string& ip, const std::string& rule, int64_t counter) {
      sharing.publish(
          {fleet::Kind::block, ip, rule, "", static_cast<int64_t>(time(nullptr)), counter});
    };
  common::Result<manager::Blocker*> started = manager::start(queue, config, loger, rt);
  if (!started.ok()) loger.Fatal(started.error());

  // Without its control socket the daemon still protects the host.
  control::ServerLimits limits;
  limits.onRefusal = [](const std::string& refusal) { loger.Warn(refusal); };
  control::DaemonContext context{&queue, started.value(), &config, startTime};
  if (fleetSettings.enable) {
    context.fleetUnban = [](const std::string& address) {
      sharing.publish(
          {fleet::Kind::unban, address, "manual", "", static_cast<int64_t>(time(nullptr)), 1});
    };
    context.fleetCounts = [] { return sharing.counts(); };
  }
  const control::Handlers handlers = control::makeHandlers(context);
  static common::Result<control::ServerHandle> controlServer =
      control::startServer(controlSettings, handlers.control, control::validControlAddress, limits);
  if (!controlServer.ok()) loger.Error("No control socket: " + controlServer.error());
  // Nor without its metrics listener; nothing of the HTTP library runs
  // unless one is configured.
  const std::string& metricsListen = config.Settings.MetricsListen;
  static common::Result<metrics::ListenerHandle> metricsListener =
      metrics::startListener(metricsListen, handlers.metrics);
  if (!metricsListener.ok())
    loger.Error("No metrics listener: " + metricsListener.error());
  else if (metricsListener.value())
    loger.Debug(metrics::listenerMessage(metricsListen));

  if (fleetSettings.enable) {
    // Offences and unbans of other hosts take the queue only while more
    // than half of it is free: when it fills up they wait on the server,
    // and the last half stays for the local detectors, which never wait
    // for the fleet. An unban is decided in the blocker's window, sharing
    // its save.
    const bool acceptUnban = fleetSettings.acceptUnban;
    common::Status joined =
        sharing.start(fleetSettings, loger, [acceptUnban](const fleet::Offence& o, auto deadline) {
          const bool unban = o.kind == fleet::Kind::unban;
          if (unban && !acceptUnban) {
            loger.Info("Fleet unban of ip " + myloger::quote(o.address) + " from node " + o.node +
                       " not applied - <acceptunban> is off");
            return true;
          }
          common::Report report{o.address, o.rule, common::Origin::fleet, o.node};
          report.unban = unban;
          return queue.putUntil(std::move(report), queue.capacity() / 2, deadline);
        });
    if (!joined.ok()) loger.Fatal("Invalid configuration. " + joined.error());
    loger.Debug("Fleet started as node " + fleetSettings.node + " on stream " +
                fleetSettings.stream + " subject " + fleetSettings.subject);
  }

  for (const myconfig::HoneypotRule& rule : config.Honeypot)
    if (rule.Enable)
      std::thread(monitor::runHoneypot, rule, std::ref(queue), std::cref(loger)).detach();
  for (const myconfig::LogfileRule& rule : config.LogMonitor)
    if (rule.Enable)
      std::thread(monitor::runLogMonitor, rule, std::ref(queue), std::cref(loger)).detach();

  for (;;) std::this_thread::sleep_for(std::chrono::seconds(3600));
}
