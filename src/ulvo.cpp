// The entry, in the order the daemon starts: command line, logger,
// configuration, start banner, the report queue, the manager, the control
// socket, one thread per enabled detector, then idling.
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "cli/cli.h"
#include "common/io.h"
#include "common/queue.h"
#include "control/handler.h"
#include "manager/manager.h"
#include "monitor/honeypot.h"
#include "monitor/logmonitor.h"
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
  myconfig::LoadResult loaded = myconfig::load(opts.cfgdir, loger);
  if (!loaded.error.empty()) loger.Fatal(loaded.error);
  static const myconfig::Config config = std::move(loaded.config);

  // Main routine.
  loger.Info("");
  loger.Info("Start bad IP blocker. Version " ULVO_VERSION " Running on linux");
  loger.Info("");
  const int64_t startTime = time(nullptr);
  for (const std::string& message : myconfig::settingsMessages(config)) loger.Info(message);
  const control::ControlSettings controlSettings = control::controlSettings(config.Settings);
  loger.Info(control::controlMessage(controlSettings));

  static common::ReportQueue queue(100);
  manager::Started started = manager::start(queue, config, loger);
  if (!started.error.empty()) loger.Fatal(started.error);

  // Without its control socket the daemon still protects the host.
  control::ServerLimits limits;
  limits.onRefusal = [](const std::string& refusal) { loger.Warn(refusal); };
  static control::StartResult controlServer = control::startServer(
      controlSettings, control::makeHandler({&queue, started.blocker, &config, startTime}),
      control::validControlAddress, limits);
  if (!controlServer.error.empty()) loger.Error("No control socket: " + controlServer.error);

  for (const myconfig::HoneypotRule& rule : config.Honeypot)
    if (rule.Enable) std::thread(monitor::runHoneypot, rule, std::ref(queue), std::cref(loger)).detach();
  for (const myconfig::LogfileRule& rule : config.LogMonitor)
    if (rule.Enable) std::thread(monitor::runLogMonitor, rule, std::ref(queue), std::cref(loger)).detach();

  for (;;) std::this_thread::sleep_for(std::chrono::seconds(3600));
}
