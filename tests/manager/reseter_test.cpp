// The reseter pass, as a step of the blocker loop and against the real
// iptables in the test's network namespace.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <map>
#include <sstream>
#include <thread>

#include "manager/fixture.h"

using namespace manager;
using namespace managertest;
using testsupport::readFile;
using testsupport::splitLines;
using testsupport::unstampLines;
using testsupport::writeFile;

namespace {
Lines splitWords(const std::string& text) {
  Lines words;
  std::istringstream in(text);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}
}  // namespace

// ---------------------------------------------------------------------------
// Reseter

TEST_F(ManagerTest, ReseterEmptyTableDoesNothing) {
  resetPass();
  EXPECT_TRUE(logLines().empty());
  EXPECT_EQ(fw->calls(), Lines{});
  EXPECT_NE(access(db.c_str(), F_OK), 0);
}

TEST_F(ManagerTest, ReseterUnblocksStrictlyAfterTheBlockTimeWithoutSaving) {
  struct Case {
    int64_t counter;
    int64_t age;
    bool blocked;
    bool reset;
  };
  const Case cases[] = {
      {1, 3600, true, false},   {1, 3601, true, true},      {2, 86400, true, false},
      {2, 86401, true, true},   {0, 604800, true, false},   {0, 604801, true, true},
      {3, 604800, true, false}, {3, 604801, true, true},    {-2, 604800, true, false},
      {-2, 604801, true, true}, {1, 1000000, false, false}, {1, -100, true, false},
  };
  auto ipOf = [](size_t i) { return std::string("10.0.0.").append(std::to_string(i)); };
  auto hostOf = [](size_t i) { return std::string("h").append(std::to_string(i)); };
  for (size_t i = 0; i < std::size(cases); ++i)
    put(record(ipOf(i), kNow - cases[i].age, cases[i].counter, cases[i].blocked, hostOf(i)));
  put(record("10.0.1.1", INT64_MAX - 5, 1, true));  // a hand-edited far future
  Lines told;                                       // what the notifier would hear
  rt.onUnblock = [&told](const std::string& ip, const std::string& rule) {
    told.push_back(ip + " " + rule);
  };

  resetPass();

  // All deletions in one batch.
  const Lines got = fw->calls();
  ASSERT_EQ(got.size(), 1u);
  const Lines batch = splitWords(got[0]);
  EXPECT_EQ(batch[0], "unblockMany");
  EXPECT_EQ(batch.size(), 1u + 5u);
  Lines lines = logLines();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string ip = ipOf(i);
    SCOPED_TRACE(ip);
    EXPECT_EQ(contains(batch, ip), cases[i].reset);
    EXPECT_EQ(contains(lines, "INFO |Reset ip " + ip + " " + hostOf(i)), cases[i].reset);
    EXPECT_EQ(find(ip)->blocked, cases[i].blocked && !cases[i].reset);
    EXPECT_EQ(contains(told, ip + " \"old\""), cases[i].reset);
  }
  EXPECT_TRUE(find("10.0.1.1")->blocked);
  EXPECT_EQ(lines.size(), 5u);
  EXPECT_EQ(told.size(), 5u);
  EXPECT_NE(access(db.c_str(), F_OK), 0) << "a pass that only unblocks does not save";
}

TEST_F(ManagerTest, ReseterFailedBatchIsRetriedInHalves) {
  put(record("10.0.0.1", kNow - 4000, 1, true));
  put(record("10.0.0.2", kNow - 5000, 1, true));
  put(record("10.0.0.3", kNow - 4500, 1, true));
  put(record("10.0.0.4", kNow - 3700, 1, true));
  fw->failBatches();
  fw->failCall("unblock 10.0.0.2");  // not reported either

  resetPass();

  // Oldest block first, the order of the rules in the chain; the failed
  // batch of four in halves, each half failing down to single commands.
  EXPECT_EQ(fw->calls(),
            (Lines{"unblockMany 10.0.0.2 10.0.0.3 10.0.0.1 10.0.0.4",
                   "unblockMany 10.0.0.2 10.0.0.3", "unblock 10.0.0.2", "unblock 10.0.0.3",
                   "unblockMany 10.0.0.1 10.0.0.4", "unblock 10.0.0.1", "unblock 10.0.0.4"}));
  Lines lines = logLines();
  ASSERT_EQ(lines.size(), 4u);
  for (const char* ip : {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"}) {
    EXPECT_TRUE(contains(lines, "INFO |Reset ip " + std::string(ip) + " -"));
    EXPECT_FALSE(find(ip)->blocked);
  }
}

TEST_F(ManagerTest, ReseterAddressThatIsNoAddressNeverReachesTheBatch) {
  // Only a hand-made table holds such a blocked record; the blocker and
  // start-up never block one. It is deleted by a command of its own, one
  // argument however many words it holds. The iptables backend over the
  // fake programs: what matters is what reaches iptables-restore.
  rt.firewall = firewall::iptablesFirewall(tools);
  for (const std::string& bad : testsupport::hostileAddresses())
    put(record(bad, kNow - 4000, 1, true));
  put(record("10.0.0.1", kNow - 4000, 1, true));
  resetPass();
  for (const std::string& call : calls()) EXPECT_NE(call.rfind("restore", 0), 0u) << call;
  EXPECT_TRUE(contains(calls(), "-D ULVO -s 10.0.0.1 -j REJECT"));
  EXPECT_TRUE(contains(calls(), "-D ULVO -s 192.0.2.9 -j ACCEPT -j REJECT"));
  EXPECT_FALSE(find("10.0.0.1")->blocked);
}

// The pass is a step of the blocker loop: it runs when its pause is over,
// between reports, so a block renewed after it comes after its deletion.
TEST_F(ManagerTest, ReseterPassIsAStepOfTheBlockerLoop) {
  put(record("10.0.0.1", kNow - 4000, 1, true));
  rt.reseterPause = std::chrono::milliseconds(100);
  common::ReportQueue queue;
  std::string fatal = "not run";
  blocker();
  std::thread loop([&] { fatal = runBlocker(b, queue).error(); });
  // The first pass lifts the block ...
  EXPECT_TRUE(testsupport::waitUntil([&] { return !fw->calls().empty(); }));
  // ... and a new report renews it; the table is read only on the loop.
  queue.put({"10.0.0.1", "ssh"});
  queue.post([] {});
  EXPECT_TRUE(testsupport::waitUntil([&] { return fw->calls().size() >= 2; }));
  queue.post([this] { b.stop = true; });
  loop.join();
  EXPECT_EQ(fatal, "");
  const Lines got = fw->calls();
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(Lines(got.begin(), got.begin() + 2), (Lines{"unblockMany 10.0.0.1", "block 10.0.0.1"}));
  EXPECT_TRUE(find("10.0.0.1")->blocked);
  EXPECT_EQ(find("10.0.0.1")->counter, 2);
}

TEST_F(ManagerTest, ReseterForgetsAfterRetentionAndSavesOnce) {
  put(record("10.0.0.1", kNow - 1209601, 1, true, "one.example"));
  put(record("10.0.0.2", kNow - 1209700, 2, false, "two.example"));
  put(record("10.0.0.3", kNow - 1209600, 1, false));  // exactly fourteen days: kept
  put(record("10.0.0.4", INT64_MIN + 1, 1, false));

  resetPass();

  Lines lines = logLines();
  ASSERT_EQ(lines.size(), 5u);
  // The reset comes in the walk, the removals after it, then one save.
  EXPECT_EQ(lines[0], "INFO |Reset ip 10.0.0.1 one.example");
  EXPECT_EQ(Lines(lines.begin() + 1, lines.end() - 1).size(), 3u);
  EXPECT_TRUE(contains(lines, "INFO |Remove ip 10.0.0.1 one.example from database"));
  EXPECT_TRUE(contains(lines, "INFO |Remove ip 10.0.0.2 two.example from database"));
  EXPECT_TRUE(contains(lines, "INFO |Remove ip 10.0.0.4 - from database"));
  EXPECT_EQ(lines.back(), saveLine("Reseter", 1));
  EXPECT_EQ(fw->calls(), Lines{"unblockMany 10.0.0.1"});
  EXPECT_EQ(b.table.size(), 1u);
  EXPECT_EQ(readFile(db), recordLine("10.0.0.3", *find("10.0.0.3")) + "\n");
}

TEST_F(ManagerTest, ReseterKeepsARecordTheBlockerRenewed) {
  put(record("10.0.0.1", kNow - 2000000, 3, false));
  handle("10.0.0.1");
  resetPass();
  std::optional<IPRecord> rec = find("10.0.0.1");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->counter, 4);
  EXPECT_TRUE(rec->blocked);
  EXPECT_EQ(logLines().back(), "INFO |Block known bad IP 10.0.0.1 - counter 4");
}

TEST_F(ManagerTest, ReseterBatchesPerFamily) {
  put(record("10.0.0.1", kNow - 4000, 1, true));
  put(record("2001:db8::1", kNow - 5000, 1, true));
  put(record("10.0.0.2", kNow - 4500, 1, true));
  put(record("2001:db8:1:2::/64", kNow - 4200, 1, true));
  put(record("2001:db8::3", kNow - 100, 1, true));  // still blocked
  resetPass();
  EXPECT_EQ(fw->calls(),
            (Lines{"unblockMany 10.0.0.2 10.0.0.1", "unblockMany 2001:db8::1 2001:db8:1:2::/64"}));
  EXPECT_TRUE(contains(logLines(), "INFO |Reset ip 2001:db8:1:2::/64 -"));
  EXPECT_FALSE(find("2001:db8::1")->blocked);
  EXPECT_TRUE(find("2001:db8::3")->blocked);

  // A failing IPv6 batch is halved on its own; the IPv4 one is not touched.
  fresh();
  put(record("10.0.0.1", kNow - 4000, 1, true));
  put(record("2001:db8::1", kNow - 5000, 1, true));
  put(record("2001:db8::2", kNow - 4500, 1, true));
  fw->failCall("unblockMany 2001:db8::1 2001:db8::2");
  resetPass();
  EXPECT_EQ(fw->calls(), (Lines{"unblockMany 10.0.0.1", "unblockMany 2001:db8::1 2001:db8::2",
                                "unblock 2001:db8::1", "unblock 2001:db8::2"}));
  EXPECT_FALSE(find("2001:db8::2")->blocked);
}

// ---------------------------------------------------------------------------
// The real firewall, inside the test's private network namespace.

TEST_F(RealFirewall, ReseterBatchDeletesWhatOneResetEachDeletes) {
  ASSERT_EQ(iptables({"-N", "ULVO"}).status, 0);
  const int64_t now = time(nullptr);
  auto setUp = [&](bool oneRuleMissing) {
    ASSERT_EQ(iptables({"-F", "ULVO"}).status, 0);
    b.table.clear();
    for (int i = 0; i < 50; ++i) {
      const std::string ip = "10.4.0." + std::to_string(i);
      put(record(ip, i % 2 ? now - 4000 : now - 100, 1, true));
      if (!(oneRuleMissing && i == 7)) {
        ASSERT_EQ(iptables({"-A", "ULVO", "-s", ip, "-j", "REJECT"}).status, 0);
      }
    }
    // A second rule of the same form: a delete removes only one.
    ASSERT_EQ(iptables({"-A", "ULVO", "-s", "10.4.0.9", "-j", "REJECT"}).status, 0);
  };

  Runtime batch, single;
  batch.firewall = firewall::iptablesFirewall();  // the real chains
  firewall::Tools noBatch;
  noBatch.iptables.iptablesRestore = dir.file("missing");
  single.firewall = firewall::iptablesFirewall(noBatch);
  batch.now = single.now = [now] { return now; };
  for (bool oneRuleMissing : {false, true}) {
    SCOPED_TRACE(oneRuleMissing ? "one rule missing" : "all rules there");
    setUp(oneRuleMissing);
    EXPECT_EQ(reseterPass(blocker(batch)).error(), "");
    const Lines batchRules = chainRules();
    Lines batchLog = takeLog();
    setUp(oneRuleMissing);
    EXPECT_EQ(reseterPass(blocker(single)).error(), "");
    EXPECT_EQ(batchRules, chainRules());
    EXPECT_EQ(batchRules.size(), 1u + 25u + 1u);
    EXPECT_EQ(batchLog.size(), 25u);
    // The lines come in the table's order, which its history decides.
    Lines singleLog = takeLog();
    std::sort(batchLog.begin(), batchLog.end());
    std::sort(singleLog.begin(), singleLog.end());
    EXPECT_EQ(batchLog, singleLog);
  }
}

// Block, a second report, unblock and re-block with the real ip6tables:
// exactly one rule per record at every step.
TEST_F(RealFirewall, IPv6BlockAndResetWithIp6tables) {
  ASSERT_EQ(ip6tables({"-N", "ULVO"}).status, 0);
  Runtime real = rt;
  real.firewall = firewall::iptablesFirewall();
  blocker(real);
  const std::string reject = " -j REJECT --reject-with icmp6-port-unreachable";
  EXPECT_EQ(manager::handleReport(b, {"2001:DB8::7", "\"ssh\""}).error(), "");
  b.ipv6Prefix = 64;
  EXPECT_EQ(manager::handleReport(b, {"2001:db8:1:2::a", "\"ssh\""}).error(), "");
  EXPECT_EQ(manager::handleReport(b, {"2001:db8:1:2::b", "\"ssh\""}).error(),
            "");  // already blocked
  EXPECT_EQ(chainRules6(), (Lines{"-N ULVO", "-A ULVO -s 2001:db8::7/128" + reject,
                                  "-A ULVO -s 2001:db8:1:2::/64" + reject}));
  EXPECT_EQ(chainRules(), Lines{}) << "no IPv4 chain was touched";

  clock += 3601;
  EXPECT_EQ(reseterPass(b).error(), "");
  EXPECT_EQ(chainRules6(), Lines{"-N ULVO"});
  EXPECT_FALSE(find("2001:db8::7")->blocked);

  // Blocked again after the reset: one rule again, counter 2.
  EXPECT_EQ(manager::handleReport(b, {"2001:db8:1:2::c", "\"ssh\""}).error(), "");
  EXPECT_EQ(chainRules6(), (Lines{"-N ULVO", "-A ULVO -s 2001:db8:1:2::/64" + reject}));
  EXPECT_EQ(find("2001:db8:1:2::/64")->counter, 2);
}

TEST_F(RealFirewall, IPv6ReseterBatchDeletesWhatOneResetEachDeletes) {
  ASSERT_EQ(ip6tables({"-N", "ULVO"}).status, 0);
  const int64_t now = time(nullptr);
  Runtime batch, single;
  batch.firewall = firewall::iptablesFirewall();  // the real chains
  firewall::Tools noBatch;
  noBatch.ip6tables.iptablesRestore = dir.file("missing");
  single.firewall = firewall::iptablesFirewall(noBatch);
  batch.now = single.now = [now] { return now; };
  for (Runtime* r : {&batch, &single}) {
    b.table.clear();
    for (int i = 0; i < 20; ++i) {
      const std::string ip = "2001:db8:4::" + std::to_string(i + 1);
      put(record(ip, i % 2 ? now - 4000 : now - 100, 1, true));
      ASSERT_EQ(ip6tables({"-A", "ULVO", "-s", ip, "-j", "REJECT"}).status, 0);
    }
    put(record("10.4.0.1", now - 4000, 1, true));  // no IPv4 rule: fails alone
    EXPECT_EQ(reseterPass(blocker(*r)).error(), "");
    Lines kept = {"-N ULVO"};
    for (int n = 1; n <= 20; n += 2)
      kept.push_back("-A ULVO -s 2001:db8:4::" + std::to_string(n) +
                     "/128 -j REJECT --reject-with icmp6-port-unreachable");
    EXPECT_EQ(chainRules6(), kept);
    ASSERT_EQ(ip6tables({"-F", "ULVO"}).status, 0);
  }
}
