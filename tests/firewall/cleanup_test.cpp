// Runs the real nft, iptables and ip6tables; every test program runs in a
// private network namespace, so only that namespace's firewall changes.
#include "firewall/cleanup.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "ctl/flush.h"
#include "firewall/nftables.h"
#include "firewall/setup.h"
#include "support/support.h"

using firewall::Removal;
using testsupport::run;
using testsupport::splitLines;

namespace {

std::string sh(const std::string& script) {
  testsupport::RunResult r = run("/bin/sh", {"-c", script});
  EXPECT_EQ(r.status, 0) << script << "\n" << r.err;
  return r.out;
}

std::vector<std::string> rules(const std::string& program, const std::string& chain) {
  return splitLines(run(program, {"-S", chain}).out);
}

TEST(RemoveNftablesTable, DeletesOnlyTheDaemonsTableAndSaysWhetherItWasThere) {
  sh("nft flush ruleset");
  Removal none = firewall::removeNftablesTable();
  EXPECT_EQ(none.what, "table inet ulvo");
  EXPECT_FALSE(none.existed);
  EXPECT_TRUE(none.result.ok()) << none.result.error();

  // Same name in another family, and another inet table: both stay.
  sh("nft add table ip ulvo && nft add table inet ulvo2 && nft add table inet other");
  common::Result<std::unique_ptr<firewall::Nftables>> fw = firewall::openNftables();
  ASSERT_TRUE(fw.ok()) << fw.error();
  ASSERT_TRUE(fw.value()->setUp(true).ok());
  ASSERT_TRUE(fw.value()->blockMany({"192.0.2.1", "2001:db8:1:2::/64"}).ok());

  Removal removed = firewall::removeNftablesTable();
  EXPECT_TRUE(removed.existed);
  EXPECT_TRUE(removed.result.ok()) << removed.result.error();
  EXPECT_EQ(sh("nft list tables"), "table ip ulvo\ntable inet ulvo2\ntable inet other\n");
  EXPECT_FALSE(firewall::removeNftablesTable().existed);
  sh("nft flush ruleset");
}

// Resident memory of this process, in KiB.
long residentKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// Another tool's large iptables-nft chain must not be loaded into the
// daemon: only the one table is touched, and the memory goes back.
TEST(RemoveNftablesTable, LeavesALargeForeignRulesetUnread) {
  sh("nft flush ruleset");
  sh("{ echo '*filter'; echo ':BIG - [0:0]'; for i in $(seq 0 19999); do "
     "echo \"-A BIG -s 10.0.$((i / 256)).$((i % 256)) -j REJECT\"; done; echo COMMIT; } | "
     "iptables-restore -n");
  ASSERT_EQ(sh("iptables -S BIG | wc -l"), "20001\n");
  sh("nft add table inet ulvo");

  const long before = residentKiB();
  Removal removed = firewall::removeNftablesTable();
  EXPECT_TRUE(removed.existed);
  EXPECT_TRUE(removed.result.ok()) << removed.result.error();
  // Reading the whole ruleset costs about 40 MB here.
  EXPECT_LT(residentKiB() - before, 8 * 1024);
  sh("nft flush ruleset");
}

class RemoveIptablesChain : public ::testing::Test {
 protected:
  void SetUp() override { sh("nft flush ruleset"); }
  void TearDown() override { sh("nft flush ruleset"); }
};

TEST_F(RemoveIptablesChain, RemovesChainAndEveryJumpForBothFamilies) {
  // What a run in iptables mode leaves: the chain with rules, jumps from
  // INPUT (one twice, from a hook watcher and a restart) and DOCKER-USER,
  // and rules of others that must stay.
  sh("iptables -N ULVO && iptables -A ULVO -s 192.0.2.1 -j REJECT && iptables -I INPUT -j ULVO && "
     "iptables -A INPUT -s 192.0.2.9 -j ACCEPT && iptables -A INPUT -j ULVO && "
     "iptables -N DOCKER-USER && iptables -A DOCKER-USER -j ULVO && iptables -A DOCKER-USER -j "
     "RETURN && "
     "ip6tables -N ULVO && ip6tables -A ULVO -s 2001:db8::1 -j REJECT && ip6tables -A INPUT -j "
     "ULVO");

  std::vector<Removal> removed = firewall::removeIptablesChain();
  ASSERT_EQ(removed.size(), 2u);
  EXPECT_EQ(removed[0].what, "/sbin/iptables chain ULVO");
  EXPECT_EQ(removed[1].what, "/sbin/ip6tables chain ULVO");
  for (const Removal& r : removed) {
    EXPECT_TRUE(r.existed) << r.what;
    EXPECT_TRUE(r.result.ok()) << r.what << ": " << r.result.error();
  }
  EXPECT_NE(run("/sbin/iptables", {"-S", "ULVO"}).status, 0);
  EXPECT_NE(run("/sbin/ip6tables", {"-S", "ULVO"}).status, 0);
  EXPECT_EQ(rules("/sbin/iptables", "INPUT"),
            (std::vector<std::string>{"-P INPUT ACCEPT", "-A INPUT -s 192.0.2.9/32 -j ACCEPT"}));
  EXPECT_EQ(rules("/sbin/iptables", "DOCKER-USER"),
            (std::vector<std::string>{"-N DOCKER-USER", "-A DOCKER-USER -j RETURN"}));
  EXPECT_EQ(rules("/sbin/ip6tables", "INPUT"), std::vector<std::string>{"-P INPUT ACCEPT"});

  // Nothing left: nothing found, nothing fails.
  for (const Removal& r : firewall::removeIptablesChain()) {
    EXPECT_FALSE(r.existed) << r.what;
    EXPECT_TRUE(r.result.ok()) << r.what;
  }
}

TEST_F(RemoveIptablesChain, ExactCommandsAndTheFailingStep) {
  std::vector<std::string> calls;
  int jumps = 2;
  using firewall::Result;
  auto fake = [&](const std::string& program, const std::vector<std::string>& args) {
    std::string line = program;
    for (const std::string& a : args) line += " " + a;
    calls.push_back(line);
    if (args[0] == "-D")
      return args[1] == "INPUT" && jumps-- > 0 ? Result::success()
                                               : Result::failure("exit status 1");
    if (args[0] == "-X") return Result::failure("exit status 4");
    return Result::success();
  };
  std::vector<Removal> removed =
      firewall::removeIptablesChain(fake, {"/bin/true", "/nonexistent/ip6tables"});
  ASSERT_EQ(removed.size(), 1u) << "a program that is not there is skipped";
  EXPECT_TRUE(removed[0].existed);
  EXPECT_FALSE(removed[0].result.ok());
  EXPECT_EQ(removed[0].result.error(), "-X ULVO: exit status 4");
  EXPECT_EQ(calls,
            (std::vector<std::string>{"/bin/true -S ULVO", "/bin/true -D INPUT -j ULVO",
                                      "/bin/true -D INPUT -j ULVO", "/bin/true -D INPUT -j ULVO",
                                      "/bin/true -D DOCKER-USER -j ULVO", "/bin/true -F ULVO",
                                      "/bin/true -X ULVO"}));

  // A runner whose deletes never fail still stops.
  calls.clear();
  auto always = [&](const std::string&, const std::vector<std::string>& args) {
    calls.push_back(args[0]);
    return Result::success();
  };
  removed = firewall::removeIptablesChain(always, {"/bin/true"});
  EXPECT_TRUE(removed[0].result.ok());
  EXPECT_EQ(calls.size(), 1u + 2 * 100 + 2);
}

// ulvoctl flush-firewall, without a daemon, takes away what both modes of
// the daemon's own backends made, in both families, and nothing of others;
// a second run finds nothing and still succeeds.
TEST_F(RemoveIptablesChain, FlushFirewallRemovesWhatEitherModeMade) {
  testsupport::TempDir dir;
  logging::Logger logger;
  logging::openLog(logger, dir.file("log"), 5);
  firewall::Mode iptablesMode;
  iptablesMode.trusted = {*common::parseNetwork("10.9.0.0/16")};
  common::Result<firewall::Up> up = firewall::setUp(iptablesMode, logger);
  ASSERT_TRUE(up.ok()) << up.error();
  ASSERT_TRUE(up->firewall->blockMany({"192.0.2.1", "192.0.2.2"}).ok());
  ASSERT_TRUE(up->firewall->block("2001:db8::1").ok());
  // The hook watcher's jump, and rules of others beside them.
  sh("iptables -N DOCKER-USER && iptables -I DOCKER-USER -j ULVO && "
     "iptables -A DOCKER-USER -j RETURN && iptables -A INPUT -s 192.0.2.9 -j ACCEPT && "
     "ip6tables -A INPUT -s 2001:db8::9 -j ACCEPT && nft add table inet other");
  // The table nftables mode makes (a start in that mode would have removed
  // the chains above).
  common::Result<std::unique_ptr<firewall::Nftables>> nft = firewall::openNftables();
  ASSERT_TRUE(nft.ok()) << nft.error();
  ASSERT_TRUE(nft.value()->setUp(true).ok());
  ASSERT_TRUE(nft.value()->blockMany({"192.0.2.3", "2001:db8:1:2::/64"}).ok());
  nft = common::fail("closed");  // its context goes before the removal

  testsupport::RunResult r = run(testsupport::ulvoctlBinary(), {"flush-firewall"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "removed /sbin/iptables chain ULVO\nremoved /sbin/ip6tables chain ULVO\n"
            "removed table inet ulvo\n");
  for (const char* program : {"/sbin/iptables", "/sbin/ip6tables"})
    EXPECT_NE(run(program, {"-S", "ULVO"}).status, 0) << program;
  EXPECT_EQ(rules("/sbin/iptables", "INPUT"),
            (std::vector<std::string>{"-P INPUT ACCEPT", "-A INPUT -s 192.0.2.9/32 -j ACCEPT"}));
  EXPECT_EQ(rules("/sbin/ip6tables", "INPUT"),
            (std::vector<std::string>{"-P INPUT ACCEPT", "-A INPUT -s 2001:db8::9/128 -j ACCEPT"}));
  EXPECT_EQ(rules("/sbin/iptables", "DOCKER-USER"),
            (std::vector<std::string>{"-N DOCKER-USER", "-A DOCKER-USER -j RETURN"}));
  EXPECT_EQ(sh("nft list tables | grep inet"), "table inet other\n");

  r = run(testsupport::ulvoctlBinary(), {"--json", "flush-firewall"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "[\n{\"object\":\"/sbin/iptables chain ULVO\",\"existed\":false},\n"
            "{\"object\":\"/sbin/ip6tables chain ULVO\",\"existed\":false},\n"
            "{\"object\":\"table inet ulvo\",\"existed\":false}\n]\n");
  close(logger.fd);
}

// A removal that fails is named with why, and the command fails.
TEST(FlushFirewall, AFailedRemovalIsNamedWithWhy) {
  ctl::FlushReport report;
  report.removals.push_back(
      {"/sbin/iptables chain ULVO", true, firewall::Result::failure("-X ULVO: exit status 4")});
  report.removals.push_back({"table inet ulvo", false, firewall::Result::success()});
  EXPECT_EQ(ctl::renderFlush(report, false),
            "failed /sbin/iptables chain ULVO: -X ULVO: exit status 4\nno table inet ulvo\n");
  using firewall::Result;
  auto failing = [](const std::string&, const std::vector<std::string>& args) {
    return args[0] == "-F" ? Result::failure("exit status 1") : Result::success();
  };
  sh("nft flush ruleset");
  ctl::FlushReport flushed = ctl::flushFirewall(failing, {"/bin/true"});
  EXPECT_FALSE(flushed.ok);
  ASSERT_EQ(flushed.removals.size(), 2u);
  EXPECT_EQ(flushed.removals[0].result.error(), "-F ULVO: exit status 1");
  EXPECT_TRUE(flushed.removals[1].result.ok());
}

}  // namespace
