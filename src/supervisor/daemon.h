// The daemon as one table of parts (supervisor.h), in the order they
// start; stop() stops them in reverse and leaves the firewall's blocks in
// force:
//
//   part              threads                        owns
//   notifier          notify sender                  the targets' pending events, libcurl
//   blocker           blocker                        offender table, ipdb.csv, firewall objects
//                                                    (its check keeps the Docker jumps too)
//   block lists       block lists (with a list)      the lists' last good copies; their sets
//                                                    are the blocker's, changed through it
//   rules and fleet   one per honeypot and log rule, honeypot sockets, log files and journals,
//                     fleet publisher and receiver   the NATS connection
//   control socket    control                        the socket file and its clients
//   metrics listener  metrics                        the metrics port and its clients
//
// Before the parts: the configuration, the start banner and the libraries
// the configuration needs, each of which can end the start. main owns the
// signals and ends the process; a part that fails while it runs reaches it
// through failedFd(). Tests run a daemon in process the same way.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "blocklist/lists.h"
#include "cli/cli.h"
#include "common/queue.h"
#include "conf/conf.h"
#include "control/handler.h"
#include "control/server.h"
#include "logging/logging.h"
#include "manager/manager.h"
#include "metrics/http.h"
#include "notify/notifier.h"
#include "reload/reload.h"
#include "supervisor/supervisor.h"

namespace supervisor {

class Daemon {
 public:
  // The logger is opened by the caller and outlives the daemon.
  Daemon(const cli::Options& options, logging::Logger& logger);
  ~Daemon();  // stop()
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Loads the configuration, writes the start banner and starts every part
  // in order. Gives the Fatal text that ends the start; parts started
  // before it run until stop.
  common::Status start();

  // Where the firewall is set up when another process holds it (the
  // firewall helper, privsep/split.h); empty: here. Before start().
  void setFirewallSetUp(manager::SetUpFirewall setUp) { setUpFirewall_ = std::move(setUp); }

  // What ulvoctl reload does (reload::Daemon::reload), for SIGHUP.
  reload::Daemon::Outcome reload();

  // Readable once a running part has failed; failure() its Fatal text.
  int failedFd() const { return failures_.fd(); }
  std::optional<std::string> failure() const { return failures_.first(); }

  // Before main's Fatal line ends the process: the notify targets that ask
  // for it hear of the fatal error (once), and what is pending is sent
  // within a few seconds.
  void lastWords(const std::string& fatal);

  // Stops the started parts, last first, and waits for their threads.
  void stop() { parts_.stop(); }

  const std::vector<Part>& parts() const { return parts_.table(); }
  // The notifier while it runs (null before start and without targets).
  notify::Notifier* notifier() { return notifier_.get(); }
  common::ReportQueue& queue() { return queue_; }

 private:
  std::vector<Part> table();
  common::Status startNotifier();
  void failed(const std::string& fatal);
  void notify(notify::Event event) {
    if (notifier_) notifier_->post(std::move(event));
  }
  common::Status startBlocker();
  common::Status startLists();
  control::DaemonContext context();
  common::Status startControl();
  common::Status startMetrics();

  const cli::Options options_;
  logging::Logger& logger_;
  common::ReportQueue queue_{100};
  Failures failures_;
  reload::Daemon running_;
  std::shared_ptr<const conf::Config> config_;  // as loaded at start
  int64_t startTime_ = 0;
  std::unique_ptr<notify::Notifier> notifier_;
  manager::SetUpFirewall setUpFirewall_;
  std::unique_ptr<manager::BlockerThread> blocker_;
  std::vector<std::string> fleetServers_;  // as the blocker took them at start
  std::unique_ptr<blocklist::Lists> lists_;
  control::Handlers handlers_;
  control::ServerHandle control_;
  metrics::ListenerHandle metrics_;
  Parts parts_;  // last: stopped before anything it uses goes
};

}  // namespace supervisor
