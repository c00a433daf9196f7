// The entry: command line, logger, the signals main waits for, the split
// from the firewall helper (privsep/split.h), then the daemon's parts in
// order (supervisor/daemon.h: the notifier, the blocker, the rules and the
// fleet, the control socket, the metrics listener). main then waits:
// SIGHUP reloads as ulvoctl reload does, SIGTERM and SIGINT stop the parts
// in reverse (the blocks stay in force) and end with status 0, and a part
// that fails ends the process here with its Fatal line and status 1 (the
// notify targets told first).
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "cli/cli.h"
#include "common/io.h"
#include "common/resident.h"
#include "logging/contract.h"
#include "logging/logging.h"
#include "monitor/honeypot.h"
#include "privsep/client.h"
#include "privsep/split.h"
#include "supervisor/daemon.h"

namespace {

// Waits for a stop signal (its name given) or a part's failure (its Fatal
// line ends the process); reloads on SIGHUP meanwhile.
std::string serve(supervisor::Daemon& daemon, int signals, const logging::Logger& logger) {
  for (;;) {
    pollfd waits[2] = {{signals, POLLIN, 0}, {daemon.failedFd(), POLLIN, 0}};
    // A quiet minute gives back what the heap freed meanwhile.
    const int ready = poll(waits, 2, 60 * 1000);
    if (ready < 0 && errno != EINTR) logger.Fatal("poll: " + common::errorText(errno));
    if (ready == 0) {
      common::giveBackFreeHeap();
      continue;
    }
    if (std::optional<std::string> failed = daemon.failure()) {
      daemon.lastWords(*failed);
      logger.Fatal(*failed);
    }
    signalfd_siginfo info{};
    if (read(signals, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
    if (info.ssi_signo == SIGHUP) {
      (void)daemon.reload();  // it logs what it did
      common::dropStartupPages();
      continue;
    }
    return sigabbrev_np(static_cast<int>(info.ssi_signo));
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A reader that went away (a closed pipe on standard output) must cost
  // the lines, not the process: writes then fail and are ignored.
  signal(SIGPIPE, SIG_IGN);
  // A few threads that seldom allocate: one malloc arena, so that the
  // memory of a big control reply (list) can be given back once it is sent
  // instead of staying in a worker thread's arena.
  mallopt(M_ARENA_MAX, 1);
  // Fixed thresholds: a big block freed would otherwise raise them for
  // good, and the heap would keep up to twice its size once freed.
  mallopt(M_MMAP_THRESHOLD, 128 << 10);
  mallopt(M_TRIM_THRESHOLD, 128 << 10);

  const cli::Parsed parsed = cli::parseCommandLine(argc, argv);
  if (parsed.exit) {
    for (const auto& [fd, text] : parsed.writes) common::writeAll(fd, text);
    return parsed.status;
  }
  const cli::Options& opts = parsed.options;
  static logging::Logger logger;
  logging::openLog(logger, opts.logfilepath, opts.loglevel);

  // Blocked before any thread starts, so that every thread inherits the
  // mask and the signals wait for main's loop; the firewall programs get
  // them back (firewall/command.cpp).
  sigset_t waited;
  sigemptyset(&waited);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&waited, s);
  pthread_sigmask(SIG_BLOCK, &waited, nullptr);
  const int signals = signalfd(-1, &waited, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signals < 0) logger.Fatal("signalfd: " + common::errorText(errno));

  // Still before any thread: the firewall helper takes the privileges and
  // this process gives them up, ahead of all it reads (privsep/split.h).
  common::Result<std::shared_ptr<privsep::Client>> helper = privsep::split(logger);
  if (!helper.ok()) logger.Fatal(helper.error());

  supervisor::Daemon daemon(opts, logger);
  if (std::shared_ptr<privsep::Client> client = helper.value()) {
    daemon.setFirewallSetUp([client](firewall::Mode mode, const logging::Logger& log) {
      return privsep::setUpRemote(client, mode, log.loglevel);
    });
    monitor::setLowPortBinder(
        [client](bool v6, const std::string& address, int port, bool dualStack) {
          return client->bindLow(v6, address, port, dualStack);
        });
  }
  if (common::Status started = daemon.start(); !started.ok()) {
    daemon.lastWords(started.error());
    logger.Fatal(started.error());
  }
  // What only the start ran leaves the resident set (common/resident.h).
  common::dropStartupPages();
  const std::string stopSignal = serve(daemon, signals, logger);
  logger.Info(contract::kStopOnSig + stopSignal + contract::kStopBlocksStay);
  daemon.stop();
  close(signals);
  return 0;
}
