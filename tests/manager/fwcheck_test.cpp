// The firewall check against the real iptables, ip6tables and nft of the
// test's network namespace: what another tool flushes comes back with
// every blocked offender, a block right after such a flush succeeds, and
// trusted networks pass before any block, in both modes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "common/address.h"
#include "firewall/setup.h"
#include "manager/fixture.h"

using namespace manager;
using namespace managertest;
using testsupport::run;

namespace {

std::string sh(const std::string& script) {
  testsupport::RunResult r = run("/bin/sh", {"-c", script});
  EXPECT_EQ(r.status, 0) << script << "\n" << r.err;
  return r.out;
}

void clean() {
  sh("nft flush ruleset; for t in iptables ip6tables; do "
     "while $t -D INPUT -j ULVO 2>/dev/null; do :; done; "
     "$t -F ULVO 2>/dev/null; $t -X ULVO 2>/dev/null; done; true");
}

// Docker's chain DOCKER-USER as Docker makes it at its start, hooked into
// FORWARD, and its removal at Docker's stop.
const std::string kDockerStop =
    "iptables -D FORWARD -j DOCKER-USER 2>/dev/null; iptables -F DOCKER-USER 2>/dev/null; "
    "iptables -X DOCKER-USER 2>/dev/null; ";
const std::string kDockerStart =
    "iptables -N DOCKER-USER; iptables -A DOCKER-USER -j RETURN; "
    "iptables -A FORWARD -j DOCKER-USER; ";

const std::vector<std::string> kTrusted{"10.9.0.0/16", "2001:db8:9:9:8000::/65"};

class FirewallCheck : public ManagerTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    if (!privateNetworkNamespace()) GTEST_SKIP() << "run through tests/netns-run";
    ManagerTest::SetUp();
    clean();  // nft flush ruleset takes iptables-nft's chains too
    if (docker) sh(kDockerStart);
    firewall::Mode mode{nft(), docker, {}};
    for (const std::string& t : kTrusted) mode.trusted.push_back(*common::parseNetwork(t));
    common::Result<firewall::Up> up = firewall::setUp(mode, logger);
    ASSERT_TRUE(up.ok()) << up.error();
    rt.firewall = up->firewall;
    rt.firewallCheckPause = std::chrono::milliseconds(50);
    rt.reseterPause = std::chrono::hours(1);
    blocker();
    b.ipv6Prefix = 64;
    b.trust.networks = mode.trusted;
  }
  void TearDown() override {
    if (!privateNetworkNamespace()) return;
    clean();
    ManagerTest::TearDown();
  }
  static bool nft() { return GetParam(); }
  bool docker = false;  // Docker support, set before SetUp

  // Whether the firewall refuses source now (an address, or an IPv6 /64).
  static bool refused(const std::string& source) {
    if (nft()) {
      std::string set = common::isIPv6(source) ? "ulvo6" : "ulvo4";
      std::string element = source;
      if (size_t slash = source.find('/'); slash != std::string::npos) {
        set += "_" + source.substr(slash + 1);
        element = source.substr(0, slash);
      }
      return run("/usr/sbin/nft", {"get", "element", "inet", "ulvo", set, "{", element, "}"})
                 .status == 0;
    }
    const std::string program = common::isIPv6(source) ? "/sbin/ip6tables" : "/sbin/iptables";
    return run(program, {"-C", "ULVO", "-s", source, "-j", "REJECT"}).status == 0 &&
           run(program, {"-C", "INPUT", "-j", "ULVO"}).status == 0;
  }

  // The blocker loop on a thread until cond holds (or five seconds pass).
  bool blockerUntil(const std::function<bool()>& cond) {
    common::ReportQueue queue;
    std::string fatal = "still running";
    std::thread loop([&] { fatal = runBlocker(b, queue).error(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    bool held = false;
    while (!(held = cond()) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    queue.post([this] { b.stop = true; });
    loop.join();
    EXPECT_EQ(fatal, "");
    return held;
  }

  const Lines offenders{"192.0.2.1", "192.0.2.2", "2001:db8:1:1::/64", "2001:db8:2::7"};
  void blockOffenders() {
    for (const std::string& ip : offenders) put(record(ip, kNow - 60, 1, true));
    reblockPass(b, kNow);
    for (const std::string& ip : offenders) ASSERT_TRUE(refused(ip)) << ip;
  }
};

// What another tool may do to the daemon's objects, and what the Warn
// names; each check pass before it finds nothing to repair.
TEST_P(FirewallCheck, FlushedObjectsComeBackWithEveryOffenderWithinOneInterval) {
  struct Case {
    std::string script, found;
  };
  const std::vector<Case> cases =
      nft()
          ? std::vector<Case>{{"nft flush ruleset", "table inet ulvo is missing"},
                              {"nft flush set inet ulvo ulvo4", "set ulvo4 lost its elements"},
                              {"nft delete element inet ulvo ulvo4 '{ 192.0.2.2 }'",
                               "set ulvo4 holds 1 of 2 blocks"},
                              {"nft delete element inet ulvo ulvo6 '{ 2001:db8:2::7 }'",
                               "set ulvo6 lost its elements"},
                              {"nft delete element inet ulvo ulvo6_64 '{ 2001:db8:1:1:: }'",
                               "set ulvo6_64 lost its elements"},
                              {"nft flush chain inet ulvo input", "the chains hold 0 of 5 rules"},
                              {"nft flush chain inet ulvo input; nft delete chain inet ulvo input",
                               "chain input is missing"}}
          : std::vector<Case>{
                {"iptables -F INPUT", "chain ULVO has no jump from INPUT"},
                {"iptables -F ULVO",
                 "chain ULVO holds 0 of 1 trusted network rules; chain ULVO "
                 "holds 0 of 2 blocks"},
                {"iptables -D INPUT -j ULVO; iptables -F ULVO; iptables -X ULVO",
                 "chain ULVO is missing"},
                {"ip6tables -F INPUT", "ip6tables chain ULVO has no jump from INPUT"},
            };
  blockOffenders();
  Lines told;  // what the notifier would hear, once per repair
  b.rt.onRepair = [&told](const std::string& found) { told.push_back(found); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    EXPECT_EQ(repairFirewall(b).found, "") << "nothing to repair before";
    takeLog();
    told.clear();
    sh(c.script);
    EXPECT_TRUE(blockerUntil([&] {
      for (const std::string& ip : offenders)
        if (!refused(ip)) return false;
      return !logLines().empty();  // the repair's Warn, not only sets left untouched
    }));
    const Lines log = takeLog();
    ASSERT_EQ(log.size(), 1u) << "one Warn per repair";
    EXPECT_EQ(log[0].rfind("WARN |Firewall check: " + c.found, 0), 0u) << log[0];
    EXPECT_NE(log[0].find(" - rebuilt, 4 offenders blocked again"), std::string::npos) << log[0];
    EXPECT_EQ(told, Lines{c.found});
  }
  EXPECT_EQ(repairFirewall(b).found, "");
}

// The block right after a flush would fail; it repairs first, and the
// offenders blocked before are refused again as well.
TEST_P(FirewallCheck, BlockAfterAFlushRepairsInsteadOfAFatal) {
  blockOffenders();
  sh(nft() ? "nft flush ruleset" : "iptables -D INPUT -j ULVO; iptables -F ULVO; iptables -X ULVO");
  takeLog();
  EXPECT_EQ(handle("198.51.100.7", "ssh", b.trust), "");
  EXPECT_TRUE(refused("198.51.100.7"));
  for (const std::string& ip : offenders) EXPECT_TRUE(refused(ip)) << ip;
  const Lines log = logLines();
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const std::string& l) {
                            return l.rfind("WARN |Firewall check: ", 0) == 0 &&
                                   l.find("4 offenders blocked again") != std::string::npos;
                          }),
            1);
  EXPECT_EQ(repairFirewall(b).found, "");
}

// Trusted networks pass before any block: the RETURN rules head chain
// ULVO, the allow rules head the nft chain; an IPv6 network block that
// would hold a trusted address blocks the single address instead.
TEST_P(FirewallCheck, TrustedNetworksPassFirstAndNarrowANetworkBlock) {
  struct Report {
    std::string ip, blocked, warn;
  };
  const std::vector<Report> reports{
      {"2001:db8:9:9::1", "2001:db8:9:9::1",
       "WARN |Blocker block single ip 2001:db8:9:9::1 instead of 2001:db8:9:9::/64 - the network "
       "holds trusted 2001:db8:9:9:8000::/65"},
      {"2001:db8:7:7::9", "2001:db8:7:7::9",
       "WARN |Blocker block single ip 2001:db8:7:7::9 instead of 2001:db8:7:7::/64 - the network "
       "holds trusted 2001:db8:7:7::5"},
      {"2001:db8:6:6::9", "2001:db8:6:6::/64", ""},
  };
  TrustPatterns patterns = trust("", "^2001:db8:7:7::5$|^10\\.1\\.1\\.1$");
  patterns.networks = b.trust.networks;
  for (const Report& r : reports) {
    SCOPED_TRACE(r.ip);
    takeLog();
    EXPECT_EQ(handle(r.ip, "ssh", patterns), "");
    EXPECT_TRUE(find(r.blocked).has_value()) << "recorded as blocked";
    EXPECT_TRUE(refused(r.blocked));
    const Lines log = logLines();
    EXPECT_EQ(contains(log, r.warn), !r.warn.empty());
  }
  if (nft()) {
    const Lines input = testsupport::splitLines(sh("nft -t list chain inet ulvo input"));
    std::vector<std::string> saddr;
    for (const std::string& l : input)
      if (l.find(" saddr ") != std::string::npos)
        saddr.push_back(l.substr(l.find_first_not_of('\t')));
    ASSERT_GE(saddr.size(), 4u);
    EXPECT_EQ(saddr[0], "ip saddr @ulvo4_allow accept");
    EXPECT_EQ(saddr[1], "ip6 saddr @ulvo6_allow accept");
    EXPECT_EQ(sh("nft get element inet ulvo ulvo4_allow '{ 10.9.3.4 }'").empty(), false);
    EXPECT_EQ(sh("nft get element inet ulvo ulvo6_allow '{ 2001:db8:9:9:8000::1 }'").empty(),
              false);
  } else {
    EXPECT_EQ(chainRules()[1], "-A ULVO -s 10.9.0.0/16 -j RETURN");
    const Lines rules6 = chainRules6();
    ASSERT_GE(rules6.size(), 4u);
    EXPECT_EQ(rules6[1], "-A ULVO -s 2001:db8:9:9:8000::/65 -j RETURN");
    EXPECT_NE(rules6[2].find("-j REJECT"), std::string::npos);
  }
  // The reseter's deletes leave the trusted rules alone.
  clock += 3601;
  resetPass();
  EXPECT_FALSE(refused("2001:db8:6:6::/64"));
  EXPECT_EQ(repairFirewall(b).found, "");
  if (!nft()) {
    EXPECT_EQ(chainRules6().size(), 2u);
  }
}

// With Docker support and Docker's chain; gone after each test.
class DockerRestart : public FirewallCheck {
 protected:
  void SetUp() override {
    docker = true;
    FirewallCheck::SetUp();
  }
  void TearDown() override {
    if (privateNetworkNamespace()) sh(kDockerStop + "true");
    FirewallCheck::TearDown();
  }
  static size_t jumps(const std::string& parent) {
    const Lines rules = testsupport::splitLines(sh("iptables -S " + parent));
    return std::count(rules.begin(), rules.end(), "-A " + parent + " -j ULVO");
  }
};

// A Docker restart deletes DOCKER-USER and makes it anew: the hook watch
// puts its jump back alone, and so a jump from INPUT another tool
// removed. Neither flushes the chain (a rule added to it by hand stays) or
// blocks again; a chain that is gone is rebuilt with both jumps.
TEST_P(DockerRestart, ALostJumpComesBackAloneWithoutARebuild) {
  struct Case {
    std::string script;
    Lines log;
    bool rebuilt;
  };
  const std::vector<Case> cases{
      {kDockerStop + kDockerStart,
       {"WARN |HookWatcher jump DOCKER-USER -> ULVO was lost - recreated"},
       false},
      {"iptables -D INPUT -j ULVO",
       {"WARN |HookWatcher jump INPUT -> ULVO was lost - recreated"},
       false},
      {"iptables -D INPUT -j ULVO; iptables -D DOCKER-USER -j ULVO; iptables -F ULVO; "
       "iptables -X ULVO",
       {"WARN |Firewall check: chain ULVO is missing - rebuilt, 4 offenders blocked again"},
       true},
  };
  EXPECT_TRUE(
      contains(logLines(),
               "INFO |HookWatcher hooked chain ULVO into DOCKER-USER - docker traffic is filtered"))
      << "the start-up's pass";
  blockOffenders();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    sh("iptables -A ULVO -s 203.0.113.99 -j DROP");  // what only a flush removes
    takeLog();
    const int64_t repairs = b.counters.firewallRepairs;
    sh(c.script);
    EXPECT_TRUE(blockerUntil(
        [&] { return jumps("DOCKER-USER") == 1 && jumps("INPUT") == 1 && !logLines().empty(); }));
    Lines log = takeLog();
    log.erase(std::remove_if(log.begin(), log.end(),
                             [](const std::string& l) { return l.rfind("DEBUG|", 0) == 0; }),
              log.end());
    EXPECT_EQ(log, c.log);
    EXPECT_EQ(b.counters.firewallRepairs - repairs, c.rebuilt ? 1 : 0);
    const Lines rules = chainRules();
    EXPECT_EQ(contains(rules, "-A ULVO -s 203.0.113.99/32 -j DROP"), !c.rebuilt);
    for (const std::string& ip : offenders) EXPECT_TRUE(refused(ip)) << ip;
    EXPECT_EQ(jumps("DOCKER-USER"), 1u);
    EXPECT_EQ(jumps("INPUT"), 1u);
    sh("iptables -D ULVO -s 203.0.113.99 -j DROP 2>/dev/null; true");
  }
  EXPECT_EQ(repairFirewall(b).found, "");
}

INSTANTIATE_TEST_SUITE_P(Iptables, DockerRestart, ::testing::Values(false),
                         [](const auto&) { return "iptables"; });

INSTANTIATE_TEST_SUITE_P(Modes, FirewallCheck, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "nftables" : "iptables"; });

}  // namespace
