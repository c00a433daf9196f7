// The manager tests' fixture: a blocker state over a temporary directory,
// an in-process fake firewall for the blocker, recording fake iptables and
// ip6tables programs for start-up's firewall set-up, a fake resolver, a
// fixed clock and a log file at Debug level.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "manager/manager.h"
#include "support/fakefirewall.h"
#include "support/support.h"

namespace managertest {

using Lines = std::vector<std::string>;

inline constexpr int64_t kNow = 1700000000;

// Runs fn in a forked child that ends with status 0 when fn returns; gives
// the child's exit status (128 + signal when killed). For steps that start
// threads which never end.
int inChild(const std::function<void()>& fn);

bool contains(const Lines& lines, const std::string& line);

// True in a network namespace of our own (tests/netns-run), where the real
// iptables may be driven.
bool privateNetworkNamespace();

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Back to an empty table, log, call lists and database, and no failing
  // calls or commands; for tests that walk a table of cases.
  void fresh(int64_t level = 5);

  // The blocker state with the fixture's runtime (or r) and database; its
  // firewall is fw unless the runtime names one.
  manager::Blocker& blocker();
  manager::Blocker& blocker(const manager::Runtime& r);

  // One report through the blocker; gives its Fatal text.
  std::string handle(const std::string& ip, const std::string& rule = "ssh",
                     const manager::TrustPatterns& patterns = {});
  // One reseter pass that must not fail.
  void resetPass() { EXPECT_EQ(manager::reseterPass(blocker()).error(), ""); }

  Lines logLines();
  Lines takeLog();  // the log so far, leaving it empty for what follows
  // What fw had been asked when it was asked for call (its text), and what
  // the log and the database said then; empty when it never was.
  struct AtCall {
    Lines log;
    std::string db;
  };
  AtCall at(const std::string& call);

  Lines calls();   // every run of the fake programs, restore input included
  Lines calls6();  // the same for the fake ip6tables programs
  // The calls outside iptables-restore runs: the single commands.
  Lines singleCommands(bool ipv6 = false);

  // The fake iptables (ipv6: ip6tables) exits with status for args.
  void failCommand(std::string args, int status, bool ipv6 = false);
  void clearFailure(std::string args, bool ipv6 = false);
  // The iptables command (or "restore": every iptables-restore run) then
  // hangs until it is killed.
  void hangCommand(std::string args);

  static manager::Table::value_type record(const std::string& ip, int64_t lastts, int64_t counter,
                                           bool blocked, const std::string& hostname = "-");
  void put(const manager::Table::value_type& rec) {
    b.table.insert_or_assign(rec.first, rec.second);
  }
  std::optional<manager::IPRecord> find(const std::string& ip);

  manager::TrustPatterns trust(const std::string& dnsText, const std::string& ipText);
  std::string saveLine(const std::string& requestor, size_t count);

  testsupport::TempDir dir;
  logging::Logger logger;
  std::string db;
  manager::Runtime rt;  // its firewall set-up uses tools
  firewall::Tools tools;
  std::shared_ptr<testsupport::FakeFirewall> fw = std::make_shared<testsupport::FakeFirewall>();
  std::mutex atMu;
  std::map<std::string, AtCall> atCalls;  // the first of each call
  manager::Blocker b;
  std::atomic<int64_t> clock{kNow};
  std::map<std::string, manager::HostName> hosts;
  std::atomic<int> lookups{0};
};

// The same against the real iptables of the test's network namespace,
// which starts and ends without the chain and its jumps.
class RealFirewall : public ManagerTest {
 protected:
  void SetUp() override;
  void TearDown() override;
};

testsupport::RunResult iptables(const std::vector<std::string>& args);
testsupport::RunResult ip6tables(const std::vector<std::string>& args);
// The rules of ULVO as iptables (ip6tables) lists them, "-N ULVO" first.
Lines chainRules();
Lines chainRules6();

}  // namespace managertest
