// Reloads against the blocker and the control handler in one process:
// the plan each row of the settings table makes; a reload asked while one
// runs, and a blocker that does not take the trust lists in time; reloads
// racing with floods of reports, control requests and reseter passes
// (built under ThreadSanitizer too), after which the table, the database
// file and the firewall agree and no report is lost.
#include "reload/reload.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "control/handler.h"
#include "control/socketclient.h"
#include "manager/fixture.h"
#include "manager/ipdb.h"
#include "protocol/settings.h"
#include "support/ports.h"

using testsupport::appendFile;
using testsupport::freePort;
using testsupport::writeFile;

namespace {

// Each row of the settings table, given in the document, changes the plan
// as its class says: a row whose store and value read different members,
// or whose class names the wrong part, shows here.
TEST(ReloadPlan, EachRowOfTheTablePlansItsOwnPart) {
  for (const conf::SettingRow& row : conf::settingRows()) {
    if (!row.store) continue;  // the loader's own values
    conf::Config was, is;
    for (conf::Config* c : {&was, &is}) {
      c->Honeypot.emplace_back();
      c->LogMonitor.emplace_back();
      c->BlockLists.emplace_back();
      c->Notify.emplace_back();
    }
    ASSERT_TRUE(row.store(is, "1")) << row.path;
    const bool changed = row.value(was) != row.value(is);
    const reload::Plan plan = reload::planReload(was, is);
    EXPECT_EQ(plan.lists, row.applier == conf::Applier::lists) << row.path;
    const bool restart = row.reload == conf::Reload::restart;
    EXPECT_EQ(plan.refusals.size(), restart ? 1u : 0u) << row.path;
    EXPECT_EQ(plan.rules, row.reload == conf::Reload::rule) << row.path;
    EXPECT_EQ(plan.fleet, row.reload == conf::Reload::fleet) << row.path;
    EXPECT_EQ(plan.logger, row.applier == conf::Applier::logger) << row.path;
    EXPECT_EQ(plan.notify, changed && row.applier == conf::Applier::notifier) << row.path;
    EXPECT_EQ(plan.policy, row.applier == conf::Applier::policy) << row.path;
    EXPECT_FALSE(plan.trust) << row.path;
    EXPECT_TRUE(reload::planReload(is, is).refusals.empty()) << row.path;
  }
}

// A rule that names a journal and a file chooses again at every reload,
// changed or not; an unchanged rule with one source is left alone.
TEST(ReloadPlan, ARuleWithTwoSourcesIsBroughtInLineAtEveryReload) {
  conf::Config cfg;
  cfg.LogMonitor.emplace_back();
  conf::LogfileRule& r = cfg.LogMonitor.back();
  r.Enable = true;
  r.LogPath = "/var/log/auth.log";
  EXPECT_FALSE(reload::planReload(cfg, cfg).rules);
  r.Journal = "_SYSTEMD_UNIT=ssh.service";
  EXPECT_TRUE(reload::planReload(cfg, cfg).rules);
  r.Enable = false;
  EXPECT_FALSE(reload::planReload(cfg, cfg).rules);
}

// The refusals' texts, in the table's order; the control socket's default
// counts as the path it stands for.
TEST(ReloadPlan, RestartRowsAreRefusedByName) {
  conf::Config was, is;
  is.Settings.FirewallMode = conf::kNftables;
  is.Settings.SupportDocker = true;
  is.Common.DataFile = "/x/ipdb.csv";
  is.Settings.ControlSocket = "/x/ulvo.sock";
  EXPECT_EQ(reload::needsRestart(was, is),
            (std::vector<std::string>{
                R"(firewall mode "iptables" -> "nftables" needs a restart)",
                R"(Docker support "off" -> "on" needs a restart)",
                R"(database "" -> "/x/ipdb.csv" needs a restart)",
                R"(control socket "/run/ulvo/ulvo.sock" -> "/x/ulvo.sock" needs a restart)"}));
  was.Settings.ControlSocket = conf::kDefaultControlSocket;
  is = was;
  is.Settings.ControlSocket.reset();
  EXPECT_TRUE(reload::needsRestart(was, is).empty());
  is.Common.TrustedNetworks.push_back(*common::parseNetwork("10.0.0.0/8"));
  const reload::Plan plan = reload::planReload(was, is);
  EXPECT_TRUE(plan.trust);
  EXPECT_EQ(plan.notes.size(), 1u);
}

// A port nothing listens on now, as the kernel picks one.
conf::Config honeypots(std::vector<std::pair<std::string, int>> rules) {
  conf::Config cfg;
  for (const auto& [name, port] : rules)
    cfg.Honeypot.push_back({name, "127.0.0.1:" + std::to_string(port), true});
  return cfg;
}

// The first phase opens a new honeypot's port while the running ones go
// on; a port a running honeypot holds waits for apply, which opens it once
// that one has stopped; sockets apply does not take are closed.
class DetectorsPrepare : public managertest::ManagerTest {};

TEST_F(DetectorsPrepare, NewPortsOpenFirstAndAHeldPortWaitsForItsRuleToStop) {
  common::ReportQueue queue(10);
  monitor::Detectors detectors(queue, logger);
  const int held = freePort(), fresh = freePort();
  (void)detectors.apply(honeypots({{"old", held}}), true);
  ASSERT_TRUE(testsupport::connectsTo(held));

  const conf::Config next = honeypots({{"new", fresh}, {"moved", held}});
  {
    monitor::Listeners dropped = detectors.prepare(next);
    EXPECT_TRUE(testsupport::connectsTo(fresh));
  }
  EXPECT_FALSE(testsupport::connectsTo(fresh)) << "a socket nobody took is closed";

  monitor::Listeners ready = detectors.prepare(next);
  EXPECT_TRUE(testsupport::connectsTo(fresh));
  const monitor::DetectorChanges changes = detectors.apply(next, false, std::move(ready));
  EXPECT_TRUE(changes.errors.empty()) << changes.errors.front();
  EXPECT_EQ(changes.started, (std::vector<std::string>{"\"new\"", "\"moved\""}));
  EXPECT_EQ(changes.stopped, (std::vector<std::string>{"\"old\""}));
  EXPECT_TRUE(testsupport::connectsTo(held));
  EXPECT_TRUE(testsupport::connectsTo(fresh));
}

// A daemon whose blocker thread does not run: the trust lists a reload
// hands over wait on the queue until the test runs them (takeTask).
class ReloadWait : public managertest::ManagerTest {
 protected:
  void start(std::chrono::milliseconds blockerWait) {
    writeFile(dir.file("auth.log"), "");
    writeFile(dir.file("trusted-dns.txt"), "");
    writeFile(dir.file("config.xml"),
              "<config><settings><control><socket>" + dir.file("run/ulvo.sock") +
                  "</socket></control></settings><logmonitor><logfilerule><name>ssh</name>"
                  "<logpath>" +
                  dir.file("auth.log") +
                  "</logpath><error>Failed</error><interval>1</interval><enable>true</enable>"
                  "</logfilerule></logmonitor></config>");
    trust("^127\\.\n");
    ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
    conf::Loaded loaded = conf::load(dir.path);
    ASSERT_EQ(loaded.config.error(), "");
    auto config = std::make_shared<const conf::Config>(std::move(loaded.config).value());
    running = std::make_unique<reload::Daemon>(queue, logger, dir.path, 4, blockerWait);
    ASSERT_EQ(running->start(config, manager::Calls(queue, state)).error(), "");
  }
  void trust(const std::string& lines) { writeFile(dir.file("trusted-ip.txt"), lines); }
  // Once a task waits on the queue.
  bool taskWaits() {
    pollfd p{queue.taskSignal(), POLLIN, 0};
    return testsupport::waitUntil([&] { return poll(&p, 1, 0) == 1; });
  }
  void takeTask() {
    std::optional<common::Task> task = queue.tryTakeTask();
    ASSERT_TRUE(task);
    (*task)();
  }
  size_t logged(const std::string& text) {
    managertest::Lines lines = logLines();
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }

  common::ReportQueue queue{10};
  manager::Blocker state;
  std::unique_ptr<reload::Daemon> running;
};

// The second reload, through the control socket as ulvoctl asks, is
// refused while the first waits for the blocker; the first then finishes.
TEST_F(ReloadWait, ASecondReloadIsRefusedWhileOneRuns) {
  start(std::chrono::seconds(60));
  control::DaemonContext context{&queue, manager::Calls(queue, state),
                                 [&] { return running->config(); }, managertest::kNow};
  context.reload = [&] {
    reload::Daemon::Outcome o = running->reload();
    return control::DaemonContext::Reloaded{o.ok, o.text};
  };
  const std::string socket = dir.file("run/ulvo.sock");
  common::Result<control::ServerHandle> server = control::startServer(
      {socket, ""}, control::makeHandler(context), control::validControlAddress);
  ASSERT_EQ(server.error(), "");

  trust("^127\\.\n^192\\.0\\.2\\.1$\n");
  std::future<std::string> first =
      std::async(std::launch::async, [&] { return controltest::ask(socket, "reload\n"); });
  ASSERT_TRUE(taskWaits());
  EXPECT_EQ(controltest::ask(socket, "reload\n"),
            "error: reload refused: a reload is already running\n");
  EXPECT_EQ(running->reload().text, reload::Daemon::kBusy);
  EXPECT_EQ(logged("WARN |Reload refused: a reload is already running"), 2u);
  takeTask();
  EXPECT_EQ(first.get(), "ok\ntrust lists reloaded\n");
  ASSERT_NE(state.trust.ip, nullptr);
  EXPECT_TRUE(RE2::PartialMatch("192.0.2.1", *state.trust.ip));
  // Once it has answered, the next one runs.
  EXPECT_EQ(controltest::ask(socket, "reload\n"), "ok\nnothing changed\n");
}

// The trust lists not taken in time are a failure, never "reloaded"; the
// rest of the reload is in force, and the lists are once the blocker runs.
TEST_F(ReloadWait, TrustListsNotTakenInTimeAreReportedAsFailed) {
  start(std::chrono::seconds(1));
  trust("^127\\.\n^192\\.0\\.2\\.1$\n");
  const reload::Daemon::Outcome o = running->reload();
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.text,
            "reloaded, but trust lists not reloaded: the blocker did not take them within 1 s");
  EXPECT_EQ(logged("ERROR|Reload: trust lists not reloaded: the blocker did not take them within "
                   "1 s"),
            1u);
  EXPECT_EQ(logged("INFO |Reload configuration: nothing changed"), 1u);
  EXPECT_NE(running->config()->Common.TrustedIP.find("192"), std::string::npos);
  takeTask();
  ASSERT_NE(state.trust.ip, nullptr);
  EXPECT_TRUE(RE2::PartialMatch("192.0.2.1", *state.trust.ip));
}

// Writes the files that a reload reads. The ssh rule is the same in both configurations, so each
// swing starts or stops only the web rule and changes the trusted addresses.
class ReloadRace : public managertest::ManagerTest {
 protected:
  // Two configurations to swing between: the second adds a rule and a
  // trusted address the flood never uses.
  void writeConfig(bool second) {
    std::string rules = "<logfilerule><name>ssh</name><logpath>" + dir.file("auth.log") +
                        "</logpath><error>Failed</error><interval>1</interval>"
                        "<enable>true</enable></logfilerule>";
    if (second)
      rules += "<logfilerule><name>web</name><logpath>" + dir.file("web.log") +
               "</logpath><error>GET</error><interval>1</interval>"
               "<enable>true</enable></logfilerule>";
    writeFile(dir.file("config.xml"),
              "<config><settings><control><socket>" + dir.file("run/ulvo.sock") +
                  "</socket></control></settings><logmonitor>" + rules + "</logmonitor></config>");
    writeFile(dir.file("trusted-ip.txt"), second ? "^127\\.\n^192\\.0\\.2\\.1$\n" : "^127\\.\n");
  }
};

TEST_F(ReloadRace, ReloadsAmidReportsRequestsAndReseterPassesLoseNothing) {
  writeFile(dir.file("auth.log"), "");
  writeFile(dir.file("web.log"), "");
  writeFile(dir.file("trusted-dns.txt"), "");
  writeConfig(false);
  ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
  conf::Loaded loaded = conf::load(dir.path);
  ASSERT_EQ(loaded.config.error(), "");
  auto config = std::make_shared<const conf::Config>(std::move(loaded.config).value());

  manager::Runtime r = rt;
  r.reseterPause = std::chrono::milliseconds(2);
  manager::Blocker& bl = blocker(r);
  common::ReportQueue queue(100);
  std::thread loop([&] { EXPECT_EQ(manager::runBlocker(bl, queue).error(), ""); });
  reload::Daemon running(queue, logger, dir.path, 4);
  ASSERT_EQ(running.start(config, manager::Calls(queue, bl)).error(), "");

  control::DaemonContext context{&queue, manager::Calls(queue, bl),
                                 [&] { return running.config(); }, managertest::kNow};
  context.reload = [&] {
    reload::Daemon::Outcome o = running.reload();
    return control::DaemonContext::Reloaded{o.ok, o.text};
  };
  const control::ControlSettings settings = control::controlSettings(config->Settings);
  common::Result<control::ServerHandle> server =
      control::startServer(settings, control::makeHandler(context), control::validControlAddress);
  ASSERT_EQ(server.error(), "");

  constexpr int kReports = 3000, kReloads = 60;
  std::atomic<bool> done{false};
  std::set<std::string> flooded, banned;
  std::thread flood([&] {
    for (int i = 0; i < kReports; ++i) {
      std::string ip = "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
      queue.put(common::Report{ip, "flood", common::Origin::honeypot});
      flooded.insert(ip);
    }
  });
  std::thread lines([&] {
    for (int i = 0; !done; ++i) {
      appendFile(dir.file("auth.log"), "Failed from 10.2.0." + std::to_string(i % 200 + 1) + "\n");
      appendFile(dir.file("web.log"), "GET from 10.3.0." + std::to_string(i % 200 + 1) + "\n");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  std::thread requests([&] {
    for (int i = 0; !done; ++i) {
      const std::string ip = "10.4.0." + std::to_string(i % 250 + 1);
      for (const std::string& req :
           std::vector<std::string>{"status\n", "list --blocked\n", "ban " + ip + " --wait\n"}) {
        std::string reply = controltest::ask(settings.socket, req);
        EXPECT_EQ(reply.rfind("ok\n", 0), 0u) << req << reply;
      }
      banned.insert(ip);
    }
  });
  for (int i = 0; i < kReloads; ++i) {
    writeConfig(i % 2 == 0);
    const std::string reply = controltest::ask(settings.socket, "reload\n");
    ASSERT_EQ(reply.rfind("ok\n", 0), 0u) << reply;
  }
  flood.join();
  done = true;
  lines.join();
  requests.join();

  // What the blocker holds once every report before this task is decided.
  std::promise<std::pair<manager::Table, std::vector<std::string>>> seen;
  auto settled = seen.get_future();
  ASSERT_TRUE(testsupport::waitUntil([&] { return queue.size() == 0; }));
  queue.post([&] { seen.set_value({bl.table, fw->applied()}); });
  auto [table, applied] = settled.get();
  std::set<std::string> blocked, inChain(applied.begin(), applied.end());
  for (const auto& [ip, rec] : table)
    if (rec.blocked) blocked.insert(ip);
  for (const std::string& ip : flooded) EXPECT_TRUE(blocked.count(ip)) << ip;
  for (const std::string& ip : banned) EXPECT_TRUE(blocked.count(ip)) << ip;
  EXPECT_EQ(blocked, inChain);
  common::Result<manager::Table> file = manager::loadTable(db, logger);
  ASSERT_EQ(file.error(), "");
  std::set<std::string> blockedInFile;
  for (const auto& [ip, rec] : file.value())
    if (rec.blocked) blockedInFile.insert(ip);
  EXPECT_EQ(file->size(), table.size());
  EXPECT_EQ(blockedInFile, blocked);

  // The rules stop before the blocker, as in the daemon: a rule still
  // reading would otherwise wait for room on a queue nobody takes from.
  running.stop();
  queue.post([&] { bl.stop = true; });
  loop.join();
}

}  // namespace
