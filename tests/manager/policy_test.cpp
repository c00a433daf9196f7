// The block policy in the blocker: a rule's schedule and permanent steps,
// watching rules, the host's own addresses and port-scoped blocks, and how
// their terms live in the database.
#include "common/policy.h"

#include <gtest/gtest.h>

#include "manager/admin.h"
#include "manager/fixture.h"
#include "manager/ipdb.h"

using namespace manager;
using namespace managertest;
using testsupport::readFile;
using testsupport::writeFile;

namespace {

TEST(Policy, DurationsSchedulesAndPortsReadAndShowAlike) {
  const struct {
    const char* text;
    std::optional<int64_t> seconds;
  } durations[] = {{"90", 90},
                   {"90s", 90},
                   {"10m", 600},
                   {"1h", 3600},
                   {"1d", 86400},
                   {"1w", 604800},
                   {"forever", common::kForever},
                   {"0m", std::nullopt},
                   {"-1h", std::nullopt},
                   {"+1h", std::nullopt},
                   {"1x", std::nullopt},
                   {"h", std::nullopt},
                   {"", std::nullopt},
                   {"1H", std::nullopt},
                   {"99999999999999999w", std::nullopt}};
  for (const auto& d : durations) {
    EXPECT_EQ(common::parseDuration(d.text), d.seconds) << d.text;
    if (d.seconds) {
      EXPECT_EQ(common::parseDuration(common::durationText(*d.seconds)), d.seconds);
    }
  }
  EXPECT_EQ(common::durationText(5400), "90m");
  EXPECT_EQ(common::durationText(61), "61s");

  EXPECT_EQ(common::parseSchedule(" 10m\t1h  forever\n"),
            (std::vector<int64_t>{600, 3600, common::kForever}));
  EXPECT_EQ(common::scheduleText({600, 3600, common::kForever}), "10m 1h forever");
  for (const char* bad : {"", "  ", "10m x", "10m,1h"})
    EXPECT_FALSE(common::parseSchedule(bad)) << bad;

  EXPECT_EQ(common::parsePorts("443, 80,443"), (std::vector<uint16_t>{80, 443}));
  EXPECT_EQ(common::portsText({25, 465, 587}), "25,465,587");
  EXPECT_EQ(common::parsePorts("1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,15")->size(), 15u);
  for (const char* bad :
       {"", "0", "65536", "22-25", "ssh", ",", "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16"})
    EXPECT_FALSE(common::parsePorts(bad)) << bad;

  // The step of a counter: its own, the last one past the end.
  const std::vector<int64_t> steps{600, 3600, common::kForever};
  for (auto [counter, step] :
       {std::pair<int64_t, size_t>{1, 0}, {2, 1}, {3, 2}, {9, 2}, {0, 2}, {-3, 2}})
    EXPECT_EQ(common::stepIndex(steps, counter), step) << counter;
}

class PolicyTest : public ManagerTest {
 protected:
  common::RulePolicy& rule(const std::string& name) { return b.policies.byRule[name]; }
  int64_t end(const std::string& ip) { return blockEndOf(b.table.at(ip)); }
  void lift(const std::string& ip) { ASSERT_EQ(unban(b, ip, "test").outcome, AdminOutcome::done); }
};

TEST_F(PolicyTest, ScheduleGivesItsEndsInOrderAndAPermanentBlockOutlastsEverything) {
  blocker();
  rule("ssh").schedule = {600, 3600, common::kForever};
  const std::string ip = "192.0.2.7";
  handle(ip);
  EXPECT_EQ(end(ip), kNow + 600);
  EXPECT_NE(readFile(db).find(";1;true@" + std::to_string(kNow + 600) + ";\"ssh\";"),
            std::string::npos);
  lift(ip);
  clock += 100;
  handle(ip);
  EXPECT_EQ(end(ip), kNow + 100 + 3600);
  lift(ip);
  handle(ip);
  EXPECT_EQ(end(ip), common::kForever);
  EXPECT_NE(readFile(db).find(";3;true@forever;"), std::string::npos);
  // The step after the last repeats it.
  b.table.at(ip).blocked = false;
  handle(ip);
  EXPECT_EQ(end(ip), common::kForever);

  // Years on, neither the reseter nor the forget delay touch it.
  clock += int64_t{100} * 365 * 86400;
  resetPass();
  ASSERT_TRUE(find(ip));
  EXPECT_TRUE(find(ip)->blocked);

  // Over a restart: loaded, it is blocked again.
  ASSERT_EQ(save(b, "Test").error(), "");
  common::Result<Table> loaded = loadTable(db, logger);
  ASSERT_TRUE(loaded.ok());
  b.table = std::move(loaded).value();
  fw->clear();
  reblockPass(b, clock);
  EXPECT_EQ(fw->calls(), Lines{"blockMany " + ip});
  EXPECT_EQ(end(ip), common::kForever);
}

TEST_F(PolicyTest, ScheduledEndsAreKeptOverAReloadAndForgettingFollowsItsDelay) {
  blocker();
  rule("ssh").schedule = {60};
  b.policies.forgetAfter = 300;
  handle("192.0.2.8");
  // A reload that changes the schedule leaves the block in force alone.
  rule("ssh").schedule = {86400};
  EXPECT_EQ(end("192.0.2.8"), kNow + 60);
  clock += 61;
  resetPass();
  EXPECT_FALSE(find("192.0.2.8")->blocked);
  EXPECT_EQ(fw->calls().back(), "unblockMany 192.0.2.8");
  clock += 300;
  resetPass();
  EXPECT_FALSE(find("192.0.2.8")) << "forgotten after its delay, not fourteen days";
}

TEST_F(PolicyTest, WatchingRulesAndDaemonChangeNothingButSayAndCountIt) {
  blocker();
  rule("probe").mode = common::WatchMode::watch;
  for (int i = 0; i < 2; ++i) handle("192.0.2.9", "probe");
  EXPECT_TRUE(b.table.empty());
  EXPECT_EQ(fw->calls(), Lines{});
  EXPECT_NE(access(db.c_str(), F_OK), 0) << "nothing saved";
  EXPECT_EQ(logLines().back(),
            "INFO |Would block ip 192.0.2.9 - rule \"probe\" for 1h - watch only");
  ASSERT_EQ(b.watched.count("192.0.2.9"), 1u);
  EXPECT_EQ(b.watched.at("192.0.2.9").count, 2);
  EXPECT_EQ(b.counters.watchedByStep.at("1h"), 2);

  // A blocking rule next to it blocks as before.
  handle("192.0.2.10", "ssh");
  EXPECT_EQ(fw->calls(), Lines{"block 192.0.2.10"});

  // A watching daemon: every rule watches, an administrator's ban blocks.
  b.policies.global.mode = common::WatchMode::watch;
  handle("192.0.2.11", "ssh");
  EXPECT_FALSE(find("192.0.2.11"));
  common::Report ban{"192.0.2.12", "manual", common::Origin::control};
  ban.duration = common::kForever;
  ASSERT_TRUE(handleReport(b, ban).ok());
  EXPECT_EQ(end("192.0.2.12"), common::kForever);
  EXPECT_EQ(b.counters.blocksByStep.at("forever"), 1);
  // A ban for a time of its own lengthens a block in force, in place.
  fw->clear();
  ban.ip = "192.0.2.10";
  ASSERT_TRUE(handleReport(b, ban).ok());
  EXPECT_EQ(end("192.0.2.10"), common::kForever);
  EXPECT_EQ(fw->calls(), Lines{});
}

TEST_F(PolicyTest, OwnAddressesAreNeverBlockedUnlessTurnedOff) {
  blocker();
  b.ownAddresses = {"192.0.2.20", "2001:db8::20"};
  for (const char* ip : {"192.0.2.20", "2001:db8:0:0::20"}) {
    handle(ip);
    EXPECT_EQ(logLines().back(), "WARN |Blocker drop loopback ip \"" +
                                     *common::canonicalAddress(ip) +
                                     "\" rule \"ssh\" - never blocked");
  }
  EXPECT_TRUE(b.table.empty());
  b.policies.trustOwnAddresses = false;
  handle("192.0.2.20");
  EXPECT_TRUE(find("192.0.2.20"));
}

TEST_F(PolicyTest, PortScopedBlocksGrowToTheUnionAndLiftWithTheirPorts) {
  blocker();
  rule("ssh").ports = {22};
  rule("mail").ports = {25, 587};
  const std::string ip = "192.0.2.30";
  handle(ip, "ssh");
  handle(ip, "mail");
  handle(ip, "ssh");  // a longer share of port 22: the firewall stays
  EXPECT_EQ(fw->calls(), (Lines{"blockPorts 192.0.2.30 22", "blockPorts 192.0.2.30 22,25,587",
                                "unblockPorts 192.0.2.30 22"}));
  EXPECT_EQ(blockTerms(b.table.at(ip)).ports, (std::vector<uint16_t>{22, 25, 587}));
  // A rule of every port takes over the whole address.
  handle(ip, "web");
  const Lines calls = fw->calls();
  EXPECT_EQ(Lines(calls.end() - 2, calls.end()),
            (Lines{"block 192.0.2.30", "unblockPorts 192.0.2.30 22,25,587"}));
  EXPECT_TRUE(blockTerms(b.table.at(ip)).ports.empty());

  handle("192.0.2.31", "ssh");
  clock += 3601;
  fw->clear();
  resetPass();
  // 192.0.2.30 keeps the week its fourth offence gave it.
  EXPECT_EQ(fw->calls(), Lines{"unblockPorts 192.0.2.31 22"});
}

// Each rule's share of a block ends on its own: the block narrows to the
// shares left, then goes with the last; over a restart too.
TEST_F(PolicyTest, EachRulesShareOfABlockEndsOnItsOwn) {
  blocker();
  rule("ssh") = {{60}, common::WatchMode::block, {22}};
  rule("mail") = {{600}, common::WatchMode::block, {25}};
  const std::string ip = "192.0.2.32";
  handle(ip, "ssh");
  handle(ip, "mail");
  EXPECT_NE(readFile(db).find(";true@" + std::to_string(kNow + 60) + ":22@" +
                              std::to_string(kNow + 600) + ":25;"),
            std::string::npos)
      << readFile(db);
  ASSERT_EQ(save(b, "Test").error(), "");
  common::Result<Table> loaded = loadTable(db, logger);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(blockTerms(loaded->at(ip)).shares.size(), 2u);

  fw->clear();
  clock += 61;
  resetPass();
  EXPECT_EQ(fw->calls(), (Lines{"blockPorts 192.0.2.32 25", "unblockPorts 192.0.2.32 22,25"}));
  EXPECT_EQ(logLines().back(), "INFO |Reset ip 192.0.2.32 - - still blocked on ports 25");
  EXPECT_TRUE(find(ip)->blocked);

  // A start meanwhile blocks what is left, the ended share dropped.
  b.table = std::move(loaded).value();
  fw->clear();
  reblockPass(b, clock);
  EXPECT_EQ(fw->calls(), Lines{"blockPorts 192.0.2.32 25"});

  fw->clear();
  clock += 540;
  resetPass();
  EXPECT_EQ(fw->calls(), Lines{"unblockPorts 192.0.2.32 25"});
  EXPECT_FALSE(find(ip)->blocked);
}

TEST_F(PolicyTest, TheDatabaseKeepsTermsOnlyWhereTheyDifferAndOldFilesMeanTheSame) {
  // What the blocked field may hold, and what a record makes of it.
  const struct {
    const char* field;
    bool blocked;
    int64_t end;  // 0: the default schedule's
    const char* ports;
    bool error;
  } cases[] = {
      {"true", true, 0, "", false},
      {"false", false, 0, "", false},
      {"true@1700000600", true, 1700000600, "", false},
      {"true@forever", true, common::kForever, "", false},
      {"true@forever:22,80", true, common::kForever, "22,80", false},
      {"true@1700000600:22@1700007200:80", true, 1700007200, "22,80", false},
      {"true@1700000600:22@forever", true, common::kForever, "", false},
      {"true@1700000600:22@", true, 0, "", true},
      {"true@", true, 0, "", true},
      {"true@soon", true, 0, "", true},
      {"true@5:0", true, 0, "", true},
      {"yes@5", true, 0, "", true},
  };
  for (const auto& c : cases) {
    fresh();
    writeFile(db, std::string("192.0.2.40;x;y;1700000000;1;") + c.field + ";\"ssh\";-\n");
    common::Result<Table> t = loadTable(db, logger);
    ASSERT_TRUE(t.ok()) << c.field;
    const IPRecord& rec = t->at("192.0.2.40");
    EXPECT_EQ(rec.blocked, c.blocked) << c.field;
    const BlockTerms terms = blockTerms(rec);
    EXPECT_EQ(terms.end, c.end ? c.end : 1700003600) << c.field;
    EXPECT_EQ(common::portsText(terms.ports), c.ports) << c.field;
    EXPECT_EQ(!logLines().empty(), c.error) << c.field;
    // Written back as read, a bad field as the plain "true" it stands for.
    ASSERT_EQ(saveTable(t.value(), "Test", db, logger).error(), "");
    const std::string written = c.error ? "true" : c.field;
    EXPECT_EQ(readFile(db), "192.0.2.40;x;y;1700000000;1;" + written + ";\"ssh\";-\n") << c.field;
  }
  // An end equal to the default one is no term of its own.
  IPRecord rec = makeRecord("x", "y", 1700000000, 2, true, "\"ssh\"", "-");
  setBlockTerms(rec, {1700000000 + 86400, {}});
  EXPECT_EQ(recordLine("192.0.2.41", rec), "192.0.2.41;x;y;1700000000;2;true;\"ssh\";-");
  // A lifted block writes no terms.
  setBlockTerms(rec, {common::kForever, {22}});
  rec.blocked = false;
  EXPECT_EQ(recordLine("192.0.2.41", rec), "192.0.2.41;x;y;1700000000;2;false;\"ssh\";-");
}

}  // namespace
