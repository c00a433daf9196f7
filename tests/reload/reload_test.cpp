// Reloads against the blocker and the control handler in one process:
// reloads racing with floods of reports, control requests and reseter
// passes (built under ThreadSanitizer too), after which the table, the
// database file and the firewall agree and no report is lost.
#include "reload/reload.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "control/handler.h"
#include "control/socketclient.h"
#include "manager/fixture.h"
#include "manager/ipdb.h"
#include "protocol/settings.h"

using testsupport::appendFile;
using testsupport::writeFile;

namespace {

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
  running.start(config, &bl);

  control::DaemonContext context{&queue, &bl, [&] { return running.config(); }, managertest::kNow};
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

  queue.post([&] { bl.stop = true; });
  loop.join();
}

}  // namespace
