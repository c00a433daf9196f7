// The manager in nftables mode against the real nftables (and, for the
// clean-up of the other mode, the real iptables) of the test's private
// network namespace: start-up, blocks, the reseter and the switch between
// the modes. The fixture's fake iptables programs stay in its firewall
// tools, so any chain set-up or hook watcher in nftables mode would show as
// a call.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "firewall/nftables.h"
#include "manager/fixture.h"

using namespace manager;
using namespace managertest;
using testsupport::run;
using testsupport::splitLines;
using testsupport::writeFile;

namespace {

std::string sh(const std::string& script) {
  testsupport::RunResult r = run("/bin/sh", {"-c", script});
  EXPECT_EQ(r.status, 0) << script << "\n" << r.err;
  return r.out;
}

// The elements of set ulvo4, as nft lists them.
std::set<std::string> members() { return testsupport::nftSetElements("ulvo4"); }

// Every address the blocker hands to the firewall, passed on to the real one.
class Recording : public firewall::Firewall {
 public:
  explicit Recording(std::shared_ptr<firewall::Firewall> inner) : inner_(std::move(inner)) {}
  firewall::Result block(const std::string& ip) override { return note({ip}), inner_->block(ip); }
  firewall::Result unblock(const std::string& ip) override {
    return note({ip}), inner_->unblock(ip);
  }
  firewall::Result blockMany(const std::vector<std::string>& ips) override {
    return note(ips), inner_->blockMany(ips);
  }
  firewall::Result unblockMany(const std::vector<std::string>& ips) override {
    return note(ips), inner_->unblockMany(ips);
  }
  std::vector<std::vector<std::string>> calls;

 private:
  void note(const std::vector<std::string>& ips) { calls.push_back(ips); }
  std::shared_ptr<firewall::Firewall> inner_;
};

// Takes CAP_NET_ADMIN from this process and from every program it runs.
bool dropNetAdmin() {
  if (prctl(PR_CAPBSET_DROP, CAP_NET_ADMIN, 0, 0, 0) != 0) return false;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  for (__u32* set : {&data[0].effective, &data[0].permitted, &data[0].inheritable})
    *set &= ~(1u << CAP_NET_ADMIN);
  return syscall(SYS_capset, &header, data) == 0;
}

std::string line(const std::string& ip, int64_t lastts, int counter) {
  return ip + ";2024-05-01T13:45:10Z;2024-05-01T13:45:10Z;" + std::to_string(lastts) + ";" +
         std::to_string(counter) + ";true;\"ssh\";-\n";
}

class NftablesMode : public ManagerTest {
 protected:
  void SetUp() override {
    if (!privateNetworkNamespace()) GTEST_SKIP() << "run through tests/netns-run";
    ManagerTest::SetUp();
    clean();
    config.Common.DataFile = db;
    config.Settings.FirewallMode = conf::kNftables;
  }
  void TearDown() override {
    if (!privateNetworkNamespace()) return;
    clean();
    ManagerTest::TearDown();
  }
  static void clean() {
    sh("nft flush ruleset; for t in iptables ip6tables; do "
       "while $t -D INPUT -j ULVO 2>/dev/null; do :; done; "
       "while $t -D DOCKER-USER -j ULVO 2>/dev/null; do :; done; "
       "$t -F ULVO 2>/dev/null; $t -X ULVO 2>/dev/null; $t -X DOCKER-USER 2>/dev/null; done; true");
  }

  // start, then a moment, long enough for a hook watcher's first pass
  // should one be started, then the blocker's stop.
  void startAndStop(const Runtime& r) {
    common::Result<std::unique_ptr<BlockerThread>> started = start(queue, config, logger, r);
    ASSERT_TRUE(started.ok()) << started.error();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }

  std::shared_ptr<firewall::Nftables> openTable(bool forward) {
    common::Result<std::unique_ptr<firewall::Nftables>> opened = firewall::openNftables();
    EXPECT_TRUE(opened.ok()) << opened.error();
    if (!opened.ok()) return nullptr;
    std::shared_ptr<firewall::Nftables> nft = std::move(opened).value();
    EXPECT_TRUE(nft->setUp(forward).ok());
    return nft;
  }

  conf::Config config;
  common::ReportQueue queue;
};

}  // namespace

// A run in iptables mode with Docker support left the chains and jumps of
// both families, and an earlier run in nftables mode a table with
// addresses that are no longer blocked; the start keeps exactly the stored
// offenders within their block time, and so does the restart.
TEST_F(NftablesMode, StartRemovesTheChainsAndRefillsAFreshTable) {
  sh("iptables -N ULVO && iptables -A ULVO -s 198.51.100.9 -j REJECT && iptables -I INPUT -j ULVO"
     " && iptables -N DOCKER-USER && iptables -A DOCKER-USER -j ULVO"
     " && ip6tables -N ULVO && ip6tables -A INPUT -j ULVO");
  ASSERT_TRUE(openTable(false)->blockMany({"198.51.100.1", "198.51.100.50"}).ok());
  const int64_t now = time(nullptr);
  writeFile(db, line("198.51.100.1", now - 5000, 1) +      // block over
                    line("198.51.100.2", now - 100, 1) +   // still blocked
                    line("198.51.100.3", now - 4000, 2) +  // still blocked
                    line("0.0.0.0/0", now - 10, 1) +       // not an address
                    line("192.0.2.9 }, 0.0.0.0/0 {", now - 10, 1));
  rt.now = [now] { return now; };

  for (int runNo = 0; runNo < 2; ++runNo) {
    SCOPED_TRACE("run " + std::to_string(runNo));
    startAndStop(rt);
    EXPECT_EQ(members(), (std::set<std::string>{"198.51.100.2", "198.51.100.3"}));
    Lines lines = takeLog();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "INFO |Load database with 5 records");
    const Lines removals = {
        "INFO |Firewall mode nftables - removed stale /sbin/iptables chain ULVO and its jumps",
        "INFO |Firewall mode nftables - removed stale /sbin/ip6tables chain ULVO and its jumps"};
    EXPECT_EQ(Lines(lines.begin() + 1, lines.begin() + 1 + (runNo == 0 ? 2 : 0)),
              runNo == 0 ? removals : Lines{});
    EXPECT_TRUE(contains(lines, "INFO |Firewall mode nftables - table inet ulvo, input hook only"));
    EXPECT_TRUE(contains(lines, "INFO |Initial block ip 198.51.100.2"));
    EXPECT_TRUE(contains(lines, "WARN |Initial skip invalid ip \"0.0.0.0/0\""));
    EXPECT_FALSE(
        contains(lines, "INFO |Docker support disabled - chain ULVO hooked only into INPUT"));
  }

  for (const char* program : {"/sbin/iptables", "/sbin/ip6tables"}) {
    SCOPED_TRACE(program);
    EXPECT_NE(run(program, {"-S", "ULVO"}).status, 0);
    EXPECT_EQ(splitLines(run(program, {"-S", "INPUT"}).out), Lines{"-P INPUT ACCEPT"});
  }
  EXPECT_EQ(splitLines(run("/sbin/iptables", {"-S", "DOCKER-USER"}).out), Lines{"-N DOCKER-USER"});
  EXPECT_TRUE(calls().empty()) << "no chain set-up in nftables mode: " << calls()[0];
  EXPECT_EQ(sh("nft list chains inet | grep -c hook"), "1\n") << "no forward chain";
}

TEST_F(NftablesMode, DockerSupportHooksForwardAndStartsNoWatcher) {
  config.Settings.SupportDocker = true;
  startAndStop(rt);
  Lines lines = logLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1],
            "INFO |Firewall mode nftables - table inet ulvo, docker traffic filtered in the "
            "forward hook");
  EXPECT_NE(sh("nft list chain inet ulvo forward").find("hook forward"), std::string::npos);
  EXPECT_TRUE(calls().empty()) << "a hook watcher ran: " << calls()[0];
}

TEST_F(NftablesMode, IptablesModeRemovesTheTableAndSetsUpTheChainAsBefore) {
  config.Settings.FirewallMode = conf::kIptables;
  ASSERT_TRUE(openTable(true)->block("198.51.100.2").ok());
  // Another table of the same name in another family stays.
  sh("nft add table ip ulvo");
  const std::string ulvoTables = "nft list tables | grep ' ulvo$' | sort";
  ASSERT_EQ(sh(ulvoTables), "table inet ulvo\ntable ip ulvo\n");
  writeFile(db, line("198.51.100.2", time(nullptr) - 100, 1));
  Runtime real;
  real.resolve = rt.resolve;
  for (int runNo = 0; runNo < 2; ++runNo) {
    SCOPED_TRACE("run " + std::to_string(runNo));
    startAndStop(real);
    EXPECT_EQ(sh(ulvoTables), "table ip ulvo\n");
    Lines lines = takeLog();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[1],
              runNo == 0 ? "INFO |Firewall mode iptables - removed stale nftables table inet ulvo"
                         : "INFO |Docker support disabled - chain ULVO hooked only into INPUT");
  }
  EXPECT_EQ(chainRules(), (Lines{"-N ULVO",
                                 "-A ULVO -s 198.51.100.2/32 -j REJECT "
                                 "--reject-with icmp-port-unreachable"}));
  EXPECT_EQ(splitLines(iptables({"-S", "INPUT"}).out),
            (Lines{"-P INPUT ACCEPT", "-A INPUT -j ULVO"}));
}

TEST_F(NftablesMode, StartFailsWhenTheTableCannotBeMade) {
  // Without CAP_NET_ADMIN the backend cannot even list the tables (and
  // iptables -S finds no chain to remove).
  EXPECT_EQ(inChild([&] {
              if (!dropNetAdmin()) _exit(2);
              common::Result<std::unique_ptr<BlockerThread>> started =
                  start(queue, config, logger, rt);
              logger.Info("error: " + started.error());
              _exit(!started.ok() && started.error().rfind("Failed open nftables ", 0) == 0 &&
                            started.error().find("Operation not permitted") != std::string::npos
                        ? 0
                        : 3);
            }),
            0)
      << testsupport::readFile(dir.file("log"));
}

// Blocks, renewed blocks and the reseter in nftables mode, and addresses
// that are no addresses, all through the blocker as the daemon runs it.
TEST_F(NftablesMode, BlockerAndReseterChangeSetElements) {
  auto recording = std::make_shared<Recording>(openTable(false));
  rt.firewall = recording;
  EXPECT_EQ(handle("198.51.100.7"), "");
  clock += 1;  // blocked one after the other: the reseter deletes .7 first
  EXPECT_EQ(handle("198.51.100.8"), "");
  EXPECT_EQ(members(), (std::set<std::string>{"198.51.100.7", "198.51.100.8"}));

  for (const std::string& bad : testsupport::hostileAddresses()) EXPECT_EQ(handle(bad), "") << bad;
  EXPECT_EQ(recording->calls, (std::vector<Lines>{{"198.51.100.7"}, {"198.51.100.8"}}))
      << "bad addresses are dropped before the firewall";

  // An hour later both blocks are over; one element is already gone (taken
  // out by hand), which fails the first transaction: the halves still
  // delete the other.
  sh("nft delete element inet ulvo ulvo4 '{ 198.51.100.7 }'");
  clock += 3601;
  recording->calls.clear();
  resetPass();
  EXPECT_TRUE(members().empty());
  EXPECT_EQ(
      recording->calls,
      (std::vector<Lines>{{"198.51.100.7", "198.51.100.8"}, {"198.51.100.7"}, {"198.51.100.8"}}));
  EXPECT_FALSE(find("198.51.100.7")->blocked);
  EXPECT_FALSE(find("198.51.100.8")->blocked);
  EXPECT_TRUE(contains(logLines(), "INFO |Reset ip 198.51.100.8 -"));

  // A second offence is a new element again.
  EXPECT_EQ(handle("198.51.100.8"), "");
  EXPECT_EQ(members(), std::set<std::string>{"198.51.100.8"});
}

TEST_F(NftablesMode, ReblockIsOneTransactionOfValidAddresses) {
  auto recording = std::make_shared<Recording>(openTable(false));
  rt.firewall = recording;
  for (int i = 0; i < 300; ++i)
    put(record("10.2." + std::to_string(i / 100) + "." + std::to_string(i % 100),
               i % 3 == 0 ? kNow - 4000 : kNow - 100, 1, true));
  for (const std::string& bad : testsupport::hostileAddresses()) put(record(bad, kNow, 1, true));
  reblockPass(blocker(), kNow);
  ASSERT_EQ(recording->calls.size(), 1u);
  EXPECT_EQ(recording->calls[0].size(), 200u);
  EXPECT_EQ(members().size(), 200u);
}

// A firewall whose check finds everything in place (Recording keeps the
// defaults) is not repaired: the failed block stays a Fatal.
TEST_F(NftablesMode, FailedBlockIsFatalWithTheTransactionsError) {
  rt.firewall = std::make_shared<Recording>(openTable(false));
  sh("nft delete table inet ulvo");
  const std::string fatal = handle("198.51.100.7");
  EXPECT_EQ(fatal.rfind("Error by executing block command for 198.51.100.7 ", 0), 0u) << fatal;
  EXPECT_NE(fatal.find("No such file or directory"), std::string::npos) << fatal;
  EXPECT_TRUE(find("198.51.100.7")->blocked) << "saved before the firewall was asked";
}
