// The control socket's changes to the offender table (unban, forget), the
// blocker's counters and report outcomes, and all of it racing with bans
// and reseter passes on the real chain.
#include "manager/admin.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "control/handler.h"
#include "ctl/client.h"
#include "manager/fixture.h"

using namespace manager;
using namespace managertest;
using testsupport::readFile;

namespace {

const std::string kPeer = "uid 0 pid 42";

std::string dbLine(const std::string& text, const std::string& ip) {
  for (const std::string& line : testsupport::splitLines(text))
    if (line.rfind(ip + ";", 0) == 0) return line;
  return "";
}

}  // namespace

TEST_F(ManagerTest, UnbanLiftsTheBlockAndKeepsTheCounterInTheBlockersOrder) {
  put(record("10.0.0.1", kNow - 10, 2, true, "h.example"));
  put(record("10.0.0.2", kNow - 10, 1, true));
  blocker();

  AdminResult r = unban(b, "10.0.0.1", kPeer);
  EXPECT_EQ(r.outcome, AdminOutcome::done);
  EXPECT_EQ(r.error, "");
  ASSERT_TRUE(find("10.0.0.1"));
  EXPECT_FALSE(find("10.0.0.1")->blocked);
  EXPECT_EQ(find("10.0.0.1")->counter, 2);  // a repeat offender still escalates
  EXPECT_TRUE(find("10.0.0.2")->blocked);
  EXPECT_EQ(fw->calls(), Lines{"unblock 10.0.0.1"});

  // When the firewall was asked, the file and the log already said so.
  const std::string unblockLine =
      "INFO |Unblock ip 10.0.0.1 h.example on request from the control socket (uid 0 pid 42)";
  const AtCall then = at("unblock 10.0.0.1");
  EXPECT_EQ(then.log, (Lines{saveLine("Control", 2), unblockLine}));
  EXPECT_EQ(
      dbLine(then.db, "10.0.0.1"),
      "10.0.0.1;2023-01-01T00:00:00Z;2023-01-02T00:00:00Z;1699999990;2;false;\"old\";h.example");
  EXPECT_EQ(b.counters.byRule["\"old\""].unblocks, 1);

  // Nothing to do: nothing changes, nothing is saved or run.
  takeLog();
  EXPECT_EQ(unban(b, "10.0.0.1", kPeer).outcome, AdminOutcome::notBlocked);
  EXPECT_EQ(unban(b, "10.9.9.9", kPeer).outcome, AdminOutcome::notFound);
  EXPECT_EQ(fw->calls().size(), 1u);
  EXPECT_TRUE(logLines().empty());
  EXPECT_EQ(b.counters.byRule["\"old\""].unblocks, 1);
}

TEST_F(ManagerTest, ForgetRemovesTheRecordAndLiftsABlockFirst) {
  put(record("10.0.0.1", kNow - 10, 3, true));
  put(record("10.0.0.2", kNow - 10, 1, false));
  blocker();

  EXPECT_EQ(forget(b, "10.0.0.1", kPeer).outcome, AdminOutcome::done);
  EXPECT_FALSE(find("10.0.0.1"));
  EXPECT_EQ(fw->calls(), Lines{"unblock 10.0.0.1"});
  const AtCall then = at("unblock 10.0.0.1");
  EXPECT_EQ(then.log,
            (Lines{saveLine("Control", 1),
                   "INFO |Unblock ip 10.0.0.1 - on request from the control socket (uid 0 pid 42)",
                   "INFO |Remove ip 10.0.0.1 - from database on request from the control socket "
                   "(uid 0 pid 42)"}));
  EXPECT_EQ(dbLine(then.db, "10.0.0.1"), "");
  EXPECT_NE(dbLine(then.db, "10.0.0.2"), "") << "the save had been made";

  // An unblocked record needs no firewall command.
  EXPECT_EQ(forget(b, "10.0.0.2", kPeer).outcome, AdminOutcome::done);
  EXPECT_TRUE(b.table.empty());
  EXPECT_EQ(fw->calls().size(), 1u);
  EXPECT_EQ(dbLine(readFile(db), "10.0.0.2"), "");

  // Gone, e.g. removed by the reseter a moment before: not found.
  EXPECT_EQ(forget(b, "10.0.0.2", kPeer).outcome, AdminOutcome::notFound);

  // The next offence starts again at the first step.
  takeLog();
  EXPECT_EQ(handle("10.0.0.1"), "");
  EXPECT_TRUE(contains(logLines(), "INFO |Block new bad IP 10.0.0.1 -"));
  EXPECT_EQ(find("10.0.0.1")->counter, 1);
}

TEST_F(ManagerTest, FailedSaveChangesNothingAndAFailedDeleteIsReported) {
  put(record("10.0.0.1", kNow - 10, 2, true));
  put(record("10.0.0.2", kNow - 10, 2, true));
  blocker();
  b.dataFile = dir.file("missing/ipdb.csv");
  for (auto fn : {unban, forget}) {
    AdminResult r = fn(b, "10.0.0.1", kPeer);
    EXPECT_EQ(r.outcome, AdminOutcome::failed);
    EXPECT_NE(r.error.find("missing/ipdb.csv"), std::string::npos) << r.error;
    ASSERT_TRUE(find("10.0.0.1"));
    EXPECT_TRUE(find("10.0.0.1")->blocked);
  }
  EXPECT_EQ(fw->calls(), Lines{});
  Lines log = logLines();
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const std::string& l) { return l.rfind("ERROR|", 0) == 0; }),
            2);

  b.dataFile = db;
  takeLog();
  fw->failCall("unblock 10.0.0.2");
  AdminResult r = unban(b, "10.0.0.2", kPeer);
  EXPECT_EQ(r.outcome, AdminOutcome::done);
  EXPECT_EQ(r.error.rfind("Error by executing unblock command for 10.0.0.2", 0), 0u) << r.error;
  EXPECT_FALSE(find("10.0.0.2")->blocked);
  EXPECT_EQ(logLines().back().rfind("ERROR|Error by executing unblock command for 10.0.0.2", 0),
            0u);
}

TEST_F(ManagerTest, BlockerCountsWhatItDidAndTellsEachReportsOutcome) {
  rt.reseterPause = std::chrono::milliseconds(1);
  blocker().trust = trust("", "^192\\.0\\.2\\.");
  common::ReportQueue queue(10);
  std::thread blockerThread([&] { EXPECT_EQ(runBlocker(b, queue).error(), ""); });
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> told;
  auto report = [&](const std::string& ip, const std::string& rule, bool hook) {
    common::Report r{ip, rule};
    if (hook) {
      r.handled = [&, ip](common::Outcome o) {
        std::lock_guard<std::mutex> hold(mu);
        told.push_back(ip + " " + std::to_string(static_cast<int>(o)));
        cv.notify_all();
      };
    }
    queue.put(r);
  };
  report("10.0.0.5", "ssh", true);
  report("10.0.0.5", "ssh", true);
  report("10.0.0.6", "web", false);  // a detector's report: nobody to tell
  report("192.0.2.1", "ssh", true);
  report("not-an-ip", "web", true);
  {
    std::unique_lock<std::mutex> hold(mu);
    ASSERT_TRUE(cv.wait_for(hold, std::chrono::seconds(10), [&] { return told.size() == 4; }));
  }
  // A reseter pass, which the clock's time tells; read on the loop's thread.
  std::atomic<int64_t> lastPass{0};
  EXPECT_TRUE(testsupport::waitUntil([&] {
    queue.post([&] { lastPass = b.counters.lastReseterPass; });
    return lastPass == kNow;
  }));
  queue.post([&] { b.stop = true; });
  blockerThread.join();

  using common::Outcome;
  auto code = [](Outcome o) { return std::to_string(static_cast<int>(o)); };
  EXPECT_EQ(told,
            (std::vector<std::string>{
                "10.0.0.5 " + code(Outcome::blocked), "10.0.0.5 " + code(Outcome::alreadyBlocked),
                "192.0.2.1 " + code(Outcome::trusted), "not-an-ip " + code(Outcome::dropped)}));
  const Counters& c = b.counters;
  EXPECT_EQ(c.byRule.at("\"ssh\"").offences, 3);
  EXPECT_EQ(c.byRule.at("\"ssh\"").blocks, 1);
  EXPECT_EQ(c.byRule.at("\"web\"").offences, 2);
  EXPECT_EQ(c.byRule.at("\"web\"").blocks, 1);
  EXPECT_EQ(c.trustedSkips, 1);
  EXPECT_EQ(c.droppedReports, 1);
  auto total = [](const common::Histogram& h) {
    uint64_t n = 0;
    for (uint64_t k : h.buckets) n += k;
    return n;
  };
  EXPECT_EQ(total(c.lookupSeconds), 4u);  // every valid address is looked up
  // One save per block, or one for both when they were taken together.
  EXPECT_GE(total(c.saveSeconds), 1u);
  EXPECT_LE(total(c.saveSeconds), 2u);
  EXPECT_EQ(c.lastReseterPass, kNow);
}

// Unbans, forgets and bans through the control handler, as the socket
// brings them, racing with each other, with detector reports and with
// reseter passes on a clock that runs fast; afterwards the table, the file
// and the real chain must tell the same story.
TEST_F(RealFirewall, ControlRequestsRacingTheBlockerAndTheReseterLeaveTableFileAndChainAgreeing) {
  ASSERT_EQ(iptables({"-N", "ULVO"}).status, 0);
  rt.firewall = firewall::iptablesFirewall();  // the real chains
  rt.reseterPause = std::chrono::milliseconds(3);
  blocker();
  common::ReportQueue queue(100);
  std::thread blockerThread([&] { EXPECT_EQ(runBlocker(b, queue).error(), ""); });
  const auto config = std::make_shared<const conf::Config>();
  // Through the control socket, as the daemon serves it.
  const std::string socket = dir.file("run/ulvo.sock");
  common::Result<control::ServerHandle> server = control::startServer(
      {socket, ""},
      control::makeHandler({&queue, manager::Calls(queue, b), [config] { return config; }, kNow}),
      control::validControlAddress);
  ASSERT_EQ(server.error(), "");
  const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);

  constexpr int kAddresses = 24, kRounds = 80;
  auto address = [](int i) { return "10.7.0." + std::to_string(i % kAddresses); };
  std::mutex mu;
  std::vector<std::string> unexpected;
  auto ask = [&](control::Command command, const std::string& ip, bool wait) {
    control::Request req;
    req.command = command;
    req.address = ip;
    req.rule = "race";
    req.wait = wait;
    ctl::ExchangeResult reply = ctl::exchange(socket, control::requestLine(req), devnull);
    if (reply.ok || reply.error == ip + ": not found") return;
    std::lock_guard<std::mutex> hold(mu);
    unexpected.push_back(std::string(control::commandName(command)) + " " + ip + ": " +
                         reply.error);
  };

  std::atomic<bool> done{false};
  std::vector<std::thread> drivers;
  drivers.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) ask(control::Command::ban, address(i * 7), i % 3 == 0);
  });
  drivers.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) queue.put(common::Report{address(i * 5 + 1), "ssh"});
  });
  drivers.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) ask(control::Command::unban, address(i * 3), false);
  });
  drivers.emplace_back([&] {
    for (int i = 0; i < kRounds / 2; ++i) ask(control::Command::forget, address(i * 11), false);
  });
  // Blocks end after an hour and records go after fourteen days: the clock
  // gets there many times over while the requests run.
  std::thread clockThread([&] {
    while (!done) {
      clock += 1800;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  for (std::thread& t : drivers) t.join();
  close(devnull);
  done = true;
  clockThread.join();
  queue.post([&] { b.stop = true; });
  blockerThread.join();
  EXPECT_TRUE(unexpected.empty()) << unexpected.front();

  // The file holds the table. Its blocked value may lag behind a reseter
  // pass (which saves only when it removes records), never otherwise: a
  // restart blocks only records within their time, and those the reseter
  // has not lifted.
  common::Result<Table> saved = loadTable(db, logger);
  ASSERT_EQ(saved.error(), "");
  std::map<std::string, std::pair<int64_t, int64_t>> inTable, inFile;
  for (const auto& [ip, rec] : b.table) inTable[ip] = {rec.lastts, rec.counter};
  for (const auto& [ip, rec] : saved.value()) inFile[ip] = {rec.lastts, rec.counter};
  EXPECT_EQ(inTable, inFile);
  for (const auto& [ip, rec] : b.table) {
    auto it = saved->find(ip);
    if (it == saved->end() || it->second.blocked == rec.blocked) continue;
    EXPECT_TRUE(!rec.blocked && blockEnd(rec.lastts, rec.counter) < clock) << ip;
  }

  // The chain holds one rule for each blocked record and nothing else.
  Lines want{"-N ULVO"}, got;
  for (const auto& [ip, rec] : b.table)
    if (rec.blocked)
      want.push_back("-A ULVO -s " + ip + "/32 -j REJECT --reject-with icmp-port-unreachable");
  for (const std::string& rule : chainRules()) got.push_back(rule);
  std::sort(want.begin() + 1, want.end());
  if (got.size() > 1) std::sort(got.begin() + 1, got.end());
  EXPECT_EQ(got, want);
  // The race was run: blocks were made and lifted both ways.
  EXPECT_GT(b.counters.byRule["\"race\""].blocks, 0);
  int64_t unblocks = 0;
  for (const auto& [rule, counts] : b.counters.byRule) unblocks += counts.unblocks;
  EXPECT_GT(unblocks, 0);
  EXPECT_GT(b.counters.lastReseterPass, 0);
}

// New trust lists reach the running blocker through its calls and lift the
// blocks they now trust, in the blocker's order.
TEST_F(RealFirewall, NewTrustListsLiftTheBlocksTheyTrust) {
  ASSERT_EQ(iptables({"-N", "ULVO"}).status, 0);
  rt.firewall = firewall::iptablesFirewall();
  blocker();
  for (const char* ip : {"10.1.0.1", "10.2.0.5", "10.3.0.1"}) {
    put(record(ip, kNow - 10, 2, true));
    ASSERT_TRUE(b.rt.firewall->block(ip).ok());
  }
  put(record("10.1.0.2", kNow - 10, 1, false));  // trusted, not blocked: nothing to say
  common::ReportQueue queue(100);
  std::thread blockerThread([&] { EXPECT_EQ(runBlocker(b, queue).error(), ""); });

  TrustPatterns t = trust("", "^10\\.1\\.0\\.[12]$");
  t.networks = {*common::parseNetwork("10.2.0.0/16")};
  std::promise<void> taken;
  Calls(queue, b).trust(t, std::nullopt, [&] { taken.set_value(); });
  taken.get_future().wait();
  queue.post([this] { b.stop = true; });
  blockerThread.join();

  EXPECT_EQ(
      chainRules(),
      (Lines{"-N ULVO", "-A ULVO -s 10.3.0.1/32 -j REJECT --reject-with icmp-port-unreachable"}));
  Lines said;
  for (const std::string& l : logLines())
    if (l.find("Unblock") != std::string::npos || l.find("Reload save") != std::string::npos)
      said.push_back(l);
  EXPECT_EQ(said, (Lines{saveLine("Reload", 4), "INFO |Unblock ip 10.1.0.1 - - now trusted",
                         "INFO |Unblock ip 10.2.0.5 - - now trusted"}));
  for (const char* ip : {"10.1.0.1", "10.2.0.5"}) {
    ASSERT_TRUE(find(ip)) << ip;  // the record stays, its counter with it
    EXPECT_FALSE(find(ip)->blocked);
    EXPECT_EQ(find(ip)->counter, 2);
    EXPECT_NE(dbLine(readFile(db), ip).find(";false;"), std::string::npos) << ip;
  }
  EXPECT_TRUE(find("10.3.0.1")->blocked);
  EXPECT_EQ(b.counters.byRule["\"old\""].unblocks, 2);
}
