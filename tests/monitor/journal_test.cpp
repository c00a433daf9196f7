// The journal source on real journal files written by systemd-journal-remote
// and read back through sd-journal, as a rule's passes read them.
#include "monitor/journal.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "conf/conf.h"
#include "monitor/journalshare.h"
#include "monitor/logmonitor.h"
#include "monitor/source.h"
#include "monitor/stepper.h"
#include "support/journalwriter.h"
#include "support/support.h"

namespace {

using testsupport::appendJournal;
using testsupport::JournalEntry;
using testsupport::TempDir;
using testsupport::unitEntry;
using Lines = std::vector<std::string>;

common::JournalMatches parse(const std::string& text) {
  common::Result<common::JournalMatches> m = common::parseJournalMatches(text);
  EXPECT_EQ(m.error(), "") << text;
  return m.ok() ? m.value() : common::JournalMatches{};
}

TEST(JournalMatches, ParsesAsJournalctlTakesThem) {
  struct Case {
    std::string text;
    common::JournalMatches matches;
    std::string description;
  };
  const Case good[] = {
      {"_SYSTEMD_UNIT=ssh.service",
       {{"_SYSTEMD_UNIT=ssh.service"}},
       "journal _SYSTEMD_UNIT=ssh.service"},
      {" _SYSTEMD_UNIT=ssh.service\tPRIORITY=6 \n",
       {{"_SYSTEMD_UNIT=ssh.service", "PRIORITY=6"}},
       "journal _SYSTEMD_UNIT=ssh.service PRIORITY=6"},
      {"_SYSTEMD_UNIT=a.service + SYSLOG_IDENTIFIER=sshd  PRIORITY=5",
       {{"_SYSTEMD_UNIT=a.service"}, {"SYSLOG_IDENTIFIER=sshd", "PRIORITY=5"}},
       "journal _SYSTEMD_UNIT=a.service + SYSLOG_IDENTIFIER=sshd PRIORITY=5"},
      {"MESSAGE= X_1=a=b", {{"MESSAGE=", "X_1=a=b"}}, "journal MESSAGE= X_1=a=b"},
  };
  for (const Case& c : good) {
    common::JournalMatches m = parse(c.text);
    EXPECT_EQ(m, c.matches) << c.text;
    EXPECT_EQ(common::journalDescription(m, ""), c.description);
  }
  EXPECT_EQ(common::journalDescription(parse("A=1"), "/var/log/remote"),
            "journal A=1 in /var/log/remote");

  const std::string plus = "journal matches: \"+\" needs a match on each side";
  const std::pair<std::string, std::string> bad[] = {
      {"", "journal matches: none given"},
      {" \t", "journal matches: none given"},
      {"+", plus},
      {"+ A=1", plus},
      {"A=1 +", plus},
      {"A=1 + + B=2", plus},
      {"ssh.service", "journal matches: \"ssh.service\" is not FIELD=value"},
      {"_systemd_unit=ssh.service",
       "journal matches: \"_systemd_unit\" is not a field name (A-Z, 0-9 and _, not starting with "
       "a digit)"},
      {"1A=x",
       "journal matches: \"1A\" is not a field name (A-Z, 0-9 and _, not starting with a digit)"},
      {"=x",
       "journal matches: \"\" is not a field name (A-Z, 0-9 and _, not starting with a digit)"},
      {std::string(65, 'A') + "=x",
       "journal matches: \"" + std::string(65, 'A') +
           "\" is not a field name (A-Z, 0-9 and _, not starting with a digit)"},
  };
  for (const auto& [text, error] : bad) {
    common::Result<common::JournalMatches> m = common::parseJournalMatches(text);
    EXPECT_FALSE(m.ok()) << text;
    EXPECT_EQ(m.error(), error) << text;
  }
  EXPECT_EQ(common::parseJournalMatches(std::string(64, 'A') + "=x").error(), "");
}

// One pass: its start and the messages it gives.
struct Pass {
  bool restarted = false;
  std::string error;
  Lines messages;
};
Pass pass(monitor::Journal& j) {
  Pass p;
  common::Result<bool> restarted = j.beginPass();
  p.restarted = restarted.ok() && restarted.value();
  p.error = restarted.error();
  std::string_view m;
  while (j.next(m)) p.messages.emplace_back(m);
  return p;
}

// A journal directory with x.journal in it.
struct JournalDir {
  TempDir dir;
  std::string file = dir.file("x.journal");
  void append(const std::vector<JournalEntry>& entries) {
    ASSERT_EQ(appendJournal(file, entries), "");
  }
  void append(const std::string& unit, const Lines& messages) {
    std::vector<JournalEntry> entries;
    for (const std::string& m : messages) entries.push_back(unitEntry(unit, m));
    append(entries);
  }
};

// Long messages as their start and size, so that a failure stays readable.
Lines shortened(Lines messages) {
  for (std::string& m : messages) {
    if (m.size() > 40) m = m.substr(0, 20) + "... (" + std::to_string(m.size()) + " bytes)";
  }
  return messages;
}

void expectPass(monitor::Journal& j, const Lines& messages, bool restarted = false) {
  Pass p = pass(j);
  EXPECT_EQ(p.error, "");
  EXPECT_EQ(p.restarted, restarted);
  EXPECT_EQ(shortened(p.messages), shortened(messages));
}

TEST(Journal, SkipsWhatIsThereAndGivesTheUnitsEntriesOfEachPass) {
  JournalDir d;
  d.append("ssh.service", {"old 1", "old 2"});
  d.append("cron.service", {"old cron"});
  monitor::Journal j;
  ASSERT_EQ(j.open(parse("_SYSTEMD_UNIT=ssh.service"), d.dir.path).error(), "");
  EXPECT_NE(j.cursor(), "");  // on the last ssh entry
  expectPass(j, {});

  d.append({unitEntry("ssh.service", "new 1"), unitEntry("cron.service", "cron 1"),
            unitEntry("ssh.service", "new 2"), unitEntry("ssh.service.x", "other unit")});
  expectPass(j, {"new 1", "new 2"});
  const std::string cursor = j.cursor();
  expectPass(j, {});
  EXPECT_EQ(j.cursor(), cursor);

  d.append("ssh.service", {"new 3"});
  d.append("cron.service", {"cron 2"});
  d.append("ssh.service", {"new 4"});
  expectPass(j, {"new 3", "new 4"});
  EXPECT_NE(j.cursor(), cursor);
}

TEST(Journal, MatchesSelectAsJournalctlDoes) {
  struct Case {
    std::string matches;
    Lines messages;
  };
  const Case cases[] = {
      {"_SYSTEMD_UNIT=a.service", {"a info", "a err"}},
      {"_SYSTEMD_UNIT=a.service _SYSTEMD_UNIT=b.service", {"a info", "b info", "a err", "b err"}},
      {"_SYSTEMD_UNIT=a.service PRIORITY=3", {"a err"}},
      {"_SYSTEMD_UNIT=a.service PRIORITY=3 + _SYSTEMD_UNIT=b.service",
       {"b info", "a err", "b err"}},
      {"PRIORITY=3 + SYSLOG_IDENTIFIER=cron", {"c info", "a err", "b err"}},
      {"_SYSTEMD_UNIT=none.service", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.matches);
    JournalDir d;
    d.append("a.service", {"before"});
    monitor::Journal j;
    ASSERT_EQ(j.open(parse(c.matches), d.dir.path).error(), "");
    auto entry = [](const std::string& unit, const std::string& prio, const std::string& msg) {
      JournalEntry e = unitEntry(unit, msg);
      e.emplace_back("PRIORITY", prio);
      e.emplace_back("SYSLOG_IDENTIFIER", unit.substr(0, unit.find('.')));
      return e;
    };
    d.append({entry("a.service", "6", "a info"), entry("b.service", "6", "b info"),
              entry("cron.service", "6", "c info"), entry("a.service", "3", "a err"),
              entry("b.service", "3", "b err")});
    expectPass(j, c.messages);
  }
}

TEST(Journal, OddEntriesAreGivenOrPassedOverAsTheFileReaderWould) {
  JournalDir d;
  monitor::Journal j;
  ASSERT_EQ(j.open(parse("_SYSTEMD_UNIT=ssh.service"), d.dir.path).error(), "");  // no file yet
  const char binaryText[] = "bin\0ary\nline two\x01\xff";
  const std::string binary(binaryText, sizeof binaryText - 1);
  const std::string longest(common::kMaxLine - 1, 'x');
  d.append({
      {{"_SYSTEMD_UNIT", "ssh.service"}, {"PRIORITY", "6"}},  // no MESSAGE
      unitEntry("ssh.service", binary),
      unitEntry("ssh.service", ""),
      unitEntry("ssh.service", longest),
      unitEntry("ssh.service", std::string(common::kMaxLine, 'y')),  // too long
      unitEntry("ssh.service", std::string(300000, 'z')),            // too long, stored compressed
      unitEntry("ssh.service", "after"),
  });
  expectPass(j, {binary, "", longest, "after"});
  d.append("ssh.service", {"next"});
  expectPass(j, {"next"});
}

TEST(Journal, FollowsRotationAndRestartsAtTheTailWhenItsEntryIsGone) {
  JournalDir d;
  d.append("ssh.service", {"old"});
  monitor::Journal j;
  ASSERT_EQ(j.open(parse("_SYSTEMD_UNIT=ssh.service"), d.dir.path).error(), "");
  d.append("ssh.service", {"1"});
  expectPass(j, {"1"});

  // Rotated: the file archived under another name, a new one in its place.
  // Nothing read is given again, nothing new is missed.
  d.append("ssh.service", {"2"});
  const std::string archived = d.dir.file("x@0001.journal");
  ASSERT_EQ(rename(d.file.c_str(), archived.c_str()), 0);
  d.append("ssh.service", {"3"});
  expectPass(j, {"2", "3"});
  d.append("ssh.service", {"4"});
  expectPass(j, {"4"});

  // An archived file vacuumed: the last entry read is elsewhere, so the
  // reader goes on.
  ASSERT_EQ(unlink(archived.c_str()), 0);
  d.append("ssh.service", {"5"});
  expectPass(j, {"5"});

  // The file of the last entry read removed: its place is lost, so the
  // reader starts again at the tail of what is there and says so.
  ASSERT_EQ(rename(d.file.c_str(), archived.c_str()), 0);
  d.append("ssh.service", {"6"});
  ASSERT_EQ(unlink(archived.c_str()), 0);
  d.append("ssh.service", {"7"});
  expectPass(j, {}, true);
  d.append("ssh.service", {"8"});
  expectPass(j, {"8"});

  // Every file gone, then a new one: nothing was there to skip.
  ASSERT_EQ(unlink(d.file.c_str()), 0);
  expectPass(j, {}, true);
  d.append("ssh.service", {"9"});
  expectPass(j, {"9"});
}

TEST(Journal, DirectoryMissingAtOpenIsSkippedOnceItAppears) {
  TempDir top;
  const std::string dir = top.file("journal");
  monitor::Journal j;
  std::string error = j.open(parse("_SYSTEMD_UNIT=ssh.service"), dir).error();
  EXPECT_NE(error.find("open journal directory " + dir + ": "), std::string::npos) << error;
  Pass p = pass(j);  // tries again, still failing
  EXPECT_NE(p.error.find(dir), std::string::npos) << p.error;
  EXPECT_EQ(p.messages, Lines{});

  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  ASSERT_EQ(appendJournal(dir + "/x.journal", {unitEntry("ssh.service", "there before")}), "");
  expectPass(j, {});
  ASSERT_EQ(appendJournal(dir + "/x.journal", {unitEntry("ssh.service", "new")}), "");
  expectPass(j, {"new"});
}

// Other matches in place: nothing read is given again, nothing after the
// place lost, though the new matches select older entries or not the last
// one read.
TEST(Journal, RematchKeepsThePlace) {
  JournalDir d;
  monitor::Journal j;
  ASSERT_EQ(j.open(parse("_SYSTEMD_UNIT=a.service"), d.dir.path).error(), "");
  d.append(
      {unitEntry("a.service", "a1"), unitEntry("c.service", "c1"), unitEntry("b.service", "b1")});
  ASSERT_EQ(j.rematch(parse("_SYSTEMD_UNIT=a.service + _SYSTEMD_UNIT=b.service")).error(), "");
  expectPass(j, {"a1", "b1"});
  // The last read, b1, no longer selected.
  ASSERT_EQ(j.rematch(parse("_SYSTEMD_UNIT=a.service")).error(), "");
  ASSERT_EQ(j.rematch(parse("_SYSTEMD_UNIT=a.service + _SYSTEMD_UNIT=c.service")).error(), "");
  expectPass(j, {});
  d.append(
      {unitEntry("b.service", "b2"), unitEntry("c.service", "c2"), unitEntry("a.service", "a2")});
  // Rotated before anything more is read: found again through c1, the last
  // entry before the place that the matches select.
  ASSERT_EQ(rename(d.file.c_str(), d.dir.file("x@1.journal").c_str()), 0);
  d.append({unitEntry("c.service", "c3")});
  expectPass(j, {"c2", "a2", "c3"});
  ASSERT_EQ(j.rematch(parse("_SYSTEMD_UNIT=b.service")).error(), "");
  d.append({unitEntry("b.service", "b3")});
  expectPass(j, {"b3"});
}

// A shared journal's runs: each rule gets the entries its matches select;
// a rule counting IPv6 networks gets them in the journal's order across
// runs (the address kept for a network is its last line's), others in any.
TEST(SharedJournal, RunsGiveEachRuleItsEntriesInOrderWhereItMatters) {
  JournalDir d;
  d.append("a.service", {"before"});
  logging::Logger logger;
  logging::openLog(logger, d.dir.file("ulvo.log"), 4);
  auto rule = [&](const std::string& name, const std::string& matches, int64_t prefix) {
    conf::LogfileRule r{name, "", "x", "", conf::kDefaultIPPattern, 1, 5, true};
    r.Journal = matches;
    r.JournalDir = d.dir.path;
    r.IPv6Prefix = prefix;
    return r;
  };
  const conf::LogfileRule v6 = rule("v6", "_SYSTEMD_UNIT=a.service + _SYSTEMD_UNIT=b.service", 64),
                          a = rule("a", "_SYSTEMD_UNIT=a.service", 128),
                          b = rule("b", "_SYSTEMD_UNIT=b.service _SYSTEMD_UNIT=c.service", 128);
  monitor::SharedJournal share(d.dir.path, logger, [] { return int64_t{0}; });
  share.reconfigure({{"v6", &v6}, {"a", &a}, {"b", &b}}, false, 5);
  std::vector<Lines> got(3);
  const monitor::SharedJournal::TakeRun take = [&](monitor::LineSource& entries,
                                                   const std::vector<size_t>& rules) {
    std::string_view m;
    while (entries.next(m))
      for (size_t i : rules) got[i].emplace_back(m);
  };
  share.step(take);  // opens
  ASSERT_EQ(share.state(), monitor::JournalState::following);
  d.append({unitEntry("a.service", "1"), unitEntry("b.service", "2"), unitEntry("c.service", "3"),
            unitEntry("a.service", "4"), unitEntry("d.service", "5"), unitEntry("b.service", "6"),
            unitEntry("a.service", "7")});
  share.step(take);
  EXPECT_EQ(got[0], (Lines{"1", "2", "4", "6", "7"}));
  std::sort(got[1].begin(), got[1].end());
  std::sort(got[2].begin(), got[2].end());
  EXPECT_EQ(got[1], (Lines{"1", "4", "7"}));
  EXPECT_EQ(got[2], (Lines{"2", "3", "6"}));
  close(logger.fd);
}

// More journal files than the descriptor limit lets open: sd-journal alone
// would leave files out and fail its watch, so the rule read nothing.
TEST(Journal, ReadsTheNewestFilesThatFitWhenTheDirectoryHoldsTooMany) {
  TempDir dir;
  for (int i = 10; i < 50; ++i)
    ASSERT_EQ(appendJournal(dir.file("f" + std::to_string(i) + ".journal"),
                            {unitEntry("ssh.service", "old " + std::to_string(i))}),
              "");
  const auto open = std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                  std::filesystem::directory_iterator());
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct Restore {
    rlimit limit;
    ~Restore() { setrlimit(RLIMIT_NOFILE, &limit); }
  } restore{saved};
  rlimit lowered = saved;
  lowered.rlim_cur = open + 24;  // about 10 journal files
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);

  monitor::Journal j;
  ASSERT_EQ(j.open(parse("_SYSTEMD_UNIT=ssh.service"), dir.path).error(), "");
  const std::string notice = j.takeNotice();
  EXPECT_EQ(notice.rfind("40 journal files, more than the descriptor limit lets open: reading the "
                         "newest ",
                         0),
            0u)
      << notice;
  EXPECT_EQ(j.takeNotice(), "");
  expectPass(j, {});
  ASSERT_EQ(appendJournal(dir.file("f49.journal"), {unitEntry("ssh.service", "new 1")}), "");
  expectPass(j, {"new 1"});
  // A file begun since is read: the choice follows the directory.
  ASSERT_EQ(appendJournal(dir.file("f50.journal"), {unitEntry("ssh.service", "new 2")}), "");
  expectPass(j, {"new 2"});
  ASSERT_EQ(appendJournal(dir.file("f50.journal"), {unitEntry("ssh.service", "new 3")}), "");
  expectPass(j, {"new 3"});
  EXPECT_EQ(j.takeNotice(), "") << "said once";
}

}  // namespace

namespace {

std::vector<JournalEntry> failures(const std::string& unit, const std::string& message, int times) {
  return std::vector<JournalEntry>(times, unitEntry(unit, message));
}

std::vector<JournalEntry> operator+(std::vector<JournalEntry> a,
                                    const std::vector<JournalEntry>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// An OpenSSH rule over the unit's entries in the journal directory dir,
// timesmax 3.
conf::LogfileRule sshRule(const std::string& dir, const std::string& exclude, int64_t interval,
                          int64_t findTime) {
  conf::LogfileRule rule{
      "ssh",    "",  R"(^Failed password for \S+ from)", exclude, conf::kDefaultIPPattern, 3,
      interval, true};
  rule.Journal = "_SYSTEMD_UNIT=ssh.service";
  rule.JournalDir = dir;
  rule.FindTime = findTime;
  return rule;
}

}  // namespace

// A journal rule run by the log monitor, with the test's pauses and clock.
TEST(JournalRule, PassesCountNewEntriesOfTheUnitAsForAFile) {
  TempDir top;
  const std::string dir = top.file("journal"), file = dir + "/system.journal";
  const conf::LogfileRule rule = sshRule(dir, "for root", 5, 60);
  auto* m = new testsupport::RuleMonitor(top.file("ulvo.log"), rule);
  testsupport::Stepper& s = *m->stepper;
  auto take = [&] { return m->takeAll("ssh", common::Origin::journal); };
  const std::string failed = "Failed password for alice from ";

  // No journal yet: a Warn per pause until there is one; what it holds then is skipped.
  ASSERT_TRUE(s.waitPaused(1));
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  ASSERT_EQ(appendJournal(file, failures("ssh.service", failed + "10.0.0.1 port 22 ssh2", 3)), "");
  ASSERT_TRUE(s.step());  // opened at the tail, pausing
  ASSERT_TRUE(s.step());
  EXPECT_EQ(take(), Lines{});

  // Only the unit's entries, exclude applied, timesmax reached or not.
  ASSERT_EQ(
      appendJournal(file, failures("ssh.service", failed + "10.0.0.2 port 22 ssh2", 3) +
                              failures("ssh.service", failed + "10.0.0.3 port 22 ssh2", 2) +
                              failures("ssh.service",
                                       "Failed password for root from 10.0.0.4 port 22 ssh2", 3) +
                              failures("cron.service", failed + "10.0.0.5 port 22 ssh2", 3)),
      "");
  ASSERT_TRUE(s.step());
  EXPECT_EQ(take(), Lines{"10.0.0.2"});

  // The file of the last entry read removed: a Warn, and on from the tail.
  ASSERT_EQ(rename(file.c_str(), (dir + "/old.journal").c_str()), 0);
  ASSERT_EQ(appendJournal(file, failures("ssh.service", failed + "10.0.0.6 port 22 ssh2", 3)), "");
  ASSERT_EQ(unlink((dir + "/old.journal").c_str()), 0);
  ASSERT_TRUE(s.step());
  EXPECT_EQ(take(), Lines{});

  // findtime: one attempt per pass, caught at the third; 10.0.0.3's two
  // of three passes ago still count.
  for (int i = 1; i <= 3; ++i) {
    ASSERT_EQ(appendJournal(file, failures("ssh.service", failed + "10.0.0.7 port 22 ssh2", 1)),
              "");
    if (i == 1) {
      ASSERT_EQ(appendJournal(file, failures("ssh.service", failed + "10.0.0.3 port 22 ssh2", 1)),
                "");
    }
    ASSERT_TRUE(s.step());
    EXPECT_EQ(take(), i == 1   ? Lines{"10.0.0.3"}
                      : i == 3 ? Lines{"10.0.0.7"}
                               : Lines{})
        << "pass " << i;
  }

  const std::string source = "journal _SYSTEMD_UNIT=ssh.service in " + dir;
  Lines log = testsupport::unstampLines(testsupport::readFile(m->logfile));
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0],
            "INFO |Launch logmonitor for \"ssh\". Error patern \"^Failed password for \\S+ from\". "
            "Bad IP patern \"" +
                std::string(conf::kDefaultIPPattern) + "\"");
  EXPECT_EQ(log[1], "WARN |Failed open logfile " + source + ": open journal directory " + dir +
                        ": No such file or directory");
  EXPECT_EQ(log[2], "INFO |Open logfile " + source);
  EXPECT_EQ(log[3], "WARN |Logfile " + source + ": cursor lost, starting again at the tail");
}

// A rule with a window follows the journal as it grows: entries are counted
// as they arrive, in the files there and in one added, though the interval
// is an hour.
TEST(JournalRule, WithAWindowEntriesAreCountedAsTheyArrive) {
  TempDir top;
  const std::string dir = top.file("journal"), file = dir + "/system.journal";
  const std::string failed = "Failed password for alice from ";
  auto attempts = [&](const std::string& ip) {
    return failures("ssh.service", failed + ip + " port 22 ssh2", 3);
  };
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  ASSERT_EQ(appendJournal(file, attempts("10.0.0.1")), "");  // existing: skipped
  auto* m = new testsupport::LiveMonitor(top.file("ulvo.log"), sshRule(dir, "", 3600, 7200));
  ASSERT_TRUE(m->follows([&](const std::string& ip) { appendJournal(file, attempts(ip)); }));

  ASSERT_EQ(appendJournal(file, attempts("10.0.0.2")), "");
  EXPECT_EQ(m->next(), "10.0.0.2");
  ASSERT_EQ(appendJournal(dir + "/user-1000.journal", attempts("10.0.0.3")), "");
  EXPECT_EQ(m->next(), "10.0.0.3");
  EXPECT_EQ(m->queue->size(), 0u);
  const Lines log = testsupport::unstampLines(testsupport::readFile(m->logfile));
  EXPECT_EQ(log.size(), 2u);  // Launch, Open: no Warn
}

// The descriptor limit lowered to those open now and `more`, for as long
// as it lives.
struct LoweredFileLimit {
  rlimit saved{};
  bool ok = false;
  explicit LoweredFileLimit(int more) {
    const auto open = std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                    std::filesystem::directory_iterator());
    if (getrlimit(RLIMIT_NOFILE, &saved) != 0) return;
    rlimit lowered = saved;
    lowered.rlim_cur = open + more;
    ok = setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~LoweredFileLimit() {
    if (ok) setrlimit(RLIMIT_NOFILE, &saved);
  }
};

// A journal rule's reader through each of its states, a step at a time:
// waiting for the journal, following it, failing to read it, and starting
// again at the tail once its last entry is gone. The descriptor limit lets
// only some of the directory's files open, so that a removed directory
// fails the pass (sd-journal alone would take it as emptied).
TEST(JournalFollower, EachStateAStepAtATime) {
  TempDir top;
  const std::string dir = top.file("journal");
  LoweredFileLimit lowered(24);
  ASSERT_TRUE(lowered.ok);

  logging::Logger logger;
  logging::openLog(logger, top.file("ulvo.log"), 4);
  monitor::JournalFollower follower(sshRule(dir, "", 5, 60), true, logger);
  const std::string source = "journal _SYSTEMD_UNIT=ssh.service in " + dir;
  const auto entry = [&](const std::string& file, const std::string& message) {
    ASSERT_EQ(appendJournal(dir + "/" + file, {unitEntry("ssh.service", message)}), "");
  };
  struct Step {
    const char* name;
    std::function<void()> change;  // before the step
    monitor::JournalState state;
    Lines read;
    Lines logged;  // by the step
  };
  const Step steps[] = {
      {"no journal yet",
       [] {},
       monitor::JournalState::opening,
       {},
       {"WARN |Failed open logfile " + source + ": open journal directory " + dir +
        ": No such file or directory"}},
      {"opened at the tail",
       [&] {
         ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
         for (int i = 10; i < 50; ++i) entry("f" + std::to_string(i) + ".journal", "old");
       },
       monitor::JournalState::following,
       {},
       {"INFO |Open logfile " + source,
        "WARN |Logfile " + source +
            ": 40 journal files, more than the descriptor limit lets open: reading the newest"}},
      {"an entry",
       [&] { entry("f49.journal", "new 1"); },
       monitor::JournalState::following,
       {"new 1"},
       {}},
      {"the directory removed",
       [&] { std::filesystem::remove_all(dir); },
       monitor::JournalState::failed,
       {},
       {"WARN |Failed read logfile " + source + ": open journal directory " + dir +
        ": No such file or directory"}},
      {"back, without the last entry read",
       [&] {
         ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
         entry("x.journal", "there before");
       },
       monitor::JournalState::restarted,
       {},
       {"WARN |Logfile " + source + ": cursor lost, starting again at the tail"}},
      {"on from the tail",
       [&] { entry("x.journal", "new 2"); },
       monitor::JournalState::following,
       {"new 2"},
       {}},
  };
  size_t logged = 0;
  for (const Step& st : steps) {
    SCOPED_TRACE(st.name);
    st.change();
    Lines read;
    EXPECT_EQ(follower.step([&](monitor::LineSource& lines) {
      std::string_view m;
      while (lines.next(m)) read.emplace_back(m);
    }),
              5);
    EXPECT_EQ(monitor::stateName(follower.state()), monitor::stateName(st.state));
    EXPECT_EQ(follower.wake() >= 0, st.state != monitor::JournalState::opening &&
                                        st.state != monitor::JournalState::failed);
    EXPECT_EQ(read, st.read);
    Lines log = testsupport::unstampLines(testsupport::readFile(top.file("ulvo.log")));
    // How many files fit depends on the descriptors open.
    for (std::string& l : log) {
      if (size_t at = l.rfind(" reading the newest "); at != std::string::npos) l.resize(at + 19);
    }
    EXPECT_EQ(Lines(log.begin() + std::min(logged, log.size()), log.end()), st.logged);
    logged = log.size();
  }
}

namespace {

// A rule with both sources over the journal directory dir and the file log.
conf::LogfileRule bothRule(const std::string& dir, const std::string& log) {
  conf::LogfileRule rule = sshRule(dir, "", 5, 0);
  rule.LogPath = log;
  return rule;
}

}  // namespace

// The journal when it has an entry the matches select; else the file, for
// a journal with other units' entries only, one that is empty, or none at
// all. A rule with one source keeps it and says nothing.
TEST(SourceChoice, TheJournalWhereItHasEntriesElseTheFile) {
  TempDir top;
  const std::string dir = top.file("journal"), log = top.file("auth.log");
  testsupport::writeFile(log, "");
  const std::string toFile = "Rule \"ssh\" reads " + log + ": the journal in " + dir +
                             " has no entries for _SYSTEMD_UNIT=ssh.service";
  auto expectFile = [&](const char* why) {
    monitor::SourceChoice c = monitor::chooseSource(bothRule(dir, log));
    EXPECT_EQ(c.said, toFile) << why;
    EXPECT_EQ(c.rule.LogPath, log) << why;
    EXPECT_EQ(c.rule.Journal + c.rule.JournalDir, "") << why;
    EXPECT_EQ(monitor::sourceText(c.rule), log) << why;
  };
  expectFile("no journal directory");
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  expectFile("an empty journal directory");
  ASSERT_EQ(appendJournal(dir + "/system.journal", {unitEntry("cron.service", "hello")}), "");
  expectFile("only another unit's entries");

  ASSERT_EQ(appendJournal(dir + "/system.journal", {unitEntry("ssh.service", "listening")}), "");
  monitor::SourceChoice c = monitor::chooseSource(bothRule(dir, log));
  EXPECT_EQ(c.said, "Rule \"ssh\" reads the journal in " + dir + " (_SYSTEMD_UNIT=ssh.service)");
  EXPECT_EQ(c.rule.LogPath, "");
  EXPECT_EQ(c.rule.Journal, "_SYSTEMD_UNIT=ssh.service");
  EXPECT_EQ(c.rule.JournalDir, dir);
  // Even when the file is missing, which the journal makes no matter.
  EXPECT_EQ(monitor::chooseSource(bothRule(dir, top.file("none.log"))).rule.LogPath, "");
  // Neither has anything: the journal, which wakes the rule at its first entry.
  conf::LogfileRule neither = bothRule(dir, top.file("none.log"));
  neither.Journal = "_SYSTEMD_UNIT=none.service";
  c = monitor::chooseSource(neither);
  EXPECT_EQ(c.said, "Rule \"ssh\" reads the journal in " + dir +
                        " (_SYSTEMD_UNIT=none.service): it has no entries yet and " +
                        top.file("none.log") + " is missing");
  EXPECT_EQ(c.rule.LogPath, "");

  for (const conf::LogfileRule& one : {sshRule(dir, "", 5, 0), bothRule("", log)}) {
    conf::LogfileRule single = one;
    if (!single.LogPath.empty()) single.Journal.clear();
    c = monitor::chooseSource(single);
    EXPECT_EQ(c.said, "");
    EXPECT_EQ(c.rule.LogPath + "|" + c.rule.Journal, single.LogPath + "|" + single.Journal);
  }
}

// The monitor of a rule with both reads what the choice gave it: the
// journal's entries where it has the unit's, the file's lines elsewhere.
TEST(SourceChoice, TheMonitorCountsTheChosenSource) {
  TempDir top;
  const std::string failed = "Failed password for alice from ";
  for (bool journal : {true, false}) {
    const std::string dir = top.file(journal ? "j1" : "j2"), log = top.file(journal ? "a1" : "a2");
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    testsupport::writeFile(log, "");
    ASSERT_EQ(appendJournal(dir + "/x.journal",
                            {unitEntry(journal ? "ssh.service" : "cron.service", "up")}),
              "");
    auto* m =
        new testsupport::RuleMonitor(top.file(journal ? "u1.log" : "u2.log"), bothRule(dir, log));
    testsupport::Stepper& s = *m->stepper;
    ASSERT_TRUE(s.waitPaused(1));  // opened, at the end of what is there
    ASSERT_EQ(appendJournal(dir + "/x.journal",
                            failures("ssh.service", failed + "10.0.0.1 port 22 ssh2", 3)),
              "");
    std::string lines;
    for (int i = 0; i < 3; ++i) lines += failed + "10.0.0.2 port 22 ssh2\n";
    testsupport::appendFile(log, lines);
    ASSERT_TRUE(s.step());
    EXPECT_EQ(m->takeAll("ssh", journal ? common::Origin::journal : common::Origin::logfile),
              Lines{journal ? "10.0.0.1" : "10.0.0.2"})
        << (journal ? "journal" : "file");
  }
}
