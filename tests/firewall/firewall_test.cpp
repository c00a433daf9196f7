// Runs the real /sbin/iptables; every test program runs in a private
// network namespace, so only that namespace's firewall changes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "firewall/batch.h"
#include "firewall/command.h"
#include "firewall/dualstack.h"
#include "firewall/hookwatch.h"
#include "firewall/iptables.h"
#include "logging/logging.h"
#include "support/fakefirewall.h"
#include "support/support.h"

using Firewall = firewall::IptablesPrograms;
using FwError = std::optional<std::string>;
using testsupport::readFile;
using testsupport::run;
using testsupport::splitLines;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// A step's outcome as a value that compares: nullopt, or the error text.
FwError err(const firewall::Result& r) { return r.ok() ? FwError{} : FwError{r.error()}; }

// The helpers take the program's path as a parameter, so the same code can read and clean either
// family's tables.
const std::string kIptables = "/sbin/iptables";
const std::string kIp6tables = "/sbin/ip6tables";

std::vector<std::string> rules(const std::string& chain, const std::string& program = kIptables) {
  return splitLines(run(program, {"-S", chain}).out);
}

// The mode bits are needed because the code under test executes the path directly. A failed ASSERT
// in here returns from this helper only, and the calling test goes on.
void writeScript(const std::string& path, const std::string& body) {
  writeFile(path, "#!/bin/sh\n" + body);
  ASSERT_EQ(chmod(path.c_str(), 0755), 0);
}

// The tables belong to the namespace and outlive a single test, so the fixture cleans them before
// and after each one. It removes only ULVO and the jumps to it from INPUT and FORWARD; a test that
// adds other rules or chains has to delete them itself.
class FirewallTest : public ::testing::Test {
 protected:
  // Start from a namespace without the chain and without any jump to it.
  void SetUp() override {
    // The order matters: iptables refuses to delete a chain that a rule still jumps to or that
    // still holds rules. So the jumps go first, then the rules, then the chain. A -D removes one
    // match, hence the loop until it fails, which also takes duplicate jumps.
    for (const std::string& program : {kIptables, kIp6tables}) {
      for (const char* parent : {"INPUT", "FORWARD"})
        while (run(program, {"-D", parent, "-j", "ULVO"}).status == 0) {
        }
      run(program, {"-F", "ULVO"});
      run(program, {"-X", "ULVO"});
      // The commands above fail when there is nothing to remove, so their statuses are ignored;
      // this listing is what proves the chain is gone.
      ASSERT_NE(run(program, {"-S", "ULVO"}).status, 0);
    }

    // A wrapper that logs each argument vector, then runs the real program.
    recorder.iptables = dir.file("iptables");
    // "$*" joins the arguments with blanks into one log line, while "$@" passes them on unchanged.
    // Because of the exec, the caller sees the real program's exit status.
    writeScript(recorder.iptables,
                "echo \"$*\" >> " + dir.file("calls") + "\nexec " + kIptables + " \"$@\"\n");
  }
  // Running the set-up again leaves the next test a clean namespace. It also writes the wrapper
  // script once more, to the same path.
  void TearDown() override { SetUp(); }

  // A restore program that logs its arguments and its input to "restore",
  // then hands the same input to the real one.
  Firewall restoreRecorder() {
    // Only the restore path is replaced; single commands through this object still run the default
    // program.
    Firewall r;
    r.iptablesRestore = dir.file("iptables-restore");
    // The arguments are logged before the input, so the log starts with the option line. A
    // pipeline's status is that of its last command, so a refusal by the real iptables-restore
    // still reaches the caller.
    writeScript(r.iptablesRestore,
                "f=" + dir.file("restore") +
                    "\necho \"$*\" >> $f\ntee -a $f | exec /sbin/iptables-restore \"$@\"\n");
    return r;
  }

  // One line for each run through recorder, oldest first. Commands run through fw or run() do not
  // show up, so tests can prepare the tables with those and keep this list exact.
  std::vector<std::string> calls() { return splitLines(readFile(dir.file("calls"))); }

  TempDir dir;
  Firewall fw;  // the real program, as the daemon uses it
  Firewall recorder;
};

// The paths must be absolute, since a bare program name is not searched for along PATH.
TEST_F(FirewallTest, DaemonUsesSbinIptables) {
  EXPECT_EQ(fw.iptables, "/sbin/iptables");
  EXPECT_EQ(fw.iptablesRestore, "/sbin/iptables-restore");
}

TEST_F(FirewallTest, ChainCreateExistsAndFlush) {
  EXPECT_FALSE(firewall::chainExists(fw, "ULVO"));
  EXPECT_EQ(err(firewall::createChain(fw)), std::nullopt);
  EXPECT_TRUE(firewall::chainExists(fw, "ULVO"));
  EXPECT_TRUE(firewall::chainExists(fw, "INPUT"));
  // Creating it again fails; start-up ignores that.
  EXPECT_EQ(err(firewall::createChain(fw)), "exit status 1");

  // Gives the flush something to remove. Afterwards the chain must be empty but still exist, which
  // the lone "-N ULVO" line shows.
  ASSERT_EQ(err(firewall::appendRule(fw, "203.0.113.7")), std::nullopt);
  EXPECT_EQ(err(firewall::flushChain(fw)), std::nullopt);
  EXPECT_EQ(rules("ULVO"), std::vector<std::string>{"-N ULVO"});
}

TEST_F(FirewallTest, BlockAppendsAndResetDeletesOneRule) {
  ASSERT_EQ(err(firewall::createChain(fw)), std::nullopt);
  const std::string rule =
      "-A ULVO -s 203.0.113.7/32 -j REJECT --reject-with icmp-port-unreachable";
  const std::string other =
      "-A ULVO -s 198.51.100.1/32 -j REJECT --reject-with icmp-port-unreachable";

  // Appended at the end, without checking for an equal rule first.
  EXPECT_EQ(err(firewall::appendRule(fw, "203.0.113.7")), std::nullopt);
  EXPECT_EQ(err(firewall::appendRule(fw, "198.51.100.1")), std::nullopt);
  EXPECT_EQ(err(firewall::appendRule(fw, "203.0.113.7")), std::nullopt);
  EXPECT_EQ(rules("ULVO"), (std::vector<std::string>{"-N ULVO", rule, other, rule}));

  // One delete per call; a missing rule is the program's failure.
  EXPECT_EQ(err(firewall::deleteRule(fw, "203.0.113.7")), std::nullopt);
  // Deleting by rule text takes the first match: from rule, other, rule the leading one goes, and
  // other, rule remain.
  EXPECT_EQ(rules("ULVO"), (std::vector<std::string>{"-N ULVO", other, rule}));
  EXPECT_EQ(err(firewall::deleteRule(fw, "203.0.113.7")), std::nullopt);
  EXPECT_EQ(err(firewall::deleteRule(fw, "203.0.113.7")), "exit status 1");
  EXPECT_EQ(rules("ULVO"), (std::vector<std::string>{"-N ULVO", other}));
}

TEST_F(FirewallTest, ArgumentVectorsAreExact) {
  // The results are dropped on purpose, as only the recorded arguments count here; DOCKER-USER
  // need not exist for its listing to be logged.
  err(firewall::createChain(recorder));
  err(firewall::appendRule(recorder, "203.0.113.7"));
  err(firewall::deleteRule(recorder, "203.0.113.7"));
  firewall::chainExists(recorder, "DOCKER-USER");
  err(firewall::flushChain(recorder));
  EXPECT_EQ(calls(), (std::vector<std::string>{"-N ULVO", "-A ULVO -s 203.0.113.7 -j REJECT",
                                               "-D ULVO -s 203.0.113.7 -j REJECT", "-S DOCKER-USER",
                                               "-F ULVO"}));
}

TEST_F(FirewallTest, BatchesChangeTheChainLikeOneCommandEach) {
  ASSERT_EQ(err(firewall::createChain(fw)), std::nullopt);
  // The repeated address is deliberate: a batch has to keep duplicates and order exactly as single
  // commands do.
  const std::vector<std::string> ips = {"203.0.113.7", "198.51.100.1", "203.0.113.7", "10.0.0.1"};
  for (const std::string& ip : ips) ASSERT_EQ(err(firewall::appendRule(fw, ip)), std::nullopt);
  // The listing made by single commands is the reference for the batch, so the chain is emptied
  // before the batch runs.
  const std::vector<std::string> single = rules("ULVO");
  ASSERT_EQ(err(firewall::flushChain(fw)), std::nullopt);

  Firewall batch = restoreRecorder();
  EXPECT_EQ(err(firewall::appendRules(batch, ips)), std::nullopt);
  EXPECT_EQ(rules("ULVO"), single);
  // Without --noflush, iptables-restore would empty the table first and take unrelated rules with
  // it. The lines up to COMMIT take effect together or not at all.
  EXPECT_EQ(
      readFile(dir.file("restore")),
      "--noflush\n*filter\n-A ULVO -s 203.0.113.7 -j REJECT\n-A ULVO -s 198.51.100.1 -j REJECT\n"
      "-A ULVO -s 203.0.113.7 -j REJECT\n-A ULVO -s 10.0.0.1 -j REJECT\nCOMMIT\n");

  // A delete removes one rule of the form, as resetip does.
  EXPECT_EQ(err(firewall::deleteRules(fw, {"203.0.113.7", "10.0.0.1"})), std::nullopt);
  const std::string rest =
      "-A ULVO -s 198.51.100.1/32 -j REJECT --reject-with icmp-port-unreachable";
  const std::string dup = "-A ULVO -s 203.0.113.7/32 -j REJECT --reject-with icmp-port-unreachable";
  EXPECT_EQ(rules("ULVO"), (std::vector<std::string>{"-N ULVO", rest, dup}));

  // One missing rule and the whole batch is refused: nothing changes.
  EXPECT_EQ(err(firewall::deleteRules(fw, {"203.0.113.7", "10.0.0.1"})), "exit status 1");
  EXPECT_EQ(rules("ULVO"), (std::vector<std::string>{"-N ULVO", rest, dup}));

  // Nothing to do runs nothing.
  EXPECT_EQ(err(firewall::appendRules(Firewall{"", dir.file("nope")}, {})), std::nullopt);
  // The restore path does not exist, so any attempt to start it would give an error, as the
  // one-address batch below does.
  EXPECT_EQ(err(firewall::deleteRules(Firewall{"", dir.file("nope")}, {})), std::nullopt);
  EXPECT_EQ(err(firewall::appendRules(Firewall{"", dir.file("nope")}, {"192.0.2.1"})),
            "fork/exec " + dir.file("nope") + ": no such file or directory");
}

TEST_F(FirewallTest, BatchesTakeOnlyPlainAddresses) {
  // Each line of the batch is a command of its own, so an address with a
  // line break, a blank or anything but a plain IPv4 address or a
  // canonical IPv6 address or network must never get in.
  ASSERT_EQ(err(firewall::createChain(fw)), std::nullopt);
  Firewall batch = restoreRecorder();
  // Besides the shared table: spellings a report may use, of which the
  // blocker hands on the canonical text, and networks it never makes.
  std::vector<std::string> hostile = testsupport::hostileAddresses();
  // In turn: upper-case digits, an IPv4-mapped address, a network that matches every IPv6 source,
  // and a network with host bits set beyond its /64 prefix.
  for (const char* bad : {"2001:DB8::1", "::ffff:192.0.2.1", "::/0", "2001:db8::1/64"})
    hostile.push_back(bad);
  for (const std::string& bad : hostile) {
    SCOPED_TRACE(bad);
    // The good address comes first, so this also shows that the whole list is checked before the
    // program is started.
    EXPECT_EQ(err(firewall::appendRules(batch, {"192.0.2.1", bad})),
              "invalid address \"" + bad + "\"");
    EXPECT_EQ(err(firewall::deleteRules(batch, {bad})), "invalid address \"" + bad + "\"");
  }
  EXPECT_NE(access(dir.file("restore").c_str(), F_OK), 0) << "the program never ran";
  EXPECT_EQ(rules("ULVO"), std::vector<std::string>{"-N ULVO"});
  // A smuggled line could name another chain, so INPUT is checked as well as ULVO.
  EXPECT_EQ(rules("INPUT"), std::vector<std::string>{"-P INPUT ACCEPT"});
}

// The IPv6 chain with the same commands: single rules, batches, the jump.
TEST_F(FirewallTest, Ip6tablesChainTakesTheSameCommands) {
  const Firewall fw6 = firewall::ip6tablesPrograms();
  EXPECT_EQ(fw6.iptables, "/sbin/ip6tables");
  EXPECT_EQ(fw6.iptablesRestore, "/sbin/ip6tables-restore");
  ASSERT_EQ(err(firewall::createChain(fw6)), std::nullopt);
  EXPECT_FALSE(firewall::chainExists(fw, "ULVO")) << "the IPv4 chain is another";
  const std::string reject = " -j REJECT --reject-with icmp6-port-unreachable";

  EXPECT_EQ(err(firewall::appendRule(fw6, "2001:db8::7")), std::nullopt);
  EXPECT_EQ(err(firewall::appendRules(fw6, {"2001:db8:1:2::/64", "2001:db8::8"})), std::nullopt);
  // A single address gets /128, while a network keeps its own prefix length. Both batch entries
  // follow the single rule in the order given.
  EXPECT_EQ(rules("ULVO", kIp6tables),
            (std::vector<std::string>{"-N ULVO", "-A ULVO -s 2001:db8::7/128" + reject,
                                      "-A ULVO -s 2001:db8:1:2::/64" + reject,
                                      "-A ULVO -s 2001:db8::8/128" + reject}));
  EXPECT_EQ(err(firewall::deleteRules(fw6, {"2001:db8::7", "2001:db8:1:2::/64"})), std::nullopt);
  EXPECT_EQ(err(firewall::deleteRule(fw6, "2001:db8::8")), std::nullopt);
  EXPECT_EQ(err(firewall::deleteRule(fw6, "2001:db8::8")), "exit status 1");
  EXPECT_EQ(rules("ULVO", kIp6tables), std::vector<std::string>{"-N ULVO"});

  // An IPv4 address is refused by ip6tables, and the other way round.
  EXPECT_EQ(err(firewall::appendRule(fw6, "192.0.2.1")), "exit status 2");
  // The batch's own check accepts plain addresses of either family, so the mismatch shows up only
  // as the program's exit status, not as an "invalid address" text.
  EXPECT_EQ(err(firewall::appendRules(fw6, {"192.0.2.1"})), "exit status 2");
  // The IPv4 chain has to exist here, or the next append could fail for want of the chain instead
  // of because of the address.
  ASSERT_EQ(err(firewall::createChain(fw)), std::nullopt);
  EXPECT_EQ(err(firewall::appendRule(fw, "2001:db8::7")), "exit status 2");

  firewall::JumpResult jump = firewall::ensureJump(fw6, "INPUT");
  EXPECT_TRUE(jump.inserted);
  EXPECT_FALSE(firewall::ensureJump(fw6, "INPUT").inserted);
  EXPECT_EQ(rules("INPUT", kIp6tables),
            (std::vector<std::string>{"-P INPUT ACCEPT", "-A INPUT -j ULVO"}));
  EXPECT_EQ(rules("INPUT"), std::vector<std::string>{"-P INPUT ACCEPT"});
  EXPECT_EQ(err(firewall::flushChain(fw6)), std::nullopt);
}

// Unlike the batches, appendRule hands the address on unchecked, so the error is an exit status
// and the program is what refuses it.
TEST_F(FirewallTest, RefusedAddressIsTheProgramsExitStatus) {
  ASSERT_EQ(err(firewall::createChain(fw)), std::nullopt);
  EXPECT_EQ(err(firewall::appendRule(fw, "10.0.0.999")), "exit status 2");
  EXPECT_EQ(rules("ULVO"), std::vector<std::string>{"-N ULVO"});
}

TEST_F(FirewallTest, EnsureJumpAlreadyThereRunsOneCommand) {
  ASSERT_EQ(err(firewall::createChain(fw)), std::nullopt);
  // Added with run(), not through recorder, so the recorded calls hold only what ensureJump did.
  ASSERT_EQ(run(kIptables, {"-A", "INPUT", "-j", "ULVO"}).status, 0);
  firewall::JumpResult r = firewall::ensureJump(recorder, "INPUT");
  EXPECT_FALSE(r.inserted);
  EXPECT_TRUE(r.result.ok());
  EXPECT_EQ(calls(), std::vector<std::string>{"-C INPUT -j ULVO"});
}

TEST_F(FirewallTest, EnsureJumpMissingInsertsFirstRule) {
  ASSERT_EQ(err(firewall::createChain(fw)), std::nullopt);
  // With another rule already in INPUT, a jump put first can be told from one appended at the end.
  ASSERT_EQ(run(kIptables, {"-A", "INPUT", "-s", "192.0.2.1", "-j", "ACCEPT"}).status, 0);
  firewall::JumpResult r = firewall::ensureJump(recorder, "INPUT");
  EXPECT_TRUE(r.inserted);
  EXPECT_TRUE(r.result.ok());
  EXPECT_EQ(calls(), (std::vector<std::string>{"-C INPUT -j ULVO", "-I INPUT 1 -j ULVO"}));
  std::vector<std::string> input = rules("INPUT");
  // Entry 0 is the policy line, so entry 1 is the first rule; the ACCEPT rule follows as entry 2.
  ASSERT_GE(input.size(), 3u);
  EXPECT_EQ(input[1], "-A INPUT -j ULVO");
  // The fixture removes only jumps to ULVO. Left behind, this rule would break tests that expect
  // INPUT to hold nothing but its policy.
  ASSERT_EQ(run(kIptables, {"-D", "INPUT", "-s", "192.0.2.1", "-j", "ACCEPT"}).status, 0);
}

TEST_F(FirewallTest, EnsureJumpMissingParentReportsTheInsertError) {
  ASSERT_EQ(err(firewall::createChain(fw)), std::nullopt);
  firewall::JumpResult r = firewall::ensureJump(recorder, "DOCKER-USER");
  EXPECT_FALSE(r.inserted);
  EXPECT_EQ(r.result.error(), "exit status 1");
  EXPECT_EQ(calls(),
            (std::vector<std::string>{"-C DOCKER-USER -j ULVO", "-I DOCKER-USER 1 -j ULVO"}));

  // The check's error is never reported, only the insert's.
  Firewall checkFailsInsertWorks{dir.file("fw")};
  // The check exits with 4 and the insert with 0. Any failed check, not just a missing rule, leads
  // to the insert, whose success is the result.
  writeScript(checkFailsInsertWorks.iptables, "[ \"$1\" = -I ] && exit 0\nexit 4\n");
  EXPECT_EQ(firewall::ensureJump(checkFailsInsertWorks, "INPUT").result.ok(), true);
  writeScript(checkFailsInsertWorks.iptables, "[ \"$1\" = -I ] && exit 3\nexit 4\n");
  EXPECT_EQ(firewall::ensureJump(checkFailsInsertWorks, "INPUT").result.error(), "exit status 3");
}

TEST(FirewallProgram, FailuresGiveTheirErrorTexts) {
  TempDir dir;
  Firewall missing{dir.file("nope/iptables")};
  EXPECT_EQ(err(firewall::appendRule(missing, "203.0.113.7")),
            "fork/exec " + missing.iptables + ": no such file or directory");
  // A program that cannot be started counts as a chain that does not exist; the bool has no room
  // for the reason.
  EXPECT_FALSE(firewall::chainExists(missing, "ULVO"));
  firewall::JumpResult r = firewall::ensureJump(missing, "INPUT");
  EXPECT_FALSE(r.inserted);
  EXPECT_EQ(r.result.error(), "fork/exec " + missing.iptables + ": no such file or directory");

  Firewall notExecutable{dir.file("plain")};
  // Written without the execute bit, so the file is found but the kernel refuses to run it, even
  // for root.
  writeFile(notExecutable.iptables, "#!/bin/sh\n");
  EXPECT_EQ(err(firewall::flushChain(notExecutable)),
            "fork/exec " + notExecutable.iptables + ": permission denied");

  // Started directly, never looked up along PATH.
  EXPECT_EQ(err(firewall::appendRule(Firewall{"iptables"}, "203.0.113.7")),
            "fork/exec iptables: no such file or directory");

  Firewall killed{dir.file("killed")};
  // $$ is the script's own process id, so the started program itself dies from the signal and
  // leaves no exit status to report.
  writeScript(killed.iptables, "kill -KILL $$\n");
  EXPECT_EQ(err(firewall::deleteRule(killed, "203.0.113.7")), "signal: killed");
  writeScript(killed.iptables, "kill -TERM $$\n");
  EXPECT_EQ(err(firewall::deleteRule(killed, "203.0.113.7")), "signal: terminated");

  Firewall status{dir.file("status")};
  writeScript(status.iptables, "exit 7\n");
  EXPECT_EQ(err(firewall::appendRule(status, "203.0.113.7")), "exit status 7");
}

TEST(FirewallProgram, StandardStreamsAreTheNullDevice) {
  TempDir dir;
  Firewall fw{dir.file("streams")};
  // Inside $( ), $$ still names the outer shell, so the links read are the script's own
  // descriptors and not the substitution's pipe. The result is collected first because redirecting
  // the loop itself would change the descriptor being read.
  writeScript(fw.iptables,
              "s=$(for fd in 0 1 2; do readlink /proc/$$/fd/$fd; done)\necho \"$s\" > " +
                  dir.file("seen") + "\necho noise\necho noise >&2\n");
  EXPECT_EQ(err(firewall::appendRule(fw, "203.0.113.7")), std::nullopt);
  EXPECT_EQ(readFile(dir.file("seen")), "/dev/null\n/dev/null\n/dev/null\n");
}

TEST_F(FirewallTest, CommandsFromSeveralThreads) {
  ASSERT_EQ(err(firewall::createChain(fw)), std::nullopt);
  std::vector<std::thread> threads;
  // Sized before the threads start, so the vector never reallocates, and each thread writes only
  // the element of its own index.
  std::vector<FwError> results(4);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // A thread stops at its first failure, so a later success cannot overwrite the error.
      for (int i = 0; i < 5 && !results[t]; ++i)
        results[t] =
            err(firewall::appendRule(fw, "10.9." + std::to_string(t) + "." + std::to_string(i)));
    });
  for (std::thread& t : threads) t.join();
  for (const FwError& e : results) EXPECT_EQ(e, std::nullopt);
  // Four threads with five distinct addresses each make 20 rules, plus the "-N ULVO" line.
  EXPECT_EQ(rules("ULVO").size(), 21u);
}

TEST(FirewallProgram, HangingProgramIsKilledAtItsTimeLimit) {
  TempDir dir;
  Firewall hang{dir.file("hang")};
  // exec lets sleep take over the shell's process id, so the recorded id is that of the process
  // that has to be killed.
  writeScript(hang.iptables, "echo $$ > " + dir.file("pid") + "\nexec sleep 60\n");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(err(firewall::runCommand(hang.iptables, {"-L"}, {}, std::chrono::milliseconds(300))),
            "timed out after 300 ms");
  // Well under the 60 seconds of the sleep, so waiting for the program to end by itself would fail
  // here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  const std::string pid = readFile(dir.file("pid"));
  // The last character cut off is echo's newline. A killed process keeps its /proc entry until its
  // parent has waited for it, so a missing entry proves both.
  EXPECT_NE(access(("/proc/" + pid.substr(0, pid.size() - 1)).c_str(), F_OK), 0)
      << "killed and reaped";
  EXPECT_EQ(firewall::kCommandTimeout, std::chrono::seconds(30));
}

// In memory, a batch fails when it holds a bad address, as
// iptables-restore refuses a whole batch for one bad line.
using testsupport::FakeFirewall;

TEST(ApplyInHalves, OnlyTheFailingAddressesAreLeftOutInTheirOrder) {
  std::vector<std::string> ips;
  for (int i = 0; i < 1000; ++i)
    ips.push_back("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256));
  struct Case {
    std::vector<std::string> bad;
    size_t failed;
    int maxBatches;
  };
  // The limits follow from the halving: 1000 addresses need at most 10 splits to reach one, with
  // two batches a split, plus the first batch. That is 21 for one bad address and 41 for two. An
  // address that fails but is not in the list costs nothing extra.
  const Case cases[] = {
      {{}, 0, 1}, {{ips[0]}, 1, 21}, {{ips[999], ips[3]}, 2, 41}, {{"not there"}, 0, 1}};
  for (const Case& c : cases) {
    FakeFirewall fw;
    for (const std::string& ip : c.bad) fw.failAddress(ip, "bad");
    EXPECT_EQ(firewall::applyInHalves(fw, firewall::Change::block, ips).size(), c.failed);
    // Built by filtering the input, so it checks order as well as content, even though the third
    // case names its bad addresses in reverse.
    std::vector<std::string> want;
    for (const std::string& ip : ips)
      if (std::find(c.bad.begin(), c.bad.end(), ip) == c.bad.end()) want.push_back(ip);
    EXPECT_EQ(fw.applied(), want) << "in the given order";
    EXPECT_LE(fw.batches(), c.maxBatches) << "halves, not one command per address";
    EXPECT_LE(fw.singles(), 2 * static_cast<int>(c.bad.size()));
  }
  FakeFirewall empty;
  EXPECT_TRUE(firewall::applyInHalves(empty, firewall::Change::unblock, {}).empty());
  // An empty list must not reach the firewall at all, not even as an empty batch.
  EXPECT_EQ(empty.calls(), std::vector<std::string>{});
}

// A long list goes in pieces the firewall program finishes in time; a
// bad address costs halving within its own piece only.
TEST(ApplyInHalves, LongListsGoInPiecesOfAtMostMaxBatch) {
  std::vector<std::string> ips;
  for (int i = 0; i < 25000; ++i)
    ips.push_back("10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                  std::to_string(i % 256));
  FakeFirewall fw;
  // The numbers below rest on these two limits: 25000 unblocks split into 10000, 10000 and 5000,
  // and index 12345 falls in the second piece.
  ASSERT_EQ(fw.maxBatch(firewall::Change::unblock), 10000u);
  ASSERT_EQ(fw.maxBatch(firewall::Change::block), 100000u);
  fw.failAddress(ips[12345], "bad");
  const std::vector<firewall::Failure> failed =
      firewall::applyInHalves(fw, firewall::Change::unblock, ips);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].ip, ips[12345]);
  std::vector<std::string> want = ips;
  want.erase(want.begin() + 12345);
  EXPECT_EQ(fw.applied(), want) << "in the given order";
  std::vector<size_t> sizes;
  // A recorded call is the name followed by the addresses, each after one blank, so counting
  // blanks counts addresses.
  for (const std::string& call : fw.calls())
    if (call.rfind("unblockMany ", 0) == 0)
      sizes.push_back(static_cast<size_t>(std::count(call.begin(), call.end(), ' ')));
  ASSERT_GE(sizes.size(), 3u);
  EXPECT_EQ(sizes.front(), 10000u);
  EXPECT_EQ(sizes.back(), 5000u) << "the third piece, untouched by the bad address";
  EXPECT_LE(*std::max_element(sizes.begin(), sizes.end()), 10000u);
  // Three first tries, one per piece, plus two batches for each of at most 14 halvings, since 2 to
  // the 14th is 16384 and covers 10000. That allows 31.
  EXPECT_LE(fw.batches(), 3 + 2 * 14) << "halving stays within the second piece";
}

// Each address goes to its family's backend; a batch of both families is
// refused whole, so halving it never applies a part twice.
TEST(DualStack, RoutesByFamilyAndHalvesMixedBatches) {
  auto v4 = std::make_shared<FakeFirewall>(), v6 = std::make_shared<FakeFirewall>();
  firewall::DualStack fw(v4, v6);
  EXPECT_TRUE(fw.block("192.0.2.1").ok());
  EXPECT_TRUE(fw.unblock("2001:db8::1").ok());
  EXPECT_TRUE(fw.blockMany({"2001:db8::2", "2001:db8:1::/48"}).ok());
  // An empty batch has no family; it succeeds and shows up in neither backend's calls below.
  EXPECT_TRUE(fw.unblockMany({}).ok());
  EXPECT_EQ(v4->calls(), (std::vector<std::string>{"block 192.0.2.1"}));
  EXPECT_EQ(v6->calls(), (std::vector<std::string>{"unblock 2001:db8::1",
                                                   "blockMany 2001:db8::2 2001:db8:1::/48"}));

  firewall::Result mixed = fw.blockMany({"192.0.2.2", "2001:db8::3"});
  EXPECT_FALSE(mixed.ok());
  EXPECT_EQ(mixed.error(), "addresses of both families in one batch");
  // Drops the earlier calls, so the lists below hold only what applyInHalves applied.
  v4->clear();
  v6->clear();
  // The families alternate, so both halves of two are still mixed and have to be split again. The
  // refusals on the way must not be reported as failed addresses.
  const std::vector<std::string> ips = {"192.0.2.2", "2001:db8::3", "192.0.2.3", "2001:db8::4"};
  EXPECT_TRUE(firewall::applyInHalves(fw, firewall::Change::block, ips).empty());
  EXPECT_EQ(v4->applied(), (std::vector<std::string>{"192.0.2.2", "192.0.2.3"}));
  EXPECT_EQ(v6->applied(), (std::vector<std::string>{"2001:db8::3", "2001:db8::4"}));

  // Per family: one batch each, in the given order.
  v4->clear();
  v6->clear();
  // Splitting by family first means no mixed batch is tried, so each backend sees exactly one
  // call.
  EXPECT_TRUE(firewall::applyPerFamily(fw, firewall::Change::unblock, ips).empty());
  EXPECT_EQ(v4->calls(), (std::vector<std::string>{"unblockMany 192.0.2.2 192.0.2.3"}));
  EXPECT_EQ(v6->calls(), (std::vector<std::string>{"unblockMany 2001:db8::3 2001:db8::4"}));
}

}  // namespace

namespace {

// The chains a Docker without IPv6 support sets up: DOCKER and
// DOCKER-USER in the IPv4 filter table, a published port as IPv4 DNAT,
// nothing at all in ip6tables. No IPv6 packet can be forwarded to a
// container there (it has no IPv6 address, and there is no IPv6 NAT), so
// the watcher hooks IPv4 and says at Debug why it leaves IPv6 alone.
TEST_F(FirewallTest, HookWatcherOnDockerWithoutIPv6) {
  // Rows shorter than eight entries are filled up with null pointers, which the loop below skips.
  // A chain comes before the rules that jump to it, as iptables refuses an unknown target.
  const char* docker[][8] = {
      {"-N", "DOCKER"},
      {"-N", "DOCKER-USER"},
      {"-A", "FORWARD", "-j", "DOCKER-USER"},
      {"-A", "FORWARD", "-o", "lo", "-j", "DOCKER"},
      {"-t", "nat", "-N", "DOCKER"},
      {"-t", "nat", "-A", "PREROUTING", "-j", "DOCKER"},
  };
  for (const auto& args : docker) {
    std::vector<std::string> argv;
    for (const char* a : args)
      if (a) argv.push_back(a);
    ASSERT_EQ(run(kIptables, argv).status, 0);
  }
  // Run on its own because its twelve arguments do not fit a row of the table.
  ASSERT_EQ(run(kIptables, {"-t", "nat", "-A", "DOCKER", "-p", "tcp", "--dport", "8080", "-j",
                            "DNAT", "--to-destination", "172.17.0.2:80"})
                .status,
            0);
  for (const std::string& program : {kIptables, kIp6tables}) {
    ASSERT_EQ(run(program, {"-N", "ULVO"}).status, 0);
  }
  EXPECT_NE(run(kIp6tables, {"-S", "DOCKER-USER"}).status, 0);

  logging::Logger logger;
  logging::openLog(logger, dir.file("log"), 5);
  // Each family needs its own flags: IPv4 ends up hooked while IPv6 does not, and shared ones
  // would mix the two states.
  firewall::HookFlags flags, flags6;
  // The second pass must add no line to the log: the jumps are in place by then, and the missing
  // IPv6 chain has already been reported.
  for (int pass = 0; pass < 2; ++pass) {
    firewall::hookWatcherPass(flags, logger, {});
    firewall::hookWatcherPass(flags6, logger, firewall::ip6tablesPrograms(), true);
  }
  EXPECT_EQ(testsupport::unstampLines(readFile(dir.file("log"))),
            (std::vector<std::string>{
                "INFO |HookWatcher hooked chain ULVO into DOCKER-USER - docker traffic is filtered",
                "WARN |HookWatcher jump INPUT -> ULVO was lost - recreated",
                "DEBUG|HookWatcher ip6tables chain DOCKER-USER not found - Docker does not filter "
                "IPv6 here, nothing to hook",
                "WARN |HookWatcher ip6tables jump INPUT -> ULVO was lost - recreated",
            }));
  EXPECT_TRUE(flags.hooked);
  EXPECT_FALSE(flags6.hooked);
  const std::vector<std::string> hooked = rules("DOCKER-USER");
  // Exactly one jump, so the second pass did not insert another.
  EXPECT_EQ(std::count(hooked.begin(), hooked.end(), "-A DOCKER-USER -j ULVO"), 1);
  close(logger.fd);
  for (const std::string& program : {kIptables, kIp6tables})
    while (run(program, {"-D", "INPUT", "-j", "ULVO"}).status == 0) {
    }
  // The fixture does not know these chains, so they are removed here. FORWARD is emptied first
  // because its rules refer to both of them, and emptying DOCKER-USER drops its jump to ULVO,
  // which would keep the tear-down from deleting that chain.
  run(kIptables, {"-F", "FORWARD"});
  run(kIptables, {"-F", "DOCKER-USER"});
  run(kIptables, {"-X", "DOCKER-USER"});
  run(kIptables, {"-F", "DOCKER"});
  run(kIptables, {"-X", "DOCKER"});
  // Without a chain name this empties the whole nat table, including the PREROUTING jump that
  // would otherwise block deleting DOCKER there.
  run(kIptables, {"-t", "nat", "-F"});
  run(kIptables, {"-t", "nat", "-X", "DOCKER"});
}

}  // namespace
