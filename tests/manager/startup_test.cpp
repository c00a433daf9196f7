// Start-up: the database, the firewall's set-up and the re-block.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <functional>
#include <map>
#include <thread>

#include "firewall/hookwatch.h"
#include "manager/fixture.h"

using namespace manager;
using firewall::HookFlags;
using firewall::hookWatcherPass;
using namespace managertest;
using testsupport::readFile;
using testsupport::splitLines;
using testsupport::unstampLines;
using testsupport::writeFile;

// ---------------------------------------------------------------------------
// Start-up

TEST_F(ManagerTest, ReblockPassBoundaries) {
  // storedBlocked is the flag the record carries into the pass, as if read from the database;
  // blocked is what the pass must leave in the table.
  struct Case {
    std::string ip;
    int64_t lastts;
    int64_t counter;
    bool storedBlocked;
    bool blocked;
  };
  // A first offence blocks for 3600 s, a second for 86400 s, and other counters, zero and negative
  // included, for 604800 s. A start treats the exact end as over: an age of 3599 is blocked again,
  // 3600 is not. The reseter pass differs by that one second, as it lifts only past the end. The
  // rows near INT64_MAX and INT64_MIN hold that adding or subtracting a duration must not wrap
  // round and turn the answer over.
  const Case cases[] = {
      {"10.0.0.1", kNow - 3599, 1, true, true},
      {"10.0.0.2", kNow - 3600, 1, true, false},
      {"10.0.0.3", kNow - 86399, 2, true, true},
      {"10.0.0.4", kNow - 86400, 2, true, false},
      {"10.0.0.5", kNow - 604799, -1, true, true},
      {"10.0.0.6", kNow - 604800, 0, true, false},
      {"10.0.0.7", kNow + 50000, 1, true, true},
      {"10.0.0.8", INT64_MAX - 1, 1, true, true},
      {"10.0.0.9", INT64_MIN, 1, true, false},
      // Within its time, but lifted through the control socket.
      {"10.0.0.10", kNow - 10, 1, false, false},
  };
  // Both rounds expect the same flags and log lines. Only the firewall calls may differ, so a
  // batch that falls apart must not show in the table.
  for (bool batchFails : {false, true}) {
    SCOPED_TRACE(batchFails ? "batch fails" : "batch");
    fresh();
    for (const Case& c : cases) put(record(c.ip, c.lastts, c.counter, c.storedBlocked));
    // Within their time, but not addresses.
    for (const std::string& bad : testsupport::hostileAddresses()) put(record(bad, kNow, 1, true));
    // At 10000 s its hour has passed, so it gets the plain ignore line below and no warning: the
    // time is judged before the text of the address.
    put(record("mail.example.net", kNow - 10000, 1, true));  // over anyway
    if (batchFails) fw->failBatches();
    fw->failCall("block 10.0.0.3");  // not reported

    reblockPass(blocker(), kNow);

    Lines lines = logLines();
    // One batch of the five blocks, oldest first, then, should it fail, the
    // halves down to one call each, in the same order.
    const Lines blocks = {"10.0.0.5", "10.0.0.3", "10.0.0.1", "10.0.0.7", "10.0.0.8"};
    // The order is that of the stored time, not of the address: 604799 s ago, 86399, 3599, then
    // the two future times. Five addresses halve into two and three, the three into one and two,
    // and a half of one address becomes a plain block call.
    Lines expected = {"blockMany 10.0.0.5 10.0.0.3 10.0.0.1 10.0.0.7 10.0.0.8"};
    if (batchFails)
      expected.insert(expected.end(),
                      {"blockMany 10.0.0.5 10.0.0.3", "block 10.0.0.5", "block 10.0.0.3",
                       "blockMany 10.0.0.1 10.0.0.7 10.0.0.8", "block 10.0.0.1",
                       "blockMany 10.0.0.7 10.0.0.8", "block 10.0.0.7", "block 10.0.0.8"});
    EXPECT_EQ(fw->calls(), expected) << "oldest block first";
    for (const Case& c : cases) {
      SCOPED_TRACE(c.ip);
      EXPECT_EQ(find(c.ip)->blocked, c.blocked);
      EXPECT_TRUE(contains(
          lines, c.blocked ? "INFO |Initial block ip " + c.ip : "DEBUG|Initial ignore ip " + c.ip));
    }
    // Counts printed lines, not addresses, because an address with a line break in it spreads its
    // warning over several lines. The total below needs the printed number.
    size_t warnLines = 0;
    for (const std::string& bad : testsupport::hostileAddresses()) {
      SCOPED_TRACE(bad);
      // A skipped address also loses its blocked flag, so the table does not claim a block the
      // firewall never got.
      EXPECT_FALSE(find(bad)->blocked);
      // The log line breaks where the text does.
      for (const std::string& line :
           splitLines("WARN |Initial skip invalid ip " + logging::quote(bad) + "\n")) {
        EXPECT_TRUE(contains(lines, line)) << line;
        ++warnLines;
      }
    }
    EXPECT_FALSE(find("mail.example.net")->blocked);
    EXPECT_TRUE(contains(lines, "DEBUG|Initial ignore ip mail.example.net"));
    // One line for each case, one for mail.example.net, and the warnings. The exact total shows
    // that the failed calls added no line of their own.
    EXPECT_EQ(lines.size(), std::size(cases) + 1 + warnLines);
    EXPECT_NE(access(db.c_str(), F_OK), 0) << "the pass does not save";
  }
}

// The blocker loop's reseter pass comes a minute after the last.
TEST(Runtime, ReseterPausesAMinute) { EXPECT_EQ(Runtime{}.reseterPause, std::chrono::seconds(60)); }

// Follows one start from the clean-up of old temporary files through loading and the chain's
// set-up to the re-block, by the commands the fake programs recorded and by the log.
TEST_F(ManagerTest, StartRunsItsStepsInOrder) {
  const std::string old = ";2023-01-01T00:00:00Z;2023-01-01T00:00:00Z;";
  writeFile(db, "10.0.0.1" + old + std::to_string(kNow - 100) + ";1;false;\"ssh\";-\n" +
                    "10.0.0.2" + old + "1;1;true;\"ssh\";-\n" + "10.0.0.1" + old +
                    std::to_string(kNow - 50) + ";1;true;\"ssh\";-\n");
  conf::Config config;
  config.Common.DataFile = db;
  // Temporary files of saves a kill interrupted.
  writeFile(db + ".tmp-4242-0", "10.9.9.9");
  writeFile(db + ".tmp-4242-1", "");
  common::ReportQueue manq;
  // The result is a temporary that owns the blocker thread, so the thread has ended once this
  // statement is done, and the calls and log read below no longer change.
  EXPECT_EQ(start(manq, config, logger, rt).error(), "");

  // The check for the jump succeeds here, so no insert follows it. The lines from *filter to
  // COMMIT are what the restore program was fed. A batch is used even for a single address.
  EXPECT_EQ(calls(), (Lines{"-N ULVO", "-F ULVO", "-C INPUT -j ULVO", "restore --noflush",
                            "*filter", "-A ULVO -s 10.0.0.1 -j REJECT", "COMMIT"}));
  // With no IPv6 record to block, the IPv6 chain is set up all the same but no restore is run for
  // it.
  EXPECT_EQ(calls6(), (Lines{"-N ULVO", "-F ULVO", "-C INPUT -j ULVO"}));
  Lines lines = logLines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "INFO |Removed 2 stale temporary files \"" + db + ".tmp-*\"");
  EXPECT_EQ(lines[1], "INFO |Load database with 2 records");
  EXPECT_EQ(lines[2], "INFO |Docker support disabled - chain ULVO hooked only into INPUT");
  EXPECT_NE(access((db + ".tmp-4242-0").c_str(), F_OK), 0);
  EXPECT_TRUE(contains(lines, "INFO |Initial block ip 10.0.0.1"));
  EXPECT_TRUE(contains(lines, "DEBUG|Initial ignore ip 10.0.0.2"));
}

TEST_F(ManagerTest, StartReblocksEachFamilyInABatchOfItsOwn) {
  const std::string old = ";2023-01-01T00:00:00Z;2023-01-01T00:00:00Z;";
  // Gives a blocked first offence of the given age, so it is still in force below 3600 s.
  auto line = [&](const std::string& ip, int64_t age) {
    return ip + old + std::to_string(kNow - age) + ";1;true;\"ssh\";-\n";
  };
  // The families are mixed on purpose and not in order of age. Each must come out on its own,
  // oldest first: 300 before 100 for IPv4, 200 before 50 for IPv6. The record of 5000 s is over,
  // and the last two are young enough but fail as addresses.
  writeFile(db, line("10.0.0.1", 100) + line("2001:db8::1", 200) + line("2001:db8:1:2::/64", 50) +
                    line("10.0.0.2", 300) + line("2001:db8::9", 5000) + line("2001:DB8::2", 10) +
                    line("2001:db8::/0", 10));
  conf::Config config;
  config.Common.DataFile = db;
  common::ReportQueue manq;
  EXPECT_EQ(start(manq, config, logger, rt).error(), "");
  EXPECT_EQ(calls(),
            (Lines{"-N ULVO", "-F ULVO", "-C INPUT -j ULVO", "restore --noflush", "*filter",
                   "-A ULVO -s 10.0.0.2 -j REJECT", "-A ULVO -s 10.0.0.1 -j REJECT", "COMMIT"}));
  EXPECT_EQ(calls6(), (Lines{"-N ULVO", "-F ULVO", "-C INPUT -j ULVO", "restore --noflush",
                             "*filter", "-A ULVO -s 2001:db8::1 -j REJECT",
                             "-A ULVO -s 2001:db8:1:2::/64 -j REJECT", "COMMIT"}));
  const Lines lines = logLines();
  EXPECT_TRUE(contains(lines, "INFO |Initial block ip 2001:db8:1:2::/64"));
  EXPECT_TRUE(contains(lines, "DEBUG|Initial ignore ip 2001:db8::9"));
  // Only canonical texts are blocked: the table is keyed by them.
  EXPECT_TRUE(contains(lines, "WARN |Initial skip invalid ip \"2001:DB8::2\""));
  EXPECT_TRUE(contains(lines, "WARN |Initial skip invalid ip \"2001:db8::/0\""));
}

// A host whose ip6tables is missing or does not work keeps its IPv4
// protection: one Warn at start, IPv6 records left out of the re-block,
// IPv6 reports dropped.
TEST_F(ManagerTest, StartWithoutWorkingIp6tablesWarnsOnceAndKeepsIPv4) {
  // The ending is the same for the three failures; what comes before it names the step that failed
  // and how.
  const std::string off = " - IPv6 offenders will not be blocked";
  const std::string missing = dir.file("missing/ip6tables");
  const struct {
    const char* name;
    const char* failing;  // the ip6tables command that fails, or null: the program is missing
    std::string warn;
  } cases[] = {
      {"program missing", nullptr,
       "WARN |Failed flush ip6tables chain ULVO fork/exec " + missing +
           ": no such file or directory" + off},
      {"flush fails (no IPv6 filtering)", "-F ULVO",
       "WARN |Failed flush ip6tables chain ULVO exit status 3" + off},
      {"jump fails", "-I INPUT 1 -j ULVO",
       "WARN |Failed insert ip6tables jump INPUT -> ULVO exit status 3" + off},
  };
  const std::string old = ";2023-01-01T00:00:00Z;2023-01-01T00:00:00Z;";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    Runtime r = rt;
    // A copy for each case, so the missing program set for the first does not carry over to the
    // next.
    firewall::Tools t = tools;
    // Takes t by reference because the path of its ip6tables may still be changed further down. A
    // copy taken here would keep the working program. It also means t has to live until start has
    // returned.
    r.setUpFirewall = [&t](firewall::Mode mode, const logging::Logger& l) {
      return firewall::setUp(mode, l, t);
    };
    if (c.failing) {
      failCommand(c.failing, 3, true);
      // A failing check says that the jump is not there yet. Without it the insert would never
      // run, and the case of the failing jump would have nothing to fail.
      failCommand("-C INPUT -j ULVO", 1, true);
    } else {
      t.ip6tables.iptables = missing;
    }
    writeFile(db, "10.0.0.1" + old + std::to_string(kNow - 100) + ";1;true;\"ssh\";-\n" +
                      "2001:db8::1" + old + std::to_string(kNow - 100) + ";1;true;\"ssh\";-\n");
    conf::Config config;
    config.Common.DataFile = db;
    common::ReportQueue manq;
    // The blocker thread takes a report of each family.
    {
      // Kept in a variable so that the blocker goes on running while the reports are handled; it
      // stops when the scope ends. The queue is declared outside and so outlives it.
      common::Result<std::unique_ptr<BlockerThread>> started = start(manq, config, logger, r);
      ASSERT_TRUE(started.ok()) << started.error();
      // The IPv6 report goes in first. Once the firewall command for the IPv4 one is seen, the
      // loop has already dealt with the other, and its warning is in the log.
      manq.put({"2001:db8::2", "ssh"});
      manq.put({"192.0.2.2", "ssh"});
      // The block command comes after the block's log line.
      EXPECT_TRUE(testsupport::waitUntil(
          [&] { return contains(calls(), "-A ULVO -s 192.0.2.2 -j REJECT"); }));
    }  // the blocker stops here
    const Lines lines = logLines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.rfind("WARN |", 0) == 0; }),
              3)
        << "the start-up Warn, the skipped record and the dropped report";
    EXPECT_TRUE(contains(lines, c.warn));
    EXPECT_TRUE(contains(
        lines, "WARN |Initial skip ip 2001:db8::1 - IPv6 offenders are not blocked on this host"));
    EXPECT_TRUE(contains(
        lines, "WARN |Blocker drop invalid ip \"2001:db8::2\" rule \"ssh\" - not an IPv4 address"));
    EXPECT_TRUE(contains(lines, "INFO |Initial block ip 10.0.0.1"));
    EXPECT_TRUE(contains(lines, "INFO |Block new bad IP 192.0.2.2 -"));
    // No rule may be appended for IPv6, neither from the stored record nor from the report, even
    // where the ip6tables program itself is there and only one of its commands fails.
    for (const std::string& call : calls6())
      EXPECT_EQ(call.find("-A ULVO"), std::string::npos) << call;
    EXPECT_TRUE(contains(calls(), "-A ULVO -s 192.0.2.2 -j REJECT"));
  }
}

TEST_F(ManagerTest, StartWithEmptyDatabaseAndDockerSupport) {
  conf::Config config;
  config.Common.DataFile = db;
  config.Settings.SupportDocker = true;
  common::ReportQueue manq;
  // In a child: the set-up's Docker hook watcher is not the blocker's, and
  // its stop does not end it.
  EXPECT_EQ(inChild([&] { (void)start(manq, config, logger, rt); }), 0);
  // At least two lines, not exactly two: the watcher runs beside the start and may add its own.
  Lines lines = logLines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "INFO |Load database with 0 records");
  EXPECT_EQ(lines[1], "INFO |Docker support enabled - start watcher for chain DOCKER-USER");
  EXPECT_EQ(access(db.c_str(), F_OK), 0) << "the missing database was created";
  // An empty database gives nothing to block, so no command may append a rule.
  for (const std::string& call : calls()) EXPECT_NE(call.rfind("-A ", 0), 0u) << call;
}

TEST_F(ManagerTest, StartFatalWhenTheChainCannotBeFlushedOrHooked) {
  conf::Config config;
  config.Common.DataFile = db;
  common::ReportQueue manq;

  // For IPv4 the failed flush ends the start, where the same failure of ip6tables only warns. The
  // calls below stop right at the flush: the jump is not even checked.
  failCommand("-F ULVO", 1);
  common::Result<std::unique_ptr<BlockerThread>> started = start(manq, config, logger, rt);
  EXPECT_FALSE(started.ok()) << "nothing was started";
  EXPECT_EQ(started.error(), "Failed flush chain ULVO exit status 1");
  EXPECT_EQ(calls(), (Lines{"-N ULVO", "-F ULVO"}));

  // Lets the second start get past the flush, so that it reaches the jump. There the failing check
  // leads to the insert, and the insert's own status 3 ends up in the message.
  clearFailure("-F ULVO");
  failCommand("-C INPUT -j ULVO", 1);
  failCommand("-I INPUT 1 -j ULVO", 3);
  EXPECT_EQ(start(manq, config, logger, rt).error(),
            "Failed insert jump INPUT -> ULVO exit status 3");
}

// A firewall program that hangs is killed at the time limit and counts as
// failed, so the step's usual Fatal or fallback follows, naming the limit.
TEST_F(ManagerTest, HangingFirewallProgramIsKilledAndCountsAsFailed) {
  conf::Config config;
  config.Common.DataFile = db;
  common::ReportQueue manq;
  struct Case {
    const char* name;
    // Arguments of the commands that never return, and of those that fail at once with status 1.
    // The second list only steers the code to the step under test, as the failing check does for
    // the jump.
    Lines hang, fail;
    std::function<std::string()> step;  // gives the Fatal text, or what the fallback did
    std::string result;
  };
  auto starting = [&] { return start(manq, config, logger, rt).error(); };
  const Case cases[] = {
      {"start-up: flush",
       {"-F ULVO"},
       {},
       starting,
       "Failed flush chain ULVO timed out after 300 ms"},
      {"start-up: jump",
       {"-I INPUT 1 -j ULVO"},
       {"-C INPUT -j ULVO"},
       starting,
       "Failed insert jump INPUT -> ULVO timed out after 300 ms"},
      {"blocker: block",
       {"-A ULVO -s 192.0.2.9 -j REJECT"},
       {},
       [&] {
         // Built when the step runs, which is after the short time limit has been set on tools.
         rt.firewall = firewall::iptablesFirewall(tools);
         return handle("192.0.2.9");
       },
       "Error by executing block command for 192.0.2.9 timed out after 300 ms"},
      {"re-block: the batch falls back to single commands",
       {"restore"},
       {},
       [&] {
         rt.firewall = firewall::iptablesFirewall(tools);
         // Blocked at this very moment, so the pass has to block it again. The restore program
         // hangs, is killed, and the address must still get in by a command of its own.
         put(record("192.0.2.1", kNow, 1, true));
         reblockPass(blocker(), kNow);
         EXPECT_TRUE(find("192.0.2.1")->blocked);
         Lines singles = singleCommands();
         // An empty list has no last element. The empty text then simply differs from the expected
         // command, and the case fails with a readable message.
         return singles.empty() ? std::string() : singles.back();
       },
       "-A ULVO -s 192.0.2.1 -j REJECT"},
  };
  // Short enough to keep the test quick; the three messages above quote this number.
  tools.iptables.timeout = std::chrono::milliseconds(300);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    for (const std::string& args : c.hang) hangCommand(args);
    for (const std::string& args : c.fail) failCommand(args, 1);
    EXPECT_EQ(c.step(), c.result);
  }
}

// ---------------------------------------------------------------------------
// The real firewall, inside the test's private network namespace.

TEST_F(RealFirewall, RestartOverAnEarlierRunLeavesOneRulePerBlockAndOneJump) {
  // Rules and jump left by an earlier run.
  ASSERT_EQ(iptables({"-N", "ULVO"}).status, 0);
  // One address whose block is over by the database below and one whose block still holds. The
  // first rule has to go, and the second must not end up there twice.
  for (const char* ip : {"198.51.100.1", "198.51.100.2"})
    ASSERT_EQ(iptables({"-A", "ULVO", "-s", ip, "-j", "REJECT"}).status, 0);
  ASSERT_EQ(iptables({"-I", "INPUT", "1", "-j", "ULVO"}).status, 0);

  const int64_t now = time(nullptr);
  auto line = [](const std::string& ip, int64_t lastts, int counter, bool blocked) {
    return ip + ";2024-05-01T13:45:10Z;2024-05-01T13:45:10Z;" + std::to_string(lastts) + ";" +
           std::to_string(counter) + ";" + (blocked ? "true" : "false") + ";\"ssh\";-\n";
  };
  // The counter decides along with the age: 5000 s is past the hour of a first offence, while 1000
  // s is well within the day of a second.
  writeFile(db,
            line("198.51.100.1", now - 5000, 1, true) +       // block over
                line("198.51.100.2", now - 100, 1, true) +    // still blocked
                line("198.51.100.3", now - 1000, 2, true) +   // still blocked
                line("198.51.100.4", now - 1000, 2, false) +  // lifted through the control socket
                line("0.0.0.0/0", now - 10, 1, true));        // not an address

  conf::Config config;
  config.Common.DataFile = db;
  Runtime real;
  // Answers with an empty host name, so the test does not depend on name lookups.
  real.resolve = [](const std::string&) { return HostName{}; };
  common::ReportQueue manq;
  // The first run starts over the rules laid by hand above, the second over those the first run
  // left. Both must lead to the same chain.
  for (int run = 0; run < 2; ++run)
    ASSERT_EQ(start(manq, config, logger, real).error(), "") << "run " << run;

  testsupport::RunResult chain = iptables({"-S", "ULVO"});
  ASSERT_EQ(chain.status, 0);
  Lines rules = splitLines(chain.out);
  ASSERT_EQ(rules.size(), 3u) << chain.out;
  EXPECT_EQ(rules[0], "-N ULVO");
  Lines sources;
  for (size_t i = 1; i < rules.size(); ++i) {
    EXPECT_NE(rules[i].find("-j REJECT"), std::string::npos) << rules[i];
    sources.push_back(rules[i].substr(0, rules[i].find(" -j")));
  }
  std::sort(sources.begin(), sources.end());
  EXPECT_EQ(sources, (Lines{"-A ULVO -s 198.51.100.2/32", "-A ULVO -s 198.51.100.3/32"}));

  Lines input = splitLines(iptables({"-S", "INPUT"}).out);
  EXPECT_EQ(std::count(input.begin(), input.end(), "-A INPUT -j ULVO"), 1)
      << iptables({"-S", "INPUT"}).out;
  EXPECT_TRUE(contains(logLines(), "WARN |Initial skip invalid ip \"0.0.0.0/0\""));
}

TEST_F(RealFirewall, ReblockBatchGivesWhatOneBlockEachGives) {
  ASSERT_EQ(iptables({"-N", "ULVO"}).status, 0);
  const int64_t now = time(nullptr);
  for (int i = 0; i < 300; ++i)  // blocked, ignored and skipped records
    put(record("10.2." + std::to_string(i / 100) + "." + std::to_string(i % 100),
               i % 3 == 0 ? now - 4000 : now - 100, 1, true));
  // Fed to iptables-restore as it stands, this text would be a second line with a rule for INPUT.
  // The last check of the test, that INPUT holds nothing but its policy, shows that it never got
  // there.
  put(record("10.3.0.1\n-A INPUT -j DROP", now, 1, true));
  put(record("10.3.0.2 -j ACCEPT", now, 1, true));

  Runtime batch, single;
  batch.firewall = firewall::iptablesFirewall();  // the real chains
  firewall::Tools noBatch;
  noBatch.iptables.iptablesRestore = dir.file("missing");  // every batch fails
  single.firewall = firewall::iptablesFirewall(noBatch);
  reblockPass(blocker(batch), now);
  // Taking the log also empties it, so the comparison at the end sees the lines of the second pass
  // alone.
  const Lines batchRules = chainRules(), batchLog = takeLog();
  std::map<std::string, bool> batchBlocked;
  for (auto& [ip, rec] : b.table) batchBlocked[ip] = rec.blocked;

  ASSERT_EQ(iptables({"-F", "ULVO"}).status, 0);
  // The first pass cleared the flag of the records it ignored or skipped. Without setting it again
  // the second pass would start from another table, and the two could not be compared.
  for (auto& [ip, rec] : b.table) rec.blocked = true;  // as stored
  reblockPass(blocker(single), now);
  std::map<std::string, bool> singleBlocked;
  for (auto& [ip, rec] : b.table) singleBlocked[ip] = rec.blocked;

  EXPECT_EQ(batchRules.size(), 1u + 200u);
  EXPECT_EQ(batchRules, chainRules());
  // The order of the lines counts too. Both passes walk the same table, which is not refilled in
  // between, so nothing needs sorting.
  EXPECT_EQ(batchLog, logLines());
  EXPECT_EQ(batchBlocked, singleBlocked);
  EXPECT_EQ(splitLines(iptables({"-S", "INPUT"}).out), Lines{"-P INPUT ACCEPT"});
}

TEST_F(RealFirewall, IPv6RestartLeavesOneRulePerBlockAndBothFamiliesHooked) {
  // Rules and jump left by an earlier run.
  ASSERT_EQ(ip6tables({"-N", "ULVO"}).status, 0);
  for (const char* ip : {"2001:db8::1", "2001:db8::2"})
    ASSERT_EQ(ip6tables({"-A", "ULVO", "-s", ip, "-j", "REJECT"}).status, 0);
  ASSERT_EQ(ip6tables({"-I", "INPUT", "1", "-j", "ULVO"}).status, 0);

  const int64_t now = time(nullptr);
  auto line = [now](const std::string& ip, int64_t age) {
    return ip + ";2024-05-01T13:45:10Z;2024-05-01T13:45:10Z;" + std::to_string(now - age) +
           ";1;true;\"ssh\";-\n";
  };
  // Only the first record is past its hour. The /64 and the IPv4 address are new to the firewall,
  // while 2001:db8::2 already has a rule from the earlier run.
  writeFile(db, line("2001:db8::1", 5000) + line("2001:db8::2", 100) +
                    line("2001:db8:5:6::/64", 50) + line("198.51.100.3", 10));
  conf::Config config;
  config.Common.DataFile = db;
  Runtime real;
  real.resolve = [](const std::string&) { return HostName{}; };
  common::ReportQueue manq;
  for (int run = 0; run < 2; ++run)
    ASSERT_EQ(start(manq, config, logger, real).error(), "") << "run " << run;

  const std::string reject = " -j REJECT --reject-with icmp6-port-unreachable";
  // Unsorted on purpose: the block of 100 s ago comes before the one of 50 s ago.
  EXPECT_EQ(chainRules6(), (Lines{"-N ULVO", "-A ULVO -s 2001:db8::2/128" + reject,
                                  "-A ULVO -s 2001:db8:5:6::/64" + reject}));
  EXPECT_EQ(chainRules(),
            (Lines{"-N ULVO",
                   "-A ULVO -s 198.51.100.3/32 -j REJECT --reject-with icmp-port-unreachable"}));

  // The jumps from INPUT and, as the hook watcher keeps them, from
  // DOCKER-USER: one in each family's chain.
  ASSERT_EQ(iptables({"-N", "DOCKER-USER"}).status, 0);
  ASSERT_EQ(ip6tables({"-N", "DOCKER-USER"}).status, 0);
  // The flags carry what the watcher remembers from one pass to the next, so each family needs a
  // set of its own.
  HookFlags flags, flags6;
  // The first pass puts the jump into DOCKER-USER; the second must find it there and add no other.
  for (int pass = 0; pass < 2; ++pass) {
    hookWatcherPass(flags, logger, firewall::IptablesPrograms{});
    hookWatcherPass(flags6, logger, firewall::ip6tablesPrograms(), true);
  }
  for (auto* program : {&iptables, &ip6tables}) {
    for (const char* parent : {"INPUT", "DOCKER-USER"}) {
      Lines rules = splitLines(program({"-S", parent}).out);
      EXPECT_EQ(std::count(rules.begin(), rules.end(), "-A " + std::string(parent) + " -j ULVO"), 1)
          << parent << (program == &ip6tables ? " (IPv6)" : "");
    }
    // iptables refuses to delete a chain that still holds rules, so it is emptied before it is
    // removed.
    program({"-F", "DOCKER-USER"});
    program({"-X", "DOCKER-USER"});
  }
  EXPECT_TRUE(contains(logLines(),
                       "INFO |HookWatcher ip6tables hooked chain ULVO into DOCKER-USER - docker "
                       "traffic is filtered"));
}

// An administrator who locked himself out and trusted his address is let
// in by the next start, and stays in after the one after.
TEST_F(RealFirewall, StartSkipsRecordsTheTrustListsNowTrust) {
  const int64_t now = time(nullptr);
  auto line = [now](const std::string& ip, bool blocked) {
    return ip + ";2024-05-01T13:45:10Z;2024-05-01T13:45:10Z;" + std::to_string(now - 100) + ";1;" +
           (blocked ? "true" : "false") + ";\"ssh\";-\n";
  };
  // All are 100 s old and first offences, so time alone would block each one marked true. What
  // keeps a record out here is trust or its stored false.
  writeFile(db, line("198.51.100.1", true) +         // trusted by its pattern
                    line("198.51.100.2", true) +     // not trusted
                    line("203.0.113.9", true) +      // inside a trusted network
                    line("203.0.113.10", false) +    // trusted, already lifted
                    line("2001:db8:1::/64", true) +  // holds a trusted address
                    line("2001:db8:2::/64", true));
  conf::Config config;
  config.Common.DataFile = db;
  // The second half matches 2001:db8:1::5, which is no record itself but lies in the blocked
  // 2001:db8:1::/64. Blocking the network would shut out the trusted address, so the whole record
  // is skipped.
  config.Common.TrustedIPPattern =
      common::compilePattern("^198\\.51\\.100\\.1$|^2001:db8:1::5$").value();
  config.Common.TrustedNetworks = {*common::parseNetwork("203.0.113.0/24")};
  Runtime real;
  real.resolve = [](const std::string&) { return HostName{}; };
  common::ReportQueue manq;
  ASSERT_EQ(start(manq, config, logger, real).error(), "");

  // The trusted network gets a RETURN rule ahead of the REJECT rules, since the first match
  // decides. The pattern gives no rule; it only keeps matching records from being blocked.
  EXPECT_EQ(chainRules(),
            (Lines{"-N ULVO", "-A ULVO -s 203.0.113.0/24 -j RETURN",
                   "-A ULVO -s 198.51.100.2/32 -j REJECT --reject-with icmp-port-unreachable"}));
  EXPECT_EQ(chainRules6(),
            (Lines{"-N ULVO",
                   "-A ULVO -s 2001:db8:2::/64 -j REJECT --reject-with icmp6-port-unreachable"}));
  Lines skipped;
  for (const std::string& l : logLines())
    if (l.find("trusted") != std::string::npos) skipped.push_back(l);
  EXPECT_EQ(skipped, (Lines{"INFO |Initial skip trusted ip 198.51.100.1",
                            "INFO |Initial skip trusted ip 2001:db8:1::/64",
                            "INFO |Initial skip trusted ip 203.0.113.9"}));
  // Saved as lifted, before the lines said so: a later start does not ask.
  const std::string saved = readFile(db);
  for (const char* ip : {"198.51.100.1;", "203.0.113.9;", "2001:db8:1::/64;"}) {
    const size_t at = saved.find(ip);
    ASSERT_NE(at, std::string::npos) << ip;
    // Looks only as far as the end of the record's own line, so the false of a later record cannot
    // count for this one.
    EXPECT_NE(saved.substr(at, saved.find('\n', at) - at).find(";false;"), std::string::npos) << ip;
  }
  Lines all = logLines();
  // Compares places in the log. A missing save line would be found at the end, behind the skip
  // line, and fail the check as well. The 6 says that skipped records stay in the database.
  EXPECT_LT(std::find(all.begin(), all.end(), saveLine("Initial", 6)) - all.begin(),
            std::find(all.begin(), all.end(), skipped[0]) - all.begin());

  // With the trust taken away again, only the saved flag can keep the three addresses out of the
  // chains.
  config.Common.TrustedIPPattern = nullptr;
  config.Common.TrustedNetworks.clear();
  takeLog();
  ASSERT_EQ(start(manq, config, logger, real).error(), "");
  EXPECT_EQ(chainRules().size(), 2u);
  EXPECT_EQ(chainRules6().size(), 2u);
}
