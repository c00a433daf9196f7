/*
 * Runs the manager's blocker, reseter, hook watcher and start-up code and compares what they leave
 * behind: log lines, firewall commands, the in-memory table and the database file. Most fixture
 * tests point the runtime at two fake shell scripts which write down how they were called, so the
 * order of commands can be checked as plain text. The table ipdb and its lock locker are globals
 * shared by all tests, so the fixture empties the table before each one. Code that may end the
 * process or start endless threads runs in a forked child, and then the files it leaves are what
 * the parent can check. The last group runs the real iptables and is skipped outside a private
 * network namespace.
 */
#include "manager/manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>

#include "support/support.h"

using namespace manager;
using testsupport::readFile;
using testsupport::splitLines;
using testsupport::TempDir;
using testsupport::unstampLines;
using testsupport::writeFile;
using Lines = std::vector<std::string>;

namespace {

// The fixture's clock starts here and records are given a lastts relative to it, so kNow - 3600
// reads as one hour ago.
constexpr int64_t kNow = 1700000000;

// Runs fn in a forked child that ends with status 0 when fn returns; gives
// the child's exit status (128 + signal when killed). Used for everything
// that may end the process or that starts threads which never end.
int inChild(const std::function<void()>& fn) {
  // The child works on a copy of the memory. What it changes in ipdb, flags or counters never
  // reaches the parent, so tests that use this judge by exit status and by the log, calls and
  // database files.
  pid_t pid = fork();
  if (pid == 0) {
    fn();
    // _exit skips destructors and exit handlers, so the child neither goes on with the rest of the
    // test nor cleans up objects the parent still uses. It also ends threads that fn left running.
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by signal 11 gives 139, which cannot be mistaken for the 0 and 1 the tests
  // expect.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// True when some other thread could not take locker right now, i.e. the
// caller holds it (nobody else does in the single-threaded tests).
bool lockerHeld() {
  bool free = false;
  // The attempt needs a thread of its own, because calling try_lock on a shared_mutex that the
  // same thread already owns is undefined. An exclusive attempt also fails while the lock is held
  // shared, so both kinds of holder are noticed.
  std::thread probe([&] {
    free = locker.try_lock();
    if (free) locker.unlock();
  });
  // free is a plain bool. The join makes the probe's write visible before it is read.
  probe.join();
  return !free;
}

// Compares whole lines, not parts of them. For checks where the position of a line in the log or
// the call list does not matter.
bool contains(const Lines& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

}  // namespace

// A fixture with a recording fake firewall, a fake resolver, a fixed clock
// and a log file at Debug level.
class Manager : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      // ipdb outlives the fixture object, so records of an earlier test would still be there. The
      // lock is released at the end of the block, before anything that may take it again.
      std::unique_lock<std::shared_mutex> hold(locker);
      ipdb.clear();
    }
    // The names "log" and "ipdb.csv" are also written into the fake iptables script below, which
    // copies these files. Renaming one here means renaming it there.
    myloger::New(loger, dir.file("log"), 5);
    db = dir.file("ipdb.csv");

    // Appends its arguments to "calls" and exits with the status found in
    // rc_<arguments>, else 0. An append also snapshots the log and the
    // database, to show what had happened before the firewall was asked.
    const std::string d = dir.path;
    // The key turns spaces and slashes into underscores, so "-S DOCKER-USER" looks for
    // rc_-S_DOCKER-USER. failCommand must build the same name. The call is written down before the
    // exit status is chosen, so failing commands show up in "calls" too.
    writeFile(dir.file("iptables"),
              "#!/bin/sh\n"
              "d='" + d + "'\n"
              "if [ \"$1\" = -A ]; then cp \"$d/log\" \"$d/log_at_call\"; "
              "cp \"$d/ipdb.csv\" \"$d/db_at_call\" 2>/dev/null; fi\n"
              "printf '%s\\n' \"$*\" >> \"$d/calls\"\n"
              "key=$(printf '%s' \"$*\" | tr ' /' '__')\n"
              "[ -f \"$d/rc_$key\" ] && exit \"$(cat \"$d/rc_$key\")\"\n"
              "exit 0\n");
    // Without the execute bit the script could not be started as a program.
    chmod(dir.file("iptables").c_str(), 0755);
    rt.firewall.iptables = dir.file("iptables");

    // Appends "restore" with its arguments and then its standard input, line
    // by line, to "calls"; exits with the status found in rc_restore, else 0.
    // Waits while the file "hold" exists, showing that by "waiting".
    writeFile(dir.file("iptables-restore"),
              "#!/bin/sh\n"
              "d='" + d + "'\n"
              "[ -f \"$d/hold\" ] && touch \"$d/waiting\"\n"
              "while [ -f \"$d/hold\" ]; do sleep 0.01; done\n"
              "printf 'restore %s\\n' \"$*\" >> \"$d/calls\"\n"
              "cat >> \"$d/calls\"\n"
              "[ -f \"$d/rc_restore\" ] && exit \"$(cat \"$d/rc_restore\")\"\n"
              "exit 0\n");
    chmod(dir.file("iptables-restore").c_str(), 0755);
    rt.firewall.iptablesRestore = dir.file("iptables-restore");

    // Counts the lookup and notes whether locker was held during it; the note stays set once it is
    // true. An address missing from hosts gets a default HostName, which the log and records show
    // as "-".
    rt.resolve = [this](const std::string& ip) {
      ++lookups;
      if (lockerHeld()) resolvedUnderLock = true;
      auto it = hosts.find(ip);
      return it == hosts.end() ? HostName{} : it->second;
    };
    // Reads the clock at each call, so a test moves time on just by changing clock.
    rt.now = [this] { return clock.load(); };
    // Pauses return at once. A test that runs one of the endless loops has to replace this, or the
    // loop would spin.
    rt.sleep = [](int64_t) {};
  }

  void TearDown() override {
    // Descriptors 0 to 2 are the standard streams and stay open for the test program.
    if (loger.fd > 2) close(loger.fd);
  }

  // Back to an empty table, log, call list and database, and no failing
  // commands; for tests that walk a table of cases.
  void fresh(int64_t level = 5) {
    {
      std::unique_lock<std::shared_mutex> hold(locker);
      ipdb.clear();
    }
    // This removes the rc_ files, "calls", the snapshots, the log and the database, so failures
    // must be set up after fresh and not before. hosts, clock and lookups keep their values.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path)) {
      std::string name = entry.path().filename();
      if (name != "iptables" && name != "iptables-restore") std::filesystem::remove(entry.path());
    }
    // The log was just deleted while still open. Without a reopen, further lines would go to a
    // file that no longer has a name and logLines would not see them.
    if (loger.fd > 2) close(loger.fd);
    myloger::New(loger, dir.file("log"), level);
  }

  Lines logLines() { return unstampLines(readFile(dir.file("log"))); }
  // The log so far, leaving the log empty for what follows.
  Lines takeLog() {
    Lines lines = logLines();
    // Emptying the file instead of deleting it keeps loger's open descriptor on the file that
    // logLines reads.
    truncate(dir.file("log").c_str(), 0);
    return lines;
  }
  Lines calls() { return splitLines(readFile(dir.file("calls"))); }

  // Makes the fake iptables exit with status for exactly these arguments, joined by single spaces.
  // It lasts until clearFailure or fresh; other commands still give 0.
  void failCommand(std::string args, int status) {
    std::replace(args.begin(), args.end(), ' ', '_');
    std::replace(args.begin(), args.end(), '/', '_');
    writeFile(dir.file("rc_" + args), std::to_string(status));
  }
  // Takes the same text as failCommand did. With the rc_ file gone the command exits with 0 again.
  void clearFailure(std::string args) {
    std::replace(args.begin(), args.end(), ' ', '_');
    unlink(dir.file("rc_" + args).c_str());
  }

  // The two date texts and the rule are fixed and do not follow lastts. The passes go by lastts
  // and counter, so those are the values the tests vary.
  static IPRecord record(const std::string& ip, int64_t lastts, int64_t counter, bool blocked,
                         const std::string& hostname = "-") {
    return IPRecord{ip, "2023-01-01T00:00:00Z", "2023-01-02T00:00:00Z", lastts, counter,
                    blocked, "\"old\"", hostname};
  }
  // Replaces a record already stored for the address. It takes locker itself, so the caller must
  // not hold it.
  void put(const IPRecord& rec) {
    std::unique_lock<std::shared_mutex> hold(locker);
    ipdb[rec.ipaddr] = rec;
  }
  // Returns a copy made under the lock, which stays valid when the table changes later. A missing
  // address gives nullopt, so tests that dereference at once rely on the record being there.
  std::optional<IPRecord> find(const std::string& ip) {
    std::shared_lock<std::shared_mutex> hold(locker);
    auto it = ipdb.find(ip);
    if (it == ipdb.end()) return std::nullopt;
    return it->second;
  }

  // Builds the patterns through compileTrust, so the cases are given as the configuration's text
  // and not as ready-made expressions.
  TrustPatterns trust(const std::string& dnsText, const std::string& ipText) {
    myconfig::CommonParameter common;
    common.TrustedDNS = dnsText;
    common.TrustedIP = ipText;
    return compileTrust(common, loger);
  }
  // Handles one message in the calling thread, without a queue. The rule carries its own quotes,
  // and they reappear unchanged in the log and in the record.
  void handle(const std::string& ip, const std::string& rule = "\"ssh\"",
              const TrustPatterns& patterns = {}) {
    handleMessage(BadIPMessage{ip, rule}, patterns, db, loger, rt);
  }

  // The debug line a save writes. count is the number of records left in the table, not the number
  // changed.
  std::string saveLine(const std::string& requestor, size_t count) {
    return "DEBUG|" + requestor + " save in \"" + db + "\" " + std::to_string(count) + " records";
  }

  TempDir dir;
  myloger::Loger loger;
  std::string db;
  Runtime rt;
  // Atomic because the load test moves the clock in one thread while the blocker reads it in
  // another.
  std::atomic<int64_t> clock{kNow};
  std::map<std::string, HostName> hosts;
  std::atomic<int> lookups{0};
  std::atomic<bool> resolvedUnderLock{false};
};

// ---------------------------------------------------------------------------
// The queue

TEST(BadIPQueue, KeepsOrderAndMakesProducersWaitWhenFull) {
  // Room for two, so the third put has to wait until something is taken.
  BadIPQueue q(2);
  q.put({"192.0.2.1", "a"});
  q.put({"192.0.2.2", "b"});
  std::atomic<bool> third{false};
  std::thread producer([&] {
    q.put({"192.0.2.3", "c"});
    third = true;
  });
  // Gives the producer time to get past put if the limit did not hold. third would then be true.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(third);
  EXPECT_EQ(q.size(), 2u);
  // This take makes the room the producer is waiting for. It must come before the join, which
  // would otherwise never return.
  EXPECT_EQ(q.take().IP, "192.0.2.1");
  producer.join();
  EXPECT_EQ(q.take().IP, "192.0.2.2");
  EXPECT_EQ(q.take().IP, "192.0.2.3");
  EXPECT_EQ(q.size(), 0u);
}

// ---------------------------------------------------------------------------
// Helpers of the manager

TEST(IsPlainIPv4, AcceptsOnlyFourDecimalPartsWithoutLeadingZeros) {
  for (const char* ok : {"0.0.0.0", "192.0.2.1", "255.255.255.255", "10.0.0.1", "1.20.100.0"})
    EXPECT_TRUE(isPlainIPv4(ok)) << ok;
  for (const char* bad :
       {"", "256.0.0.1", "1.2.3.256", "010.0.0.1", "1.2.3.00", "1.2.3", "1.2.3.4.5", "1.2.3.4.",
        ".1.2.3", "1..2.3", "0.0.0.0/0", "10.0.0.0/8", "::1", "::ffff:1.2.3.4", "example.org",
        " 1.2.3.4", "1.2.3.4 ", "1234.1.1.1", "+1.2.3.4", "1.2.3.-4", "1.2.3.4\n", "0x7f.0.0.1"})
    EXPECT_FALSE(isPlainIPv4(bad)) << '"' << bad << '"';
}

// A first block lasts 3600 seconds, a second 86400, and the other counters tried here, zero and
// negative ones included, get 604800. From 1000 that gives 4600, 87400 and 605800.
TEST(BlockEnd, FollowsTheScheduleAndSaturatesInsteadOfOverflowing) {
  EXPECT_EQ(blockEnd(1000, 1), 4600);
  EXPECT_EQ(blockEnd(1000, 2), 87400);
  for (int64_t counter : {int64_t{0}, int64_t{3}, int64_t{-2}, INT64_MAX, INT64_MIN}) EXPECT_EQ(blockEnd(1000, counter), 605800);
  // The sum would be 3590 above the largest value, so the result stays at that value. Adding to
  // the smallest value on the next line needs no such limit.
  EXPECT_EQ(blockEnd(INT64_MAX - 10, 1), INT64_MAX);
  EXPECT_EQ(blockEnd(INT64_MIN, 1), INT64_MIN + 3600);
}

// ---------------------------------------------------------------------------
// Blocker

TEST_F(Manager, BlockerDropsAnythingButAPlainIPv4AddressBeforeAnyLookup) {
  for (const char* ip : {"example.org", "0.0.0.0/0", "::1", "", "010.0.0.1", "1.2.3.4;x"})
    handle(ip);
  // The log is at Debug level, so a save would show up here as well. Each input gives its arrival
  // and its refusal and nothing more.
  EXPECT_EQ(logLines(), (Lines{
      "INFO |Blocker got bad ip \"example.org\" rule \"ssh\"",
      "WARN |Blocker drop invalid ip \"example.org\" rule \"ssh\" - not an IPv4 address",
      "INFO |Blocker got bad ip \"0.0.0.0/0\" rule \"ssh\"",
      "WARN |Blocker drop invalid ip \"0.0.0.0/0\" rule \"ssh\" - not an IPv4 address",
      "INFO |Blocker got bad ip \"::1\" rule \"ssh\"",
      "WARN |Blocker drop invalid ip \"::1\" rule \"ssh\" - not an IPv4 address",
      "INFO |Blocker got bad ip \"\" rule \"ssh\"",
      "WARN |Blocker drop invalid ip \"\" rule \"ssh\" - not an IPv4 address",
      "INFO |Blocker got bad ip \"010.0.0.1\" rule \"ssh\"",
      "WARN |Blocker drop invalid ip \"010.0.0.1\" rule \"ssh\" - not an IPv4 address",
      "INFO |Blocker got bad ip \"1.2.3.4;x\" rule \"ssh\"",
      "WARN |Blocker drop invalid ip \"1.2.3.4;x\" rule \"ssh\" - not an IPv4 address",
  }));
  EXPECT_EQ(lookups, 0);
  EXPECT_TRUE(calls().empty());
  EXPECT_TRUE(ipdb.empty());
  // A non-zero result from access means the file does not exist.
  EXPECT_NE(access(db.c_str(), F_OK), 0) << "nothing was saved";
}

// One decision of the blocker. hostname and confirmed are what the fake resolver answers for ip,
// and the two trusted texts go through compileTrust. blocked says whether a record and one
// firewall command are expected.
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

TEST_F(Manager, BlockerTrustDecisions) {
  const TrustCase cases[] = {
      {"no trust lists", "", "", "192.0.2.7", "mail.example.org", true,
       {"INFO |Block new bad IP 192.0.2.7 mail.example.org"}, true},
      {"no host name, pattern matching -", "-|example", "", "192.0.2.7", "-", false,
       {"INFO |Block new bad IP 192.0.2.7 -"}, true},
      {"name does not match", "example\\.org", "", "192.0.2.7", "mail.example.net", true,
       {"INFO |Block new bad IP 192.0.2.7 mail.example.net"}, true},
      {"confirmed match shows the match", "example\\.org", "", "192.0.2.7",
       "mail.example.org", true, {"INFO |Blocker skip trusted hostname example.org"}, false},
      {"unconfirmed match is faked", "example\\.org", "", "192.0.2.7", "mail.example.org", false,
       {"WARN |Blocker faked hostname \"mail.example.org\" ip 192.0.2.7 is not forward-confirmed"
        " - block anyway",
        "INFO |Block new bad IP 192.0.2.7 mail.example.org"},
       true},
      {"faked name but trusted address", "example\\.org", "192\\.0\\.2\\.7", "192.0.2.7",
       "mail.example.org", false,
       {"WARN |Blocker faked hostname \"mail.example.org\" ip 192.0.2.7 is not forward-confirmed"
        " - block anyway",
        "INFO |Blocker skip trusted IP 192.0.2.7"},
       false},
      {"optional group matches at the start", "(mail)?", "", "192.0.2.7",
       "mail.example.org", true, {"INFO |Blocker skip trusted hostname mail"}, false},
      {"optional group matches empty first", "(mail)?", "", "192.0.2.7",
       "smtp.mail.example.org", true,
       {"INFO |Block new bad IP 192.0.2.7 smtp.mail.example.org"}, true},
      {"unanchored address pattern, longer address", "", "10.0.0.1", "110.0.0.19", "-", false,
       {"INFO |Blocker skip trusted IP 110.0.0.19"}, false},
      {"unanchored address pattern, trailing digits", "", "10.0.0.1", "10.0.0.123", "-", false,
       {"INFO |Blocker skip trusted IP 10.0.0.123"}, false},
      {"address pattern without match", "", "10.0.0.1", "10.0.0.2", "-", false,
       {"INFO |Block new bad IP 10.0.0.2 -"}, true},
      {"address pattern matching only empty text", "", "x?", "10.0.0.2", "-", false,
       {"INFO |Block new bad IP 10.0.0.2 -"}, true},
  };
  for (const TrustCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Level 4 leaves out the debug line of the save, so the log holds the decision alone.
    fresh(4);
    // fresh does not clear hosts, so each case overwrites the answer for its own address.
    hosts[c.ip] = HostName{c.hostname, c.confirmed};

    handle(c.ip, "\"ssh\"", trust(c.trustedDNS, c.trustedIP));

    Lines expected = {"INFO |Blocker got bad ip \"" + std::string(c.ip) + "\" rule \"ssh\""};
    expected.insert(expected.end(), c.lines.begin(), c.lines.end());
    EXPECT_EQ(logLines(), expected);
    EXPECT_EQ(find(c.ip).has_value(), c.blocked);
    EXPECT_EQ(calls().size(), c.blocked ? 1u : 0u);
  }
}

TEST_F(Manager, BlockerNewThenAlreadyBlockedThenKnownAgain) {
  hosts["198.51.100.23"] = {"bad.example.net", true};
  handle("198.51.100.23", "\"ssh\"");

  std::optional<IPRecord> rec = find("198.51.100.23");
  ASSERT_TRUE(rec);
  // The fields are address, first date, last date, last time stamp, counter, blocked, rule and
  // host name. For a new record both dates are the current time and the counter is 1.
  EXPECT_EQ(recordLine(*rec), "198.51.100.23;" + rfc3339(kNow) + ";" + rfc3339(kNow) + ";" +
                                  std::to_string(kNow) + ";1;true;\"ssh\";bad.example.net");
  EXPECT_EQ(readFile(db), recordLine(*rec) + "\n");
  EXPECT_EQ(calls(), (Lines{"-A ULVO -s 198.51.100.23 -j REJECT"}));
  // The lookup has to happen before locker is taken. A slow name server would otherwise hold up
  // the reseter and everything else that needs the table.
  EXPECT_FALSE(resolvedUnderLock);

  // Still blocked: only the line, nothing changes.
  clock += 10;
  // Kept to show that a repeated message neither rewrites the file nor alters the record: even the
  // rule "web" and the ten seconds that passed leave no trace.
  const std::string fileBefore = readFile(db);
  handle("198.51.100.23", "\"web\"");
  EXPECT_EQ(recordLine(*find("198.51.100.23")), recordLine(*rec));
  EXPECT_EQ(readFile(db), fileBefore);
  EXPECT_EQ(calls().size(), 1u);
  EXPECT_EQ(logLines().back(), "INFO |The ip 198.51.100.23 is already bocked");

  // The reseter lifted the block: counter up, firstdt kept, the rest new.
  {
    std::unique_lock<std::shared_mutex> hold(locker);
    ipdb["198.51.100.23"].blocked = false;
  }
  clock += 5000;
  hosts["198.51.100.23"] = {"-", false};
  handle("198.51.100.23", "\"web\"");
  IPRecord renewed = *find("198.51.100.23");
  // The clock moved by 10 and then by 5000, hence kNow + 5010. The first date is still kNow and
  // the host name is the new answer, "-".
  EXPECT_EQ(recordLine(renewed), "198.51.100.23;" + rfc3339(kNow) + ";" + rfc3339(kNow + 5010) +
                                     ";" + std::to_string(kNow + 5010) + ";2;true;\"web\";-");
  // The file holds one line, not two: a save writes the table anew instead of appending to it.
  EXPECT_EQ(readFile(db), recordLine(renewed) + "\n");
  EXPECT_EQ(calls().size(), 2u);
  Lines lines = logLines();
  // The save comes between the arrival and the block line. The block line of a known address names
  // the counter after it was raised.
  EXPECT_EQ(Lines(lines.end() - 3, lines.end()),
            (Lines{"INFO |Blocker got bad ip \"198.51.100.23\" rule \"web\"", saveLine("Blocker", 1),
                   "INFO |Block known bad IP 198.51.100.23 - counter 2"}));
}

TEST_F(Manager, BlockerCounterAtTheTopOfTheRangeDoesNotOverflow) {
  // One more would overflow, which is undefined for a signed integer. The counter stays at its
  // largest value and the address is blocked all the same.
  put(record("192.0.2.5", 0, INT64_MAX, false));
  handle("192.0.2.5");
  EXPECT_EQ(find("192.0.2.5")->counter, INT64_MAX);
  EXPECT_EQ(logLines().back(), "INFO |Block known bad IP 192.0.2.5 - counter 9223372036854775807");
}

// The order matters if the process ends while the firewall is asked: the record is already in the
// file, and start-up restores blocks from there. The snapshots were taken by the fake iptables at
// the moment of the -A call.
TEST_F(Manager, BlockerChangesTableThenSavesThenLogsThenBlocks) {
  put(record("192.0.2.1", 0, 4, false));
  handle("192.0.2.1");
  // What the firewall program found when it was run: the saved record and
  // the block line as the last line of the log.
  EXPECT_EQ(readFile(dir.file("db_at_call")), recordLine(*find("192.0.2.1")) + "\n");
  EXPECT_EQ(unstampLines(readFile(dir.file("log_at_call"))),
            (Lines{"INFO |Blocker got bad ip \"192.0.2.1\" rule \"ssh\"", saveLine("Blocker", 1),
                   "INFO |Block known bad IP 192.0.2.1 - counter 5"}));
}

TEST_F(Manager, BlockerFailedBlockEndsTheProcessAfterTheSave) {
  failCommand("-A ULVO -s 192.0.2.9 -j REJECT", 4);
  // A failed block is fatal, which ends the process with status 1, so this must run in a child.
  EXPECT_EQ(inChild([&] { handle("192.0.2.9"); }), 1);
  Lines lines = logLines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(Lines(lines.end() - 2, lines.end()),
            (Lines{"INFO |Block new bad IP 192.0.2.9 -",
                   "FATAL|Error by executing block command for 192.0.2.9 exit status 4"}));
  // Read back from the file, because the child's table ended with the child.
  Table saved = loaddb(db, loger);
  ASSERT_EQ(saved.count("192.0.2.9"), 1u);
  EXPECT_TRUE(saved["192.0.2.9"].blocked);
  EXPECT_EQ(saved["192.0.2.9"].counter, 1);
}

// ---------------------------------------------------------------------------
// Reseter

TEST_F(Manager, ReseterEmptyTableDoesNothing) {
  reseterPass(loger, db, rt);
  EXPECT_TRUE(logLines().empty());
  EXPECT_TRUE(calls().empty());
  EXPECT_NE(access(db.c_str(), F_OK), 0);
}

// A block ends only when its end lies in the past. With counter 1, an age of 3600 is still blocked
// and 3601 is lifted.
TEST_F(Manager, ReseterUnblocksStrictlyAfterTheBlockTimeWithoutSaving) {
  struct Case {
    // age is the number of seconds between lastts and kNow, negative for a time in the future.
    // blocked is the stored value, and reset says whether the pass should lift it.
    int64_t counter;
    int64_t age;
    bool blocked;
    bool reset;
  };
  // All ages are below 1209600 seconds, so no record is old enough to be forgotten and nothing
  // calls for a save. The row with age 1000000 is past its time but not blocked, so it is left
  // alone.
  const Case cases[] = {
      {1, 3600, true, false},     {1, 3601, true, true},     {2, 86400, true, false},
      {2, 86401, true, true},     {0, 604800, true, false},  {0, 604801, true, true},
      {3, 604800, true, false},   {3, 604801, true, true},   {-2, 604800, true, false},
      {-2, 604801, true, true},   {1, 1000000, false, false}, {1, -100, true, false},
  };
  auto ipOf = [](size_t i) { return std::string("10.0.0.").append(std::to_string(i)); };
  auto hostOf = [](size_t i) { return std::string("h").append(std::to_string(i)); };
  for (size_t i = 0; i < std::size(cases); ++i)
    put(record(ipOf(i), kNow - cases[i].age, cases[i].counter, cases[i].blocked, hostOf(i)));
  // The end of this block is capped at the largest value. A sum that wrapped round would be
  // negative and look long past.
  put(record("10.0.1.1", INT64_MAX - 5, 1, true));  // a hand-edited far future

  reseterPass(loger, db, rt);

  Lines lines = logLines();
  Lines got = calls();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string ip = ipOf(i);
    SCOPED_TRACE(ip);
    EXPECT_EQ(contains(got, "-D ULVO -s " + ip + " -j REJECT"), cases[i].reset);
    EXPECT_EQ(contains(lines, "INFO |Reset ip " + ip + " " + hostOf(i)), cases[i].reset);
    EXPECT_EQ(find(ip)->blocked, cases[i].blocked && !cases[i].reset);
  }
  EXPECT_TRUE(find("10.0.1.1")->blocked);
  // One line for each of the five rows marked for reset, and no save line.
  EXPECT_EQ(lines.size(), 5u);
  // All deletions in one batch.
  ASSERT_EQ(got.size(), 5u + 3u);
  // Five deletions stand between "*filter" and "COMMIT". --noflush matters because
  // iptables-restore would otherwise empty the table's existing chains first.
  EXPECT_EQ(got[0], "restore --noflush");
  EXPECT_EQ(got[1], "*filter");
  EXPECT_EQ(got.back(), "COMMIT");
  EXPECT_NE(access(db.c_str(), F_OK), 0) << "a pass that only unblocks does not save";
}

TEST_F(Manager, ReseterFailedBatchFallsBackToOneCommandEach) {
  // Ages of 4000, 5000 and 4500 seconds, all past the hour, so the expected order is .2, .3, .1
  // and differs from the order of the addresses.
  put(record("10.0.0.1", kNow - 4000, 1, true));
  put(record("10.0.0.2", kNow - 5000, 1, true));
  put(record("10.0.0.3", kNow - 4500, 1, true));
  // The fake restore writes its input down and then fails, so the whole batch still appears in
  // "calls" ahead of the single commands.
  writeFile(dir.file("rc_restore"), "1");
  failCommand("-D ULVO -s 10.0.0.2 -j REJECT", 1);  // not reported either

  reseterPass(loger, db, rt);

  Lines got = calls();
  // Oldest block first, the order of the rules in the chain; then the same
  // deletions, one command each.
  const Lines deletes = {"-D ULVO -s 10.0.0.2 -j REJECT", "-D ULVO -s 10.0.0.3 -j REJECT",
                         "-D ULVO -s 10.0.0.1 -j REJECT"};
  Lines expected = {"restore --noflush", "*filter"};
  expected.insert(expected.end(), deletes.begin(), deletes.end());
  expected.push_back("COMMIT");
  expected.insert(expected.end(), deletes.begin(), deletes.end());
  EXPECT_EQ(calls(), expected);
  Lines lines = logLines();
  // Just the three reset lines: neither the failed batch nor the failed single delete is reported.
  // The address whose delete failed counts as unblocked like the others.
  ASSERT_EQ(lines.size(), 3u);
  for (const char* ip : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) {
    EXPECT_TRUE(contains(lines, "INFO |Reset ip " + std::string(ip) + " -"));
    EXPECT_FALSE(find(ip)->blocked);
  }
}

TEST_F(Manager, ReseterAddressThatIsNoAddressNeverReachesTheBatch) {
  // Only a hand-made table holds such a blocked record; the blocker and
  // start-up never block one. It is deleted by a command of its own.
  put(record("10.0.0.9\n-F INPUT", kNow - 4000, 1, true));
  // iptables-restore reads its input as text, so a newline inside an address would begin a rule of
  // its own and a space would add options. The newline record above and this one cover both.
  put(record("10.0.0.8 -j ACCEPT", kNow - 4000, 1, true));
  put(record("10.0.0.1", kNow - 4000, 1, true));
  reseterPass(loger, db, rt);
  // One such address keeps the whole pass away from the batch, including the valid 10.0.0.1. rfind
  // with position 0 tests for a prefix.
  for (const std::string& call : calls()) EXPECT_NE(call.rfind("restore", 0), 0u) << call;
  EXPECT_TRUE(contains(calls(), "-D ULVO -s 10.0.0.1 -j REJECT"));
  // The script joins its arguments with spaces, so an address that contains a space reads like
  // several options here.
  EXPECT_TRUE(contains(calls(), "-D ULVO -s 10.0.0.8 -j ACCEPT -j REJECT"));
}

TEST_F(Manager, ReseterDeletesUnderTheLockSoARenewedBlockComesAfter) {
  put(record("10.0.0.1", kNow - 4000, 1, true));
  // While this file exists the fake restore loops, which keeps the pass in the middle of its
  // batch.
  writeFile(dir.file("hold"), "");
  std::thread pass([&] { reseterPass(loger, db, rt); });
  // Waits until the batch has really started. Only then does the check of the lock say something
  // about it.
  while (access(dir.file("waiting").c_str(), F_OK) != 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(lockerHeld()) << "the batch runs under locker";
  // The blocker renews the address meanwhile; it must wait for the pass.
  std::thread renew([&] { handle("10.0.0.1"); });
  // Time for the blocker to reach the lock. Should it be slower than this, the expected order
  // stays the same.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Must come before the joins: the pass cannot end while the file exists, and the blocker waits
  // for the pass.
  unlink(dir.file("hold").c_str());
  pass.join();
  renew.join();
  // The -A has to follow the COMMIT. The other way round, the delete would remove the new rule and
  // the table would call an address blocked that has none.
  EXPECT_EQ(calls(), (Lines{"restore --noflush", "*filter", "-D ULVO -s 10.0.0.1 -j REJECT",
                            "COMMIT", "-A ULVO -s 10.0.0.1 -j REJECT"}));
  EXPECT_TRUE(find("10.0.0.1")->blocked);
  // The blocker found the record already unblocked, so it counted a second block instead of
  // reporting the address as blocked.
  EXPECT_EQ(find("10.0.0.1")->counter, 2);
}

// Records are forgotten when lastts is more than 1209600 seconds old, which is 14 times 86400. At
// exactly that age they stay.
TEST_F(Manager, ReseterForgetsAfterRetentionAndSavesOnce) {
  // Still blocked, so its rule is deleted before the record goes. The next record is not blocked
  // and leaves without a firewall command.
  put(record("10.0.0.1", kNow - 1209601, 1, true, "one.example"));
  put(record("10.0.0.2", kNow - 1209700, 2, false, "two.example"));
  put(record("10.0.0.3", kNow - 1209600, 1, false));  // exactly fourteen days: kept
  // kNow minus this value does not fit into int64_t, so the age cannot come from a plain
  // subtraction. The record must still count as old.
  put(record("10.0.0.4", INT64_MIN + 1, 1, false));

  reseterPass(loger, db, rt);

  Lines lines = logLines();
  // One reset, three removals and a single save for all of them.
  ASSERT_EQ(lines.size(), 5u);
  // The reset comes in the walk, the removals after it, then one save.
  EXPECT_EQ(lines[0], "INFO |Reset ip 10.0.0.1 one.example");
  EXPECT_EQ(Lines(lines.begin() + 1, lines.end() - 1).size(), 3u);
  EXPECT_TRUE(contains(lines, "INFO |Remove ip 10.0.0.1 one.example from database"));
  EXPECT_TRUE(contains(lines, "INFO |Remove ip 10.0.0.2 two.example from database"));
  EXPECT_TRUE(contains(lines, "INFO |Remove ip 10.0.0.4 - from database"));
  EXPECT_EQ(lines.back(), saveLine("Reseter", 1));
  EXPECT_EQ(calls(), (Lines{"restore --noflush", "*filter", "-D ULVO -s 10.0.0.1 -j REJECT", "COMMIT"}));
  EXPECT_EQ(ipdb.size(), 1u);
  EXPECT_EQ(readFile(db), recordLine(*find("10.0.0.3")) + "\n");
}

TEST_F(Manager, ReseterKeepsARecordTheBlockerRenewed) {
  // Old enough to be forgotten, but the blocker sets lastts to the current time before the reseter
  // looks.
  put(record("10.0.0.1", kNow - 2000000, 3, false));
  handle("10.0.0.1");
  reseterPass(loger, db, rt);
  std::optional<IPRecord> rec = find("10.0.0.1");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->counter, 4);
  EXPECT_TRUE(rec->blocked);
  // The last line is still the blocker's, so the pass had nothing to reset, remove or save.
  EXPECT_EQ(logLines().back(), "INFO |Block known bad IP 10.0.0.1 - counter 4");
}

// ---------------------------------------------------------------------------
// Docker hook watcher

TEST_F(Manager, HookWatcherStateTable) {
  // What the fake firewall reports: the chain does not exist, the jump is absent and cannot be
  // inserted, the jump is absent and can be inserted, or the jump is there.
  enum Docker { missing, insertFails, inserted, present };
  // The flags are written as {hooked, warned}. before is the state handed to the pass and after
  // the one it leaves.
  struct Case {
    const char* name;
    HookFlags before;
    Docker docker;
    Lines lines;
    HookFlags after;
  };
  const std::string notFound =
      "WARN |HookWatcher chain DOCKER-USER not found - traffic to docker containers is NOT blocked!";
  // warned keeps the missing chain from being reported on each pass. hooked chooses the message
  // after an insert: an info line for a first jump, a warning for one that was there before. A
  // failed insert leaves both flags as they were, so the next pass tries again.
  const Case cases[] = {
      {"missing, not warned", {true, false}, missing, {notFound}, {false, true}},
      {"missing, warned", {true, true}, missing, {}, {false, true}},
      {"insert fails, flags set", {true, true}, insertFails,
       {"WARN |HookWatcher failed insert jump DOCKER-USER -> ULVO exit status 2"}, {true, true}},
      {"insert fails, flags clear", {false, false}, insertFails,
       {"WARN |HookWatcher failed insert jump DOCKER-USER -> ULVO exit status 2"}, {false, false}},
      {"inserted, not hooked", {false, true}, inserted,
       {"INFO |HookWatcher hooked chain ULVO into DOCKER-USER - docker traffic is filtered"},
       {true, false}},
      {"inserted, hooked", {true, true}, inserted,
       {"WARN |HookWatcher jump DOCKER-USER -> ULVO was lost - recreated"}, {true, false}},
      {"already there, not hooked", {false, true}, present, {}, {true, false}},
      {"already there, hooked", {true, false}, present, {}, {true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    // Each state is built from the commands that must fail. An absent jump means that -C fails,
    // and in the insertFails state -I fails as well. With no failure set, the chain and the jump
    // both exist.
    if (c.docker == missing) failCommand("-S DOCKER-USER", 1);
    if (c.docker == insertFails || c.docker == inserted) failCommand("-C DOCKER-USER -j ULVO", 1);
    if (c.docker == insertFails) failCommand("-I DOCKER-USER 1 -j ULVO", 2);

    HookFlags flags = c.before;
    hookWatcherPass(flags, loger, rt);
    EXPECT_EQ(logLines(), c.lines);
    EXPECT_EQ(flags.hooked, c.after.hooked);
    EXPECT_EQ(flags.warned, c.after.warned);
    EXPECT_EQ(calls().back(), "-C INPUT -j ULVO") << "INPUT is checked on every pass";
  }
}

// The INPUT jump is checked after the Docker one and put back at position 1, ahead of the other
// rules in the chain.
TEST_F(Manager, HookWatcherRecreatesTheInputJumpQuietlyOnFailure) {
  HookFlags flags{true, false};
  failCommand("-C INPUT -j ULVO", 1);
  hookWatcherPass(flags, loger, rt);
  EXPECT_EQ(logLines(), (Lines{"WARN |HookWatcher jump INPUT -> ULVO was lost - recreated"}));
  EXPECT_EQ(calls(), (Lines{"-S DOCKER-USER", "-C DOCKER-USER -j ULVO", "-C INPUT -j ULVO",
                            "-I INPUT 1 -j ULVO"}));

  // -C still fails from before, so the second pass tries to insert and fails. The log was not
  // emptied in between, so the count of 1 covers both passes.
  failCommand("-I INPUT 1 -j ULVO", 1);
  hookWatcherPass(flags, loger, rt);
  EXPECT_EQ(logLines().size(), 1u) << "a failed INPUT insert is not logged";
  EXPECT_TRUE(flags.hooked);
  EXPECT_FALSE(flags.warned);
}

TEST_F(Manager, HookWatcherDockerComingAndGoing) {
  HookFlags flags;
  // flags is captured by reference and carries over from pass to pass, while takeLog makes each
  // call return the lines of its own pass only.
  auto pass = [&] {
    hookWatcherPass(flags, loger, rt);
    return takeLog();
  };
  const Lines notFound = {
      "WARN |HookWatcher chain DOCKER-USER not found - traffic to docker containers is NOT blocked!"};
  const Lines hooked = {
      "INFO |HookWatcher hooked chain ULVO into DOCKER-USER - docker traffic is filtered"};

  failCommand("-S DOCKER-USER", 1);
  EXPECT_EQ(pass(), notFound);
  EXPECT_EQ(pass(), Lines{});
  clearFailure("-S DOCKER-USER");
  // The fake firewall does not remember inserts, so -C keeps failing. The first pass therefore
  // hooks the chain and the next one finds its jump lost.
  failCommand("-C DOCKER-USER -j ULVO", 1);
  EXPECT_EQ(pass(), hooked);
  EXPECT_EQ(pass(), (Lines{"WARN |HookWatcher jump DOCKER-USER -> ULVO was lost - recreated"}));
  failCommand("-S DOCKER-USER", 1);
  EXPECT_EQ(pass(), notFound);
  clearFailure("-S DOCKER-USER");
  EXPECT_EQ(pass(), hooked) << "the missing chain cleared hooked";
}

// ---------------------------------------------------------------------------
// Start-up

TEST_F(Manager, ReblockPassBoundaries) {
  struct Case {
    std::string ip;
    int64_t lastts;
    int64_t counter;
    bool storedBlocked;
    bool blocked;
  };
  // Start-up blocks while now is before the end: with counter 1, an age of 3599 is blocked and
  // 3600 is not. Each stored value is the opposite of the expected one, which shows that time and
  // counter decide and the stored flag does not.
  const Case cases[] = {
      {"10.0.0.1", kNow - 3599, 1, false, true},   {"10.0.0.2", kNow - 3600, 1, true, false},
      {"10.0.0.3", kNow - 86399, 2, false, true},  {"10.0.0.4", kNow - 86400, 2, true, false},
      {"10.0.0.5", kNow - 604799, -1, false, true}, {"10.0.0.6", kNow - 604800, 0, true, false},
      {"10.0.0.7", kNow + 50000, 1, false, true},  {"10.0.0.8", INT64_MAX - 1, 1, false, true},
      {"10.0.0.9", INT64_MIN, 1, true, false},
  };
  // Both rounds must give the same table and log. They differ only in the commands, since a failed
  // batch is repeated one by one.
  for (bool batchFails : {false, true}) {
    SCOPED_TRACE(batchFails ? "batch fails" : "batch");
    fresh();
    for (const Case& c : cases) put(record(c.ip, c.lastts, c.counter, c.storedBlocked));
    put(record("0.0.0.0/0", kNow, 1, true));           // within its time, but not an address
    put(record("10.0.1.1\n-F INPUT", kNow, 1, true));  // nor is this
    put(record("10.0.1.2 -j ACCEPT", kNow, 1, true));   // nor this
    put(record("example.org", kNow - 10000, 1, true));  // over anyway
    if (batchFails) writeFile(dir.file("rc_restore"), "1");
    failCommand("-A ULVO -s 10.0.0.3 -j REJECT", 1);    // not reported

    reblockPass(kNow, loger, rt);

    Lines lines = logLines();
    Lines got = calls();
    for (const Case& c : cases) {
      SCOPED_TRACE(c.ip);
      EXPECT_EQ(find(c.ip)->blocked, c.blocked);
      // batchFails adds as 0 or 1: a block is asked for once in the batch and once more after a
      // failed batch.
      EXPECT_EQ(std::count(got.begin(), got.end(), "-A ULVO -s " + c.ip + " -j REJECT"),
                c.blocked ? 1 + batchFails : 0);
      EXPECT_TRUE(contains(lines, c.blocked ? "INFO |Initial block ip " + c.ip
                                            : "DEBUG|Initial ignore ip " + c.ip));
    }
    for (const char* ip : {"0.0.0.0/0", "10.0.1.1\n-F INPUT", "10.0.1.2 -j ACCEPT"}) {
      EXPECT_FALSE(find(ip)->blocked);
      std::string warn = "WARN |Initial skip invalid ip \"" + std::string(ip) + "\"";
      // The newline in one of the addresses splits its log line in two, so the text is compared up
      // to that point. For the other addresses find gives npos and the whole line is compared.
      EXPECT_TRUE(contains(lines, warn.substr(0, warn.find('\n')))) << "the log line breaks there";
    }
    EXPECT_FALSE(find("example.org")->blocked);
    EXPECT_TRUE(contains(lines, "DEBUG|Initial ignore ip example.org"));
    // Nine lines for the cases, three warnings of which one fills two lines, and one line for
    // example.org: 9 + 5 = 14.
    EXPECT_EQ(lines.size(), std::size(cases) + 5);
    // One batch of the five blocks, oldest first, then, should it fail, one
    // command each in the same order.
    ASSERT_EQ(got.size(), batchFails ? 13u : 8u);
    // A batch is two opening lines, five rules and COMMIT, so 8 lines. After a failure five single
    // commands follow, which makes 13.
    EXPECT_EQ(Lines(got.begin(), got.begin() + 2), (Lines{"restore --noflush", "*filter"}));
    EXPECT_EQ(got[7], "COMMIT");
    EXPECT_EQ(Lines(got.begin() + 2, got.begin() + 7),
              (Lines{"-A ULVO -s 10.0.0.5 -j REJECT", "-A ULVO -s 10.0.0.3 -j REJECT",
                     "-A ULVO -s 10.0.0.1 -j REJECT", "-A ULVO -s 10.0.0.7 -j REJECT",
                     "-A ULVO -s 10.0.0.8 -j REJECT"}))
        << "oldest block first";
    if (batchFails) {
      EXPECT_EQ(Lines(got.begin() + 8, got.end()), Lines(got.begin() + 2, got.begin() + 7));
    }
    EXPECT_NE(access(db.c_str(), F_OK), 0) << "the pass does not save";
  }
}

// The reseter pauses 60 seconds before every pass; the watcher runs its
// first pass at once and pauses 30 seconds after every pass.
TEST_F(Manager, ReseterAndWatcherRhythm) {
  // Replaces the pause with one that logs its length and ends the process at the second call,
  // since both loops run for ever. The count is kept inside the function object, and each child
  // starts with its own copy at 0, so r can serve both children.
  auto stopAfterTwoPauses = [this](Runtime& r) {
    r.sleep = [this, n = 0](int64_t seconds) mutable {
      loger.Info("pause " + std::to_string(seconds));
      if (++n == 2) _exit(0);
    };
  };
  put(record("192.0.2.1", kNow - 3601, 1, true));
  Runtime r = rt;
  stopAfterTwoPauses(r);
  EXPECT_EQ(inChild([&] { reseter(loger, db, r); }), 0);
  // A pause comes before the first pass, so a block that is already over at the start is lifted
  // after 60 seconds, not at once.
  EXPECT_EQ(takeLog(), (Lines{"INFO |pause 60", "INFO |Reset ip 192.0.2.1 -", "INFO |pause 60"}));

  failCommand("-S DOCKER-USER", 1);
  EXPECT_EQ(inChild([&] { hookWatcher(loger, r); }), 0);
  // The second pass runs between the two pauses and logs nothing, because the first one already
  // warned.
  EXPECT_EQ(takeLog(), (Lines{"WARN |HookWatcher chain DOCKER-USER not found - traffic to docker "
                              "containers is NOT blocked!",
                              "INFO |pause 30", "INFO |pause 30"}));
}

TEST_F(Manager, StartRunsItsStepsInOrder) {
  const std::string old = ";2023-01-01T00:00:00Z;2023-01-01T00:00:00Z;";
  writeFile(db, "10.0.0.1" + old + std::to_string(kNow - 100) + ";1;false;\"ssh\";-\n" +
                    "10.0.0.2" + old + "1;1;true;\"ssh\";-\n" +
                    "10.0.0.1" + old + std::to_string(kNow - 50) + ";1;false;\"ssh\";-\n");
  myconfig::Config config;
  config.Common.DataFile = db;
  rt.sleep = nullptr;  // the reseter's real pause keeps it quiet until the child ends
  BadIPQueue manq;
  // Start returns while its threads go on, and the child's _exit ends them.
  EXPECT_EQ(inChild([&] { Start(manq, config, loger, rt); }), 0);

  // The chain is created, emptied and hooked before any rule goes in. Emptying it first keeps
  // rules of an earlier run from piling up. The jump check succeeds, so no insert follows.
  EXPECT_EQ(calls(), (Lines{"-N ULVO", "-F ULVO", "-C INPUT -j ULVO", "restore --noflush",
                            "*filter", "-A ULVO -s 10.0.0.1 -j REJECT", "COMMIT"}));
  Lines lines = logLines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "INFO |Load database with 2 records");
  EXPECT_EQ(lines[1], "INFO |Docker support disabled - chain ULVO hooked only into INPUT");
  EXPECT_TRUE(contains(lines, "INFO |Initial block ip 10.0.0.1"));
  EXPECT_TRUE(contains(lines, "DEBUG|Initial ignore ip 10.0.0.2"));
}

TEST_F(Manager, StartWithEmptyDatabaseAndDockerSupport) {
  myconfig::Config config;
  config.Common.DataFile = db;
  config.Settings.SupportDocker = true;
  // A pause that returned at once would let the reseter and the watcher spin until the child ends.
  rt.sleep = [](int64_t) { std::this_thread::sleep_for(std::chrono::hours(1)); };
  BadIPQueue manq;
  EXPECT_EQ(inChild([&] { Start(manq, config, loger, rt); }), 0);
  Lines lines = logLines();
  // At least two, not exactly two: the watcher runs beside Start and may or may not have logged
  // before the child ended.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "INFO |Load database with 0 records");
  EXPECT_EQ(lines[1], "INFO |Docker support enabled - start watcher for chain DOCKER-USER");
  EXPECT_EQ(access(db.c_str(), F_OK), 0) << "the missing database was created";
  for (const std::string& call : calls()) EXPECT_NE(call.rfind("-A ", 0), 0u) << call;
}

TEST_F(Manager, StartFatalWhenTheChainCannotBeFlushedOrHooked) {
  myconfig::Config config;
  config.Common.DataFile = db;
  BadIPQueue manq;

  failCommand("-F ULVO", 1);
  EXPECT_EQ(inChild([&] { Start(manq, config, loger, rt); }), 1);
  EXPECT_EQ(logLines().back(), "FATAL|Failed flush chain ULVO exit status 1");
  // Nothing is hooked or blocked after the failed flush.
  EXPECT_EQ(calls(), (Lines{"-N ULVO", "-F ULVO"}));

  clearFailure("-F ULVO");
  // A failing check alone is not fatal, since it only leads to the insert. It is the insert's
  // status, 3, that is reported.
  failCommand("-C INPUT -j ULVO", 1);
  failCommand("-I INPUT 1 -j ULVO", 3);
  EXPECT_EQ(inChild([&] { Start(manq, config, loger, rt); }), 1);
  EXPECT_EQ(logLines().back(), "FATAL|Failed insert jump INPUT -> ULVO exit status 3");
}

// ---------------------------------------------------------------------------
// Concurrency: detectors flood the queue while the blocker handles it and
// the reseter passes over the same table.

TEST_F(Manager, BlockerAndReseterUnderLoadKeepTableAndFileInStep) {
  // Succeeds for any arguments. The list of calls is not needed here, and this spares running a
  // script for each command.
  rt.firewall.iptables = "/bin/true";
  rt.firewall.iptablesRestore = "/bin/true";
  // The fixture's resolver starts a thread at each lookup to probe locker, which would get in the
  // way of the load.
  rt.resolve = [](const std::string&) { return HostName{"host.example", true}; };
  fresh(4);
  // The database goes to memory: the save makes every write durable, which
  // on a disk would make this test about the disk.
  char shm[] = "/dev/shm/ulvo-test-XXXXXX";
  ASSERT_NE(mkdtemp(shm), nullptr);
  // A failed ASSERT leaves the function early, and the destructor removes the directory in that
  // case too.
  struct Remove {
    std::string path;
    ~Remove() { std::filesystem::remove_all(path); }
  } removeShm{shm};
  // Hides the fixture's db, so the blocker, the reseter and the final check below all use the file
  // in memory.
  const std::string db = std::string(shm) + "/ipdb.csv";
  // 600 messages for only 12 addresses, so the same records are blocked, lifted, forgotten and
  // created again many times.
  constexpr int kProducers = 4, kPerProducer = 150, kAddresses = 12;
  constexpr int kTotal = kProducers * kPerProducer;
  // Much smaller than the number of messages, so the producers have to wait for the blocker.
  BadIPQueue manq(8);
  const TrustPatterns none;

  std::thread blockerLoop([&] {
    // Takes exactly as many messages as are put, so the loop ends without a signal.
    for (int i = 0; i < kTotal; ++i) handleMessage(manq.take(), none, db, loger, rt);
  });
  std::atomic<bool> stop{false};
  std::thread reseterLoop([&] {
    while (!stop) {
      // One step ends an hour or a day at once. A block of 604800 seconds takes three steps, and a
      // record untouched for five steps, 1500000 seconds, is past the 1209600 after which it is
      // forgotten.
      clock += 300000;  // blocks end and records are forgotten within the run
      reseterPass(loger, db, rt);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([&, p] {
      // The offset p makes the producers start at different addresses yet share all twelve.
      for (int i = 0; i < kPerProducer; ++i)
        manq.put({"10.1.0." + std::to_string((i + p) % kAddresses), "\"p" + std::to_string(p) + "\""});
    });
  for (std::thread& t : producers) t.join();
  blockerLoop.join();
  // The reseter is stopped only after the blocker has handled the last message, so the two overlap
  // for the whole run.
  stop = true;
  reseterLoop.join();

  // Every change but an unblock is followed by a save, so the file holds
  // the table, apart from blocked values cleared since the last save.
  Table saved = loaddb(db, loger);
  std::unique_lock<std::shared_mutex> hold(locker);
  ASSERT_EQ(saved.size(), ipdb.size());
  for (auto& [ip, rec] : ipdb) {
    ASSERT_EQ(saved.count(ip), 1u) << ip;
    IPRecord fromFile = saved[ip];
    // The allowance goes one way: the file may still say blocked where the table no longer does,
    // but not the reverse.
    if (!rec.blocked) fromFile.blocked = false;
    EXPECT_EQ(recordLine(fromFile), recordLine(rec));
    EXPECT_GE(rec.counter, 1);
  }
  hold.unlock();

  int outcomes = 0, removals = 0;
  for (const std::string& line : logLines()) {
    // A message ends in one of three lines: new block, known block or already blocked. Their sum
    // must equal the number of messages, so none was lost or handled twice.
    if (line.rfind("INFO |Block new bad IP ", 0) == 0 || line.rfind("INFO |Block known bad IP ", 0) == 0 ||
        line.rfind("INFO |The ip ", 0) == 0)
      ++outcomes;
    if (line.find(" from database") != std::string::npos) ++removals;
  }
  EXPECT_EQ(outcomes, kTotal);
  EXPECT_GT(removals, 0) << "the reseter should have forgotten records during the run";
}

// ---------------------------------------------------------------------------
// The real firewall, inside the test's private network namespace.

namespace {

// Compares the network namespace of this process with that of process 1, and a different one means
// the test has its own. The test's own link must be readable. When that of process 1 is not, the
// answer is still true.
bool privateNetworkNamespace() {
  char self[64] = {}, init[64] = {};
  // readlink adds no terminating zero. The zeroed buffer and the size reduced by one provide it.
  ssize_t a = readlink("/proc/self/ns/net", self, sizeof self - 1);
  ssize_t b = readlink("/proc/1/ns/net", init, sizeof init - 1);
  return a > 0 && (b <= 0 || std::string(self) != std::string(init));
}

testsupport::RunResult iptables(const std::vector<std::string>& args) {
  return testsupport::run("/sbin/iptables", args);
}

}  // namespace

// Runs the inherited set-up and then works on the real chain. The fixture's rt still points to the
// fake scripts, so these tests make Runtime objects of their own.
class RealFirewall : public Manager {
 protected:
  void SetUp() override {
    if (!privateNetworkNamespace()) GTEST_SKIP() << "run through tests/netns-run";
    Manager::SetUp();
  }
  void TearDown() override {
    // GoogleTest calls TearDown after a skipped SetUp too. Without this check the commands below
    // would change the firewall of the machine itself.
    if (!privateNetworkNamespace()) return;
    // Each -D removes one matching rule, so it repeats until none is left. The jumps go first and
    // the rules next, because -X refuses a chain that is still referenced or not empty.
    while (iptables({"-D", "INPUT", "-j", "ULVO"}).status == 0) {
    }
    iptables({"-F", "ULVO"});
    iptables({"-X", "ULVO"});
    Manager::TearDown();
  }
};

TEST_F(RealFirewall, RestartOverAnEarlierRunLeavesOneRulePerBlockAndOneJump) {
  // Rules and jump left by an earlier run.
  ASSERT_EQ(iptables({"-N", "ULVO"}).status, 0);
  for (const char* ip : {"198.51.100.1", "198.51.100.2"})
    ASSERT_EQ(iptables({"-A", "ULVO", "-s", ip, "-j", "REJECT"}).status, 0);
  // With the jump already there, a start must find it and not add a second.
  ASSERT_EQ(iptables({"-I", "INPUT", "1", "-j", "ULVO"}).status, 0);

  // The Runtime below keeps its own clock, so the records are placed relative to the real time.
  const int64_t now = time(nullptr);
  auto line = [](const std::string& ip, int64_t lastts, int counter, bool blocked) {
    return ip + ";2024-05-01T13:45:10Z;2024-05-01T13:45:10Z;" + std::to_string(lastts) + ";" +
           std::to_string(counter) + ";" + (blocked ? "true" : "false") + ";\"ssh\";-\n";
  };
  // With counter 1 a block lasts 3600 seconds, so 5000 is over and 100 is not. With counter 2 it
  // lasts 86400, so 1000 is well within it.
  writeFile(db, line("198.51.100.1", now - 5000, 1, true) +   // block over
                    line("198.51.100.2", now - 100, 1, true) +    // still blocked
                    line("198.51.100.3", now - 1000, 2, false) +  // still blocked
                    line("0.0.0.0/0", now - 10, 1, true));        // not an address

  myconfig::Config config;
  config.Common.DataFile = db;
  Runtime real;
  real.resolve = [](const std::string&) { return HostName{}; };
  BadIPQueue manq;
  // The second run starts over the rules of the first, which must be replaced and not doubled.
  for (int run = 0; run < 2; ++run)
    ASSERT_EQ(inChild([&] { Start(manq, config, loger, real); }), 0) << "run " << run;

  testsupport::RunResult chain = iptables({"-S", "ULVO"});
  ASSERT_EQ(chain.status, 0);
  Lines rules = splitLines(chain.out);
  // The line that declares the chain and one rule for each of the two addresses still blocked.
  ASSERT_EQ(rules.size(), 3u) << chain.out;
  EXPECT_EQ(rules[0], "-N ULVO");
  Lines sources;
  for (size_t i = 1; i < rules.size(); ++i) {
    EXPECT_NE(rules[i].find("-j REJECT"), std::string::npos) << rules[i];
    // Cut before the target, because iptables lists REJECT together with its default reject type.
    // A single address is listed with /32.
    sources.push_back(rules[i].substr(0, rules[i].find(" -j")));
  }
  std::sort(sources.begin(), sources.end());
  EXPECT_EQ(sources, (Lines{"-A ULVO -s 198.51.100.2/32", "-A ULVO -s 198.51.100.3/32"}));

  Lines input = splitLines(iptables({"-S", "INPUT"}).out);
  EXPECT_EQ(std::count(input.begin(), input.end(), "-A INPUT -j ULVO"), 1) << iptables({"-S", "INPUT"}).out;
  EXPECT_TRUE(contains(logLines(), "WARN |Initial skip invalid ip \"0.0.0.0/0\""));
}

namespace {

// The rules of ULVO as iptables lists them, "-N ULVO" first.
Lines chainRules() { return splitLines(iptables({"-S", "ULVO"}).out); }

}  // namespace

TEST_F(RealFirewall, ReblockBatchGivesWhatOneBlockEachGives) {
  ASSERT_EQ(iptables({"-N", "ULVO"}).status, 0);
  const int64_t now = time(nullptr);
  for (int i = 0; i < 300; ++i)  // blocked, ignored and skipped records
    put(record("10.2." + std::to_string(i / 100) + "." + std::to_string(i % 100),
               i % 3 == 0 ? now - 4000 : now - 100, 1, false));
  put(record("10.3.0.1\n-A INPUT -j DROP", now, 1, false));
  put(record("10.3.0.2 -j ACCEPT", now, 1, false));

  Runtime batch, single;
  // No such program exists in the directory, so this Runtime always falls back to one command per
  // address.
  single.firewall.iptablesRestore = dir.file("missing");  // every batch fails
  reblockPass(now, loger, batch);
  // Rules and log must be taken before the second pass changes them. takeLog also leaves the log
  // empty for the comparison.
  const Lines batchRules = chainRules(), batchLog = takeLog();
  std::map<std::string, bool> batchBlocked;
  for (auto& [ip, rec] : ipdb) batchBlocked[ip] = rec.blocked;

  ASSERT_EQ(iptables({"-F", "ULVO"}).status, 0);
  // Turning all values round shows that the second pass sets each one itself and does not just
  // leave what the first had set.
  for (auto& [ip, rec] : ipdb) rec.blocked = !rec.blocked;
  reblockPass(now, loger, single);
  std::map<std::string, bool> singleBlocked;
  for (auto& [ip, rec] : ipdb) singleBlocked[ip] = rec.blocked;

  EXPECT_EQ(batchRules.size(), 1u + 200u);
  EXPECT_EQ(batchRules, chainRules());
  EXPECT_EQ(batchLog, logLines());
  EXPECT_EQ(batchBlocked, singleBlocked);
  EXPECT_EQ(splitLines(iptables({"-S", "INPUT"}).out), Lines{"-P INPUT ACCEPT"});
}

TEST_F(RealFirewall, ReseterBatchDeletesWhatOneResetEachDeletes) {
  ASSERT_EQ(iptables({"-N", "ULVO"}).status, 0);
  const int64_t now = time(nullptr);
  // Rebuilds table and chain so that both ways start from the same state. Odd numbers are 4000
  // seconds old and due for reset, even ones stay blocked.
  auto setUp = [&](bool oneRuleMissing) {
    ASSERT_EQ(iptables({"-F", "ULVO"}).status, 0);
    {
      std::unique_lock<std::shared_mutex> hold(locker);
      ipdb.clear();
    }
    for (int i = 0; i < 50; ++i) {
      const std::string ip = "10.4.0." + std::to_string(i);
      put(record(ip, i % 2 ? now - 4000 : now - 100, 1, true));
      // 7 is odd, so the rule that is missing is one the pass wants to delete. iptables-restore
      // applies a table as a whole, so that one line makes the batch fail and the single deletes
      // take over.
      if (!(oneRuleMissing && i == 7)) {
        ASSERT_EQ(iptables({"-A", "ULVO", "-s", ip, "-j", "REJECT"}).status, 0);
      }
    }
    // A second rule of the same form: a delete removes only one.
    ASSERT_EQ(iptables({"-A", "ULVO", "-s", "10.4.0.9", "-j", "REJECT"}).status, 0);
  };

  Runtime batch, single;
  single.firewall.iptablesRestore = dir.file("missing");
  // One fixed time for both passes, so a second that goes by between them cannot change the
  // outcome.
  batch.now = single.now = [now] { return now; };
  for (bool oneRuleMissing : {false, true}) {
    SCOPED_TRACE(oneRuleMissing ? "one rule missing" : "all rules there");
    setUp(oneRuleMissing);
    reseterPass(loger, db, batch);
    const Lines batchRules = chainRules(), batchLog = takeLog();
    setUp(oneRuleMissing);
    reseterPass(loger, db, single);
    EXPECT_EQ(batchRules, chainRules());
    EXPECT_EQ(batchRules.size(), 1u + 25u + 1u);
    // One line for each reset. Nothing is old enough to be forgotten, so no save line is added.
    EXPECT_EQ(batchLog.size(), 25u);
    EXPECT_EQ(Lines(batchLog), takeLog());
  }
}
