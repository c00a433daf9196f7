// The blocker: one report at a time, and its loop under load.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <filesystem>
#include <map>
#include <thread>

#include "manager/datetime.h"
#include "manager/fixture.h"

using namespace manager;
using namespace managertest;
using testsupport::readFile;
using testsupport::splitLines;
using testsupport::writeFile;

TEST(BlockEnd, FollowsTheScheduleAndSaturatesInsteadOfOverflowing) {
  EXPECT_EQ(blockEnd(1000, 1), 4600);
  EXPECT_EQ(blockEnd(1000, 2), 87400);
  for (int64_t counter : {int64_t{0}, int64_t{3}, int64_t{-2}, INT64_MAX, INT64_MIN})
    EXPECT_EQ(blockEnd(1000, counter), 605800);
  EXPECT_EQ(blockEnd(INT64_MAX - 10, 1), INT64_MAX);
  EXPECT_EQ(blockEnd(INT64_MIN, 1), INT64_MIN + 3600);
}

// ---------------------------------------------------------------------------
// Blocker

TEST_F(ManagerTest, BlockerDropsAnythingButAnAddressBeforeAnyLookup) {
  std::vector<std::string> bad = testsupport::hostileAddresses();
  bad.push_back("::1/128");
  Lines expected;
  for (const std::string& ip : bad) {
    handle(ip);
    const std::string quoted = logging::quote(ip);
    expected.push_back("INFO |Blocker got bad ip " + quoted + " rule \"ssh\"");
    expected.push_back("WARN |Blocker drop invalid ip " + quoted +
                       " rule \"ssh\" - not an IPv4 address");
  }
  // A line break in an address breaks its log line there, as the log shows it.
  std::string text;
  for (const std::string& line : expected) text += line + "\n";
  EXPECT_EQ(logLines(), splitLines(text));
  EXPECT_EQ(lookups, 0);
  EXPECT_EQ(fw->calls(), Lines{});
  EXPECT_TRUE(b.table.empty());
  EXPECT_NE(access(db.c_str(), F_OK), 0) << "nothing was saved";
}

// Loopback addresses never reach the firewall, whatever the trust lists
// say: not from a report (before any look-up), nor from the database of a
// version that blocked them.
TEST_F(ManagerTest, BlockerNeverBlocksLoopback) {
  for (const char* ip : {"127.0.0.1", "127.200.0.9"}) {
    handle(ip, "ssh");
    EXPECT_EQ(takeLog(), (Lines{"INFO |Blocker got bad ip \"" + std::string(ip) + "\" rule \"ssh\"",
                                "WARN |Blocker drop loopback ip \"" + std::string(ip) +
                                    "\" rule \"ssh\" - never blocked"}));
  }
  EXPECT_EQ(lookups, 0);
  EXPECT_TRUE(b.table.empty());
  EXPECT_NE(access(db.c_str(), F_OK), 0) << "nothing was saved";

  put(record("127.0.0.1", kNow, 1, true));
  reblockPass(blocker(), kNow);
  EXPECT_EQ(takeLog(), Lines{"WARN |Initial skip loopback ip \"127.0.0.1\""});
  EXPECT_FALSE(find("127.0.0.1")->blocked);
  EXPECT_EQ(fw->calls(), Lines{});
}

// What is blocked is judged whole, with the prefix applied: an address
// that is harmless alone may name a network holding ::1. Such a report is
// dropped as loopback, before any look-up, whatever the prefix; addresses
// no host has (unspecified, multicast, broadcast) are dropped as invalid.
TEST_F(ManagerTest, BlockerNeverBlocksANetworkHoldingLoopbackNorUnspecifiedNorMulticast) {
  struct Case {
    const char* ip;
    const char* logged;  // the canonical address the drop names
  };
  const Case dropped[] = {
      {"::2", "::2"},
      {"::0.0.0.2", "::2"},
      {"::ffff:127.0.0.2", "127.0.0.2"},
  };
  for (int prefix : {128, 64}) {
    for (const Case& c : dropped) {
      if (prefix == 128 && std::string(c.logged) == "::2") continue;  // blocked alone, below
      fresh();
      lookups = 0;
      b.ipv6Prefix = prefix;
      handle(c.ip);
      EXPECT_EQ(takeLog(),
                (Lines{"INFO |Blocker got bad ip \"" + std::string(c.ip) + "\" rule \"ssh\"",
                       "WARN |Blocker drop loopback ip \"" + std::string(c.logged) +
                           "\" rule \"ssh\" - never blocked"}))
          << c.ip << " prefix " << prefix;
      EXPECT_EQ(lookups, 0) << c.ip;
      EXPECT_TRUE(b.table.empty()) << c.ip;
      EXPECT_EQ(fw->calls(), Lines{}) << c.ip;
    }
  }

  const char* invalid[] = {"::",        "0.0.0.0",         "ff02::1",          "224.0.0.1",
                           "239.1.2.3", "255.255.255.255", "::ffff:224.0.0.1", "::ffff:0.0.0.0"};
  for (int prefix : {128, 64}) {
    for (const char* ip : invalid) {
      fresh();
      lookups = 0;
      b.ipv6Prefix = prefix;
      handle(ip);
      EXPECT_EQ(takeLog(),
                (Lines{"INFO |Blocker got bad ip \"" + std::string(ip) + "\" rule \"ssh\"",
                       "WARN |Blocker drop invalid ip \"" + std::string(ip) +
                           "\" rule \"ssh\" - not an IPv4 address"}))
          << ip << " prefix " << prefix;
      EXPECT_EQ(lookups, 0) << ip;
      EXPECT_TRUE(b.table.empty()) << ip;
      EXPECT_EQ(fw->calls(), Lines{}) << ip;
    }
  }

  // Alone, ::2 is an address like any other; so is a normal one in a /64.
  const std::pair<int, const char*> blocked[] = {
      {128, "::2"}, {64, "2001:db8::1"}, {128, "2001:db8::1"}, {64, "192.0.2.1"}};
  for (const auto& [prefix, ip] : blocked) {
    fresh();
    b.ipv6Prefix = prefix;
    handle(ip);
    const std::string source = common::blockedSource(ip, prefix);
    EXPECT_EQ(logLines().back(), "INFO |Block new bad IP " + source + " -") << ip;
    EXPECT_EQ(fw->calls(), Lines{"block " + source}) << ip << " prefix " << prefix;
  }

  // A database from a version that blocked such a network is not followed.
  fresh();
  put(record("::/64", kNow, 1, true));
  reblockPass(blocker(), kNow);
  EXPECT_EQ(takeLog(), Lines{"WARN |Initial skip loopback ip \"::/64\""});
  EXPECT_FALSE(find("::/64")->blocked);
  EXPECT_EQ(fw->calls(), Lines{});
}

struct TrustCase {
  const char* name;
  const char* trustedDNS;
  const char* trustedIP;
  const char* ip;
  const char* hostname;
  bool confirmed;
  Lines lines;  // after "Blocker got bad ip", up to the outcome line
  bool blocked;
};

TEST_F(ManagerTest, BlockerTrustDecisions) {
  const TrustCase cases[] = {
      {"no trust lists",
       "",
       "",
       "192.0.2.7",
       "mail.example.org",
       true,
       {"INFO |Block new bad IP 192.0.2.7 mail.example.org"},
       true},
      {"no host name, pattern matching -",
       "-|example",
       "",
       "192.0.2.7",
       "-",
       false,
       {"INFO |Block new bad IP 192.0.2.7 -"},
       true},
      {"name does not match",
       "example\\.org",
       "",
       "192.0.2.7",
       "mail.example.net",
       true,
       {"INFO |Block new bad IP 192.0.2.7 mail.example.net"},
       true},
      {"confirmed match shows the match",
       "example\\.org",
       "",
       "192.0.2.7",
       "mail.example.org",
       true,
       {"INFO |Blocker skip trusted hostname example.org"},
       false},
      {"unconfirmed match is faked",
       "example\\.org",
       "",
       "192.0.2.7",
       "mail.example.org",
       false,
       {"WARN |Blocker faked hostname \"mail.example.org\" ip 192.0.2.7 is not forward-confirmed"
        " - block anyway",
        "INFO |Block new bad IP 192.0.2.7 mail.example.org"},
       true},
      {"faked name but trusted address",
       "example\\.org",
       "192\\.0\\.2\\.7",
       "192.0.2.7",
       "mail.example.org",
       false,
       {"WARN |Blocker faked hostname \"mail.example.org\" ip 192.0.2.7 is not forward-confirmed"
        " - block anyway",
        "INFO |Blocker skip trusted IP 192.0.2.7"},
       false},
      {"optional group matches at the start",
       "(mail)?",
       "",
       "192.0.2.7",
       "mail.example.org",
       true,
       {"INFO |Blocker skip trusted hostname mail"},
       false},
      {"optional group matches empty first",
       "(mail)?",
       "",
       "192.0.2.7",
       "smtp.mail.example.org",
       true,
       {"INFO |Block new bad IP 192.0.2.7 smtp.mail.example.org"},
       true},
      {"unanchored address pattern, longer address",
       "",
       "10.0.0.1",
       "110.0.0.19",
       "-",
       false,
       {"INFO |Blocker skip trusted IP 110.0.0.19"},
       false},
      {"unanchored address pattern, trailing digits",
       "",
       "10.0.0.1",
       "10.0.0.123",
       "-",
       false,
       {"INFO |Blocker skip trusted IP 10.0.0.123"},
       false},
      {"address pattern without match",
       "",
       "10.0.0.1",
       "10.0.0.2",
       "-",
       false,
       {"INFO |Block new bad IP 10.0.0.2 -"},
       true},
      {"address pattern matching only empty text",
       "",
       "x?",
       "10.0.0.2",
       "-",
       false,
       {"INFO |Block new bad IP 10.0.0.2 -"},
       true},
  };
  for (const TrustCase& c : cases) {
    SCOPED_TRACE(c.name);
    fresh(4);
    hosts[c.ip] = HostName{c.hostname, c.confirmed};

    handle(c.ip, "ssh", trust(c.trustedDNS, c.trustedIP));

    Lines expected = {"INFO |Blocker got bad ip \"" + std::string(c.ip) + "\" rule \"ssh\""};
    expected.insert(expected.end(), c.lines.begin(), c.lines.end());
    EXPECT_EQ(logLines(), expected);
    EXPECT_EQ(find(c.ip).has_value(), c.blocked);
    EXPECT_EQ(fw->calls(), c.blocked ? Lines{"block " + std::string(c.ip)} : Lines{});
  }
}

TEST_F(ManagerTest, BlockerNewThenAlreadyBlockedThenKnownAgain) {
  hosts["198.51.100.23"] = {"bad.example.net", true};
  handle("198.51.100.23", "ssh");

  std::optional<IPRecord> rec = find("198.51.100.23");
  ASSERT_TRUE(rec);
  EXPECT_EQ(recordLine("198.51.100.23", *rec), "198.51.100.23;" + rfc3339(kNow) + ";" +
                                                   rfc3339(kNow) + ";" + std::to_string(kNow) +
                                                   ";1;true;\"ssh\";bad.example.net");
  EXPECT_EQ(readFile(db), recordLine("198.51.100.23", *rec) + "\n");
  EXPECT_EQ(fw->calls(), Lines{"block 198.51.100.23"});

  // Still blocked: only the line, nothing changes.
  clock += 10;
  const std::string fileBefore = readFile(db);
  handle("198.51.100.23", "web");
  EXPECT_EQ(recordLine("198.51.100.23", *find("198.51.100.23")), recordLine("198.51.100.23", *rec));
  EXPECT_EQ(readFile(db), fileBefore);
  EXPECT_EQ(fw->calls().size(), 1u);
  EXPECT_EQ(logLines().back(), "INFO |The ip 198.51.100.23 is already bocked");

  // The reseter lifted the block: counter up, firstdt kept, the rest new.
  b.table["198.51.100.23"].blocked = false;
  clock += 5000;
  hosts["198.51.100.23"] = {"-", false};
  handle("198.51.100.23", "web");
  IPRecord renewed = *find("198.51.100.23");
  EXPECT_EQ(recordLine("198.51.100.23", renewed),
            "198.51.100.23;" + rfc3339(kNow) + ";" + rfc3339(kNow + 5010) + ";" +
                std::to_string(kNow + 5010) + ";2;true;\"web\";-");
  EXPECT_EQ(readFile(db), recordLine("198.51.100.23", renewed) + "\n");
  EXPECT_EQ(fw->calls(), (Lines{"block 198.51.100.23", "block 198.51.100.23"}));
  Lines lines = logLines();
  EXPECT_EQ(Lines(lines.end() - 3, lines.end()),
            (Lines{"INFO |Blocker got bad ip \"198.51.100.23\" rule \"web\"",
                   saveLine("Blocker", 1), "INFO |Block known bad IP 198.51.100.23 - counter 2"}));
}

TEST_F(ManagerTest, BlockerCounterAtTheTopOfTheRangeDoesNotOverflow) {
  put(record("192.0.2.5", 0, INT64_MAX, false));
  handle("192.0.2.5");
  EXPECT_EQ(find("192.0.2.5")->counter, INT64_MAX);
  EXPECT_EQ(logLines().back(), "INFO |Block known bad IP 192.0.2.5 - counter 9223372036854775807");
}

TEST_F(ManagerTest, BlockerChangesTableThenSavesThenLogsThenBlocks) {
  put(record("192.0.2.1", 0, 4, false));
  handle("192.0.2.1");
  // What the firewall found when it was asked: the saved record and the
  // block line as the last line of the log.
  const AtCall then = at("block 192.0.2.1");
  EXPECT_EQ(then.db, recordLine("192.0.2.1", *find("192.0.2.1")) + "\n");
  EXPECT_EQ(then.log,
            (Lines{"INFO |Blocker got bad ip \"192.0.2.1\" rule \"ssh\"", saveLine("Blocker", 1),
                   "INFO |Block known bad IP 192.0.2.1 - counter 5"}));
}

TEST_F(ManagerTest, BlockerFailedBlockIsFatalAfterTheSave) {
  fw->failCall("block 192.0.2.9", "exit status 4");
  EXPECT_EQ(handle("192.0.2.9"), "Error by executing block command for 192.0.2.9 exit status 4");
  EXPECT_EQ(logLines().back(), "INFO |Block new bad IP 192.0.2.9 -");
  Table saved = loadTable(db, logger).value();
  ASSERT_EQ(saved.count("192.0.2.9"), 1u);
  EXPECT_TRUE(saved["192.0.2.9"].blocked);
  EXPECT_EQ(saved["192.0.2.9"].counter, 1);
}

// A failed block repairs a firewall another tool flushed first; when the
// repair fails too, its Fatal ends the daemon, the record saved before.
TEST_F(ManagerTest, BlockerFailedBlockAndFailedRepairIsFatal) {
  rt.firewall = firewall::iptablesFirewall(tools);  // the scripts, which can lose the chain
  failCommand("-A ULVO -s 192.0.2.9 -j REJECT", 4);
  failCommand("-C INPUT -j ULVO", 1);
  failCommand("-F ULVO", 1);
  EXPECT_EQ(handle("192.0.2.9"),
            "Firewall check: chain ULVO has no jump from INPUT - rebuild failed flush chain ULVO "
            "exit status 1");
  EXPECT_TRUE(find("192.0.2.9")->blocked);
}

// The fleet hears of a block only once its firewall rule is in, of no
// report that did not lead to a block, and of none that came from the
// fleet: what tells is the report's origin, not its rule's name.
TEST_F(ManagerTest, BlockerTellsOnBlockAfterEachLocalBlockThatTookEffect) {
  struct Told {
    std::string ip, rule;
    int64_t counter;
    size_t callsBefore;  // firewall commands run when it was told
    bool operator==(const Told&) const = default;
  };
  std::vector<Told> told;
  rt.onBlock = [&](const std::string& ip, const std::string& rule, int64_t counter) {
    told.push_back({ip, rule, counter, fw->calls().size()});
  };
  handle("192.0.2.1", "ssh");
  handle("192.0.2.1", "web");  // already blocked
  b.table["192.0.2.1"].blocked = false;
  handle("192.0.2.1", "trap");  // known offender again
  b.table["192.0.2.1"].blocked = false;
  const common::Report fromFleet{"192.0.2.1", "trap", common::Origin::fleet, "web-2"};
  EXPECT_EQ(manager::handleReport(b, fromFleet).error(), "");
  handle("192.0.2.2", "ssh", trust("", "^192\\.0\\.2\\.2$"));
  handle("192.0.2.256");
  fw->failCall("block 192.0.2.3", "exit status 4");
  EXPECT_NE(handle("192.0.2.3"), "");
  EXPECT_EQ(told, (std::vector<Told>{{"192.0.2.1", "ssh", 1, 1}, {"192.0.2.1", "trap", 2, 2}}));
  EXPECT_EQ(fw->calls(),
            (Lines{"block 192.0.2.1", "block 192.0.2.1", "block 192.0.2.1", "block 192.0.2.3"}))
      << "the fleet's block was made all the same";
  EXPECT_EQ(rule(b.table.at("192.0.2.1")), "\"fleet:web-2:trap\"");
}

// ---------------------------------------------------------------------------
// Group commit: reports taken together are decided in order, saved once,
// then logged and blocked in order, one batch per family.

namespace {
// Runs the blocker loop until the queue is empty; gives its Fatal text.
// Tasks go before waiting reports, so the stop is posted once every report
// has left the queue; the window in hand is committed before the loop takes
// it.
std::string runUntilDrained(Blocker& b, common::ReportQueue& queue) {
  std::string fatal = "not run";
  std::thread loop([&] { fatal = runBlocker(b, queue).error(); });
  EXPECT_TRUE(testsupport::waitUntil([&] { return queue.size() == 0; }));
  queue.post([&b] { b.stop = true; });
  loop.join();
  return fatal;
}
std::vector<Decision> decideAll(Blocker& b, const Lines& ips) {
  std::vector<Decision> decisions;
  for (const std::string& ip : ips) decisions.push_back(decideReport(b, {ip, "ssh"}));
  return decisions;
}
std::string blockMany(const Lines& ips) {
  std::string call = "blockMany";
  for (const std::string& ip : ips) call += " " + ip;
  return call;
}
}  // namespace

TEST_F(ManagerTest, GroupCommitSavesOnceThenLogsEachThenBlocksInOneBatch) {
  put(record("192.0.2.2", 0, 1, false));
  std::vector<Decision> decisions =
      decideAll(blocker(),
                {"192.0.2.1", "192.0.2.2", "192.0.2.1", "192.0.2.300", "2001:db8::5", "192.0.2.3"});
  EXPECT_EQ(fw->calls(), Lines{}) << "nothing reaches the firewall before the save";
  EXPECT_FALSE(std::filesystem::exists(db)) << "nor the file";
  EXPECT_EQ(commitDecisions(b, decisions).error(), "");

  // One batch per family, IPv4 first, each in the window's order.
  const std::string batch4 = blockMany({"192.0.2.1", "192.0.2.2", "192.0.2.3"});
  EXPECT_EQ(fw->calls(), (Lines{batch4, blockMany({"2001:db8::5"})}));
  // What the IPv4 batch, the first firewall step, found when it ran: every
  // block of the window saved, and each log line after the one save.
  const AtCall then = at(batch4);
  testsupport::writeFile(dir.file("db_then"), then.db);
  Table saved = loadTable(dir.file("db_then"), logger).value();
  for (const char* ip : {"192.0.2.1", "192.0.2.2", "192.0.2.3", "2001:db8::5"}) {
    ASSERT_EQ(saved.count(ip), 1u) << ip;
    EXPECT_TRUE(saved[ip].blocked) << ip;
  }
  const Lines& log = then.log;
  ASSERT_GE(log.size(), 5u);
  const Lines tail(log.end() - 5, log.end());
  EXPECT_EQ(tail,
            (Lines{saveLine("Blocker", 4), "INFO |Block new bad IP 192.0.2.1 -",
                   "INFO |Block known bad IP 192.0.2.2 - counter 2",
                   "INFO |Block new bad IP 2001:db8::5 -", "INFO |Block new bad IP 192.0.2.3 -"}));
  EXPECT_TRUE(contains(log, "INFO |The ip 192.0.2.1 is already bocked"));
  EXPECT_EQ(std::count(log.begin(), log.end(), saveLine("Blocker", 4)), 1);
  using common::Outcome;
  Lines outcomes;
  for (const Decision& d : decisions)
    outcomes.push_back(std::to_string(static_cast<int>(d.outcome)));
  auto code = [](Outcome o) { return std::to_string(static_cast<int>(o)); };
  EXPECT_EQ(outcomes,
            (Lines{code(Outcome::blocked), code(Outcome::blocked), code(Outcome::alreadyBlocked),
                   code(Outcome::dropped), code(Outcome::blocked), code(Outcome::blocked)}));
}

// A batch that fails is retried in halves down to single addresses: the
// Fatal names the first address that fails on its own, after the save that
// covers every block of the window (the next start blocks them again), and
// the fleet hears only of those blocked before it.
TEST_F(ManagerTest, GroupCommitFailedBlockIsFatalAfterTheSaveOfTheWholeWindow) {
  Lines told;
  rt.onBlock = [&](const std::string& ip, const std::string&, int64_t) { told.push_back(ip); };
  fw->failAddress("192.0.2.2", "exit status 4");
  std::vector<Decision> decisions = decideAll(blocker(), {"192.0.2.1", "192.0.2.2", "192.0.2.3"});
  EXPECT_EQ(commitDecisions(b, decisions).error(),
            "Error by executing block command for 192.0.2.2 exit status 4");
  EXPECT_EQ(fw->calls(),
            (Lines{blockMany({"192.0.2.1", "192.0.2.2", "192.0.2.3"}), "block 192.0.2.1",
                   blockMany({"192.0.2.2", "192.0.2.3"}), "block 192.0.2.2", "block 192.0.2.3"}));
  EXPECT_EQ(told, Lines{"192.0.2.1"});
  Table saved = loadTable(db, logger).value();
  for (const char* ip : {"192.0.2.1", "192.0.2.2", "192.0.2.3"}) {
    ASSERT_EQ(saved.count(ip), 1u) << ip;
    EXPECT_TRUE(saved[ip].blocked) << ip;
  }
  // The firewall's objects are all in place: nothing to repair.
  EXPECT_EQ(logLines().back(), "INFO |Block new bad IP 192.0.2.3 -");
}

// The loop takes the reports waiting behind the first into one window:
// one save for all of them.
TEST_F(ManagerTest, ReportsWaitingTogetherShareOneSave) {
  common::ReportQueue queue;
  for (int i = 1; i <= 10; ++i) queue.put({"192.0.2." + std::to_string(i), "ssh"});
  EXPECT_EQ(runUntilDrained(blocker(), queue), "");
  Lines log = logLines();
  EXPECT_EQ(std::count(log.begin(), log.end(), saveLine("Blocker", 10)), 1);
  EXPECT_EQ(b.table.size(), 10u);
  Lines ips;
  for (int i = 1; i <= 10; ++i) ips.push_back("192.0.2." + std::to_string(i));
  EXPECT_EQ(fw->calls(), Lines{blockMany(ips)}) << "one batch";
}

// ---------------------------------------------------------------------------
// IPv6 offenders

TEST_F(ManagerTest, BlockerIPv6SpellingsAreOneOffenderAndMappedIsIPv4) {
  hosts["2001:db8::1"] = {"six.example.net", true};
  EXPECT_EQ(handle("2001:DB8:0:0::1"), "");
  EXPECT_EQ(fw->calls(), Lines{"block 2001:db8::1"}) << "the canonical text";
  EXPECT_EQ(readFile(db), "2001:db8::1;" + rfc3339(kNow) + ";" + rfc3339(kNow) + ";" +
                              std::to_string(kNow) + ";1;true;\"ssh\";six.example.net\n");
  EXPECT_EQ(takeLog(),
            (Lines{"INFO |Blocker got bad ip \"2001:DB8:0:0::1\" rule \"ssh\"",
                   saveLine("Blocker", 1), "INFO |Block new bad IP 2001:db8::1 six.example.net"}));

  handle("2001:0db8::0:1");
  EXPECT_EQ(logLines().back(), "INFO |The ip 2001:db8::1 is already bocked");
  b.table["2001:db8::1"].blocked = false;
  handle("2001:db8:0:0:0:0:0:1");
  EXPECT_EQ(logLines().back(), "INFO |Block known bad IP 2001:db8::1 six.example.net counter 2");
  EXPECT_EQ(b.table.size(), 1u);
  EXPECT_EQ(fw->calls(), (Lines{"block 2001:db8::1", "block 2001:db8::1"}));

  handle("::FFFF:192.0.2.1");
  EXPECT_EQ(logLines().back(), "INFO |Block new bad IP 192.0.2.1 -");
  EXPECT_EQ(fw->calls(), (Lines{"block 2001:db8::1", "block 2001:db8::1", "block 192.0.2.1"}));
  EXPECT_TRUE(find("192.0.2.1"));
}

TEST_F(ManagerTest, BlockerDropsIPv6WithZoneOrPrefixAndAllIPv6WithoutIp6tables) {
  for (const char* ip : {"fe80::1%eth0", "2001:db8::/64", "2001:db8::1/128", "[2001:db8::1]"}) {
    fresh();
    handle(ip);
    EXPECT_EQ(logLines().back(), "WARN |Blocker drop invalid ip \"" + std::string(ip) +
                                     "\" rule \"ssh\" - not an IPv4 address");
  }
  fresh();
  b.ipv6 = false;  // start-up found no working ip6tables
  handle("2001:db8::1");
  handle("192.0.2.1");
  EXPECT_EQ(
      logLines(),
      (Lines{"INFO |Blocker got bad ip \"2001:db8::1\" rule \"ssh\"",
             "WARN |Blocker drop invalid ip \"2001:db8::1\" rule \"ssh\" - not an IPv4 address",
             "INFO |Blocker got bad ip \"192.0.2.1\" rule \"ssh\"", saveLine("Blocker", 1),
             "INFO |Block new bad IP 192.0.2.1 -"}));
  EXPECT_EQ(lookups, 1);
  EXPECT_EQ(fw->calls(), Lines{"block 192.0.2.1"});
}

TEST_F(ManagerTest, BlockerTrustsIPv6ByCanonicalTextAndNetworksOfBothFamilies) {
  struct Case {
    const char* name;
    const char* pattern;
    std::vector<const char*> networks;
    const char* ip;
    const char* trusted;  // the address in the skip line, or null: blocked
  };
  const Case cases[] = {
      {"pattern on the canonical text",
       "^2001:db8:5::",
       {},
       "2001:0DB8:0005:0000::7",
       "2001:db8:5::7"},
      {"pattern in another spelling finds nothing", "^2001:0db8:", {}, "2001:db8::7", nullptr},
      {"pattern on the mapped address's IPv4 text",
       "^192\\.0\\.2\\.",
       {},
       "::ffff:192.0.2.9",
       "192.0.2.9"},
      {"IPv6 network", "", {"2001:db8::/32"}, "2001:DB8:FFFF::1", "2001:db8:ffff::1"},
      {"outside the IPv6 network", "", {"2001:db8::/32"}, "2001:db9::1", nullptr},
      {"IPv4 network", "", {"10.0.0.0/8"}, "10.200.0.1", "10.200.0.1"},
      {"IPv4 network and a mapped report", "", {"10.0.0.0/8"}, "::ffff:10.1.1.1", "10.1.1.1"},
      {"outside the IPv4 network", "", {"192.168.1.0/24"}, "192.168.10.1", nullptr},
      {"networks of the other family", "", {"10.0.0.0/8", "::/0"}, "11.0.0.1", nullptr},
      {"a network beside a pattern", "^172\\.", {"192.168.1.0/24"}, "192.168.1.77", "192.168.1.77"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh(4);
    TrustPatterns t = trust("", c.pattern);
    for (const char* n : c.networks) t.networks.push_back(*common::parseNetwork(n));
    handle(c.ip, "ssh", t);
    const Lines lines = logLines();
    ASSERT_EQ(lines.size(), 2u);
    if (c.trusted) {
      EXPECT_EQ(lines[1], "INFO |Blocker skip trusted IP " + std::string(c.trusted));
      EXPECT_TRUE(b.table.empty());
    } else {
      EXPECT_EQ(lines[1].rfind("INFO |Block new bad IP ", 0), 0u) << lines[1];
    }
  }
}

TEST_F(ManagerTest, BlockerWithAPrefixBlocksTheNetworkAndTrustsTheReportingAddress) {
  b.ipv6Prefix = 64;
  hosts["2001:db8:1:2::a"] = {"a.example.net", true};
  handle("2001:DB8:1:2::A");
  EXPECT_EQ(fw->calls(), Lines{"block 2001:db8:1:2::/64"});
  EXPECT_EQ(logLines().back(), "INFO |Block new bad IP 2001:db8:1:2::/64 a.example.net");
  ASSERT_TRUE(find("2001:db8:1:2::/64"));
  EXPECT_EQ(readFile(db).rfind("2001:db8:1:2::/64;", 0), 0u);

  // Every address of the network is the same offender.
  handle("2001:db8:1:2:ffff:ffff:ffff:ffff");
  EXPECT_EQ(logLines().back(), "INFO |The ip 2001:db8:1:2::/64 is already bocked");
  b.table["2001:db8:1:2::/64"].blocked = false;
  clock += 10;
  handle("2001:db8:1:2::b");
  EXPECT_EQ(logLines().back(), "INFO |Block known bad IP 2001:db8:1:2::/64 - counter 2");
  EXPECT_EQ(b.table.size(), 1u);

  // The trust lists judge the reporting address; a network that holds a
  // trusted address is not blocked, its reporting address alone is.
  takeLog();
  handle("2001:db8:1:3::c", "ssh", trust("", "^2001:db8:1:3::c$"));
  EXPECT_EQ(logLines().back(), "INFO |Blocker skip trusted IP 2001:db8:1:3::c");
  handle("2001:db8:1:3::d", "ssh", trust("", "^2001:db8:1:3::c$"));
  EXPECT_TRUE(contains(logLines(),
                       "WARN |Blocker block single ip 2001:db8:1:3::d instead of 2001:db8:1:3::/64 "
                       "- the network holds trusted 2001:db8:1:3::c"));
  EXPECT_EQ(logLines().back(), "INFO |Block new bad IP 2001:db8:1:3::d -");

  // IPv4 offenders are single addresses whatever the prefix.
  handle("192.0.2.1");
  EXPECT_EQ(fw->calls().back(), "block 192.0.2.1");
}

TEST_F(ManagerTest, BlockerFailedIPv6BlockIsFatalLikeIPv4) {
  fw->failCall("block 2001:db8::9", "exit status 4");
  EXPECT_EQ(handle("2001:db8::9"),
            "Error by executing block command for 2001:db8::9 exit status 4");
  EXPECT_TRUE(loadTable(db, logger).value()["2001:db8::9"].blocked);
}

// ---------------------------------------------------------------------------
// The blocker loop: detectors flood the queue while the loop decides their
// reports and makes its reseter passes over the same table.

TEST_F(ManagerTest, BlockerLoopUnderLoadKeepsTableAndFileInStep) {
  rt.resolve = [](const std::string&) { return HostName{"host.example", true}; };
  rt.reseterPause = std::chrono::milliseconds(2);
  // Blocks end and records are forgotten within the run.
  rt.now = [this] { return clock += 20000; };
  fresh(4);
  // The database goes to memory: the save makes every write durable, which
  // on a disk would make this test about the disk.
  char shm[] = "/dev/shm/ulvo-test-XXXXXX";
  ASSERT_NE(mkdtemp(shm), nullptr);
  struct Remove {
    std::string path;
    ~Remove() { std::filesystem::remove_all(path); }
  } removeShm{shm};
  db = std::string(shm) + "/ipdb.csv";
  constexpr int kProducers = 4, kPerProducer = 150, kAddresses = 12;
  constexpr int kTotal = kProducers * kPerProducer;
  common::ReportQueue queue(8);

  std::string fatal = "not run";
  std::thread loop([&] { fatal = runBlocker(blocker(), queue).error(); });
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i)
        queue.put(
            {"10.1.0." + std::to_string((i + p) % kAddresses), "\"p" + std::to_string(p) + "\""});
    });
  for (std::thread& t : producers) t.join();
  // Tasks go before waiting reports, so the stop waits for an empty queue;
  // the report in hand is decided before the loop takes the task.
  ASSERT_TRUE(testsupport::waitUntil([&] { return queue.size() == 0; }));
  queue.post([this] { b.stop = true; });
  loop.join();
  EXPECT_EQ(fatal, "");

  // Every change but an unblock is followed by a save, so the file holds
  // the table, apart from blocked values cleared since the last save.
  Table saved = loadTable(db, logger).value();
  ASSERT_EQ(saved.size(), b.table.size());
  for (auto& [ip, rec] : b.table) {
    ASSERT_EQ(saved.count(ip), 1u) << ip;
    IPRecord fromFile = saved[ip];
    if (!rec.blocked) fromFile.blocked = false;
    EXPECT_EQ(recordLine(ip, fromFile), recordLine(ip, rec));
    EXPECT_GE(rec.counter, 1);
  }

  int outcomes = 0, removals = 0, resets = 0;
  for (const std::string& line : logLines()) {
    if (line.rfind("INFO |Block new bad IP ", 0) == 0 ||
        line.rfind("INFO |Block known bad IP ", 0) == 0 || line.rfind("INFO |The ip ", 0) == 0)
      ++outcomes;
    if (line.find(" from database") != std::string::npos) ++removals;
    if (line.rfind("INFO |Reset ip ", 0) == 0) ++resets;
  }
  EXPECT_EQ(outcomes, kTotal);
  EXPECT_GT(resets, 0) << "the loop should have made reseter passes during the run";
  EXPECT_GT(removals, 0) << "and forgotten records";
}

// With the daemon's own resolver the look-ups of the waiting reports run
// ahead: against a server that never answers, twenty reports cost about
// one deadline, not twenty, and are still decided and logged in queue order.
TEST_F(ManagerTest, LookUpsRunAheadAndReportsStayInOrder) {
  int silent = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len);
  fresh(4);
  blocker();
  const auto deadline = std::chrono::milliseconds(400);
  b.lookAhead = std::make_shared<LookAhead>(
      Resolver{"127.0.0.1:" + std::to_string(ntohs(a.sin_port)), deadline});

  common::ReportQueue queue;
  std::vector<std::string> ips;
  for (int i = 1; i <= 20; ++i) ips.push_back("192.0.2." + std::to_string(i));
  for (const std::string& ip : ips) queue.put({ip, "ssh"});
  queue.put({"not an address", "ssh"});
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(runUntilDrained(b, queue), "");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5 * deadline)
      << "far less than 20 deadlines";
  close(silent);

  Lines blocked;
  for (const std::string& line : logLines())
    if (line.rfind("INFO |Block new bad IP ", 0) == 0)
      blocked.push_back(line.substr(23, line.find(' ', 23) - 23));
  EXPECT_EQ(blocked, ips) << "decided in queue order";
  EXPECT_TRUE(b.aheadStarted.empty()) << "nothing waits any more for a look-up";
}
