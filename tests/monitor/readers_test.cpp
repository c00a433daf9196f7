#include "monitor/readers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include "conf/filter.h"
#include "monitor/journal.h"
#include "support/journalwriter.h"
#include "support/support.h"

namespace {

namespace fs = std::filesystem;
using testsupport::appendFile;
using testsupport::TempDir;
using testsupport::writeFile;
using Lines = std::vector<std::string>;

common::JournalMatches parse(const std::string& text) {
  common::Result<common::JournalMatches> m = common::parseJournalMatches(text);
  EXPECT_EQ(m.error(), "") << text;
  return m.ok() ? m.value() : common::JournalMatches{};
}

// Every rule a shared pass is held against: the shipped filters, and
// patterns whose shortcuts differ (no literal, an empty match, case
// folding).
std::vector<conf::LogfileRule> rulesToShare() {
  std::vector<conf::LogfileRule> rules;
  for (const auto& entry : fs::directory_iterator(testsupport::sourceDir() + "/filters")) {
    if (entry.path().extension() != ".xml") continue;
    common::Result<conf::Filter> f = conf::readFilter(entry.path());
    EXPECT_TRUE(f.ok()) << entry.path();
    if (!f.ok()) continue;
    rules.push_back({f.value().Name, "", conf::joinedErrors(f.value().Errors), f.value().Exclude,
                     f.value().IP, 1, 1, true});
  }
  const std::string ip = conf::kDefaultIPPattern;
  for (const char* error : {"(?i)failed", "a*", "\\d+ port", "rhost=\\S+", "from"})
    rules.push_back({error, "", error, "(?i)invalid user", ip, 1, 1, true});
  rules.push_back({"v6", "", "from", "", ip, 1, 1, true});
  rules.back().IPv6Prefix = 64;
  return rules;
}

// The sample logs of the filters, and a mix made of their words.
std::string sampleLines() {
  std::string all;
  for (const auto& entry : fs::directory_iterator(testsupport::sourceDir() + "/tests/filters"))
    if (entry.path().extension() == ".log") all += testsupport::readFile(entry.path());
  return all;
}

std::string fuzzedMix(const std::string& samples, uint64_t seed, int lines) {
  std::vector<std::string> words;
  for (const std::string& l : testsupport::splitLines(samples)) {
    size_t from = 0;
    for (size_t sp; (sp = l.find(' ', from)) != std::string::npos; from = sp + 1)
      words.push_back(l.substr(from, sp + 1 - from));
    words.push_back(l.substr(from));
  }
  auto next = [&seed] {  // splitmix64
    uint64_t z = (seed += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  };
  // Now and then a word in capitals, a NUL, bytes beyond ASCII (invalid
  // UTF-8, a KELVIN SIGN that folds to "k"), a CRLF line end, an over-long
  // line; the last line has no line end.
  const char* odd[] = {"", "", "", "", "\0", "\xff", "\xe2\x84\xaa", "\xc3\x89"};
  std::string mix;
  const std::vector<std::string> whole = testsupport::splitLines(samples);
  for (int i = 0; i < lines; ++i) {
    if (i % 4999 == 4000) mix += std::string(common::kMaxLine, 'x');
    if (next() % 3 == 0) {
      mix += whole[next() % whole.size()];
    } else {
      for (uint64_t n = next() % 16; n > 0; --n) {
        std::string word = words[next() % words.size()];
        if (next() % 8 == 0)
          for (char& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        mix += word;
        mix += odd[next() % (sizeof odd / sizeof *odd)];
      }
    }
    mix += next() % 5 == 0 ? "\r\n" : "\n";
  }
  return mix + whole[next() % whole.size()];
}

struct Counted {
  std::map<std::string, int64_t> counts;
  std::map<std::string, std::string> last;
  int64_t read = 0, matched = 0;
  bool operator==(const Counted&) const = default;
};

Counted counted(monitor::CountTable counts, const monitor::LastAddresses& last,
                monitor::PassTotals totals) {
  return Counted{
      {counts.begin(), counts.end()}, {last.begin(), last.end()}, totals.read, totals.matched};
}

std::ostream& operator<<(std::ostream& os, const Counted& c) {
  os << c.read << " read, " << c.matched << " matched:";
  for (const auto& [k, n] : c.counts) os << " " << k << "=" << n;
  return os;
}

// One pass over the file, of every rule at once and of each on its own.
void expectSharedCountsAsAlone(const std::string& path, const std::vector<conf::LogfileRule>& rules,
                               const logging::Logger& logger) {
  std::vector<monitor::LinePatterns> pats;
  for (const conf::LogfileRule& r : rules) pats.push_back(monitor::compilePatterns(r));
  std::vector<const monitor::LinePatterns*> ptrs;
  for (const monitor::LinePatterns& p : pats) ptrs.push_back(&p);
  const int fd = open(path.c_str(), O_RDONLY);
  std::vector<char> buffer;
  const logging::Logger quiet;  // countLine's Debug lines are not compared
  monitor::FileLines all(fd, 0, buffer);
  std::vector<monitor::RulePass> shared =
      monitor::countShared(all, ptrs, monitor::PatternSet(ptrs), logger);
  ASSERT_EQ(shared.size(), rules.size());
  int selecting = 0;
  for (size_t i = 0; i < rules.size(); ++i) {
    SCOPED_TRACE(rules[i].Name);
    monitor::FileLines alone(fd, 0, buffer);
    monitor::LastAddresses last;
    monitor::PassTotals totals;
    monitor::CountTable counts =
        monitor::countPass(alone, pats[i], logger, nullptr, &last, &totals);
    EXPECT_EQ(counted(shared[i].counts, shared[i].last, shared[i].totals),
              counted(counts, last, totals));
    // And as the plain per-line match counts.
    monitor::FileLines each(fd, 0, buffer);
    monitor::CountTable plain;
    std::string_view line;
    while (each.next(line)) monitor::countLine(line, pats[i], plain, quiet);
    EXPECT_EQ(counted(shared[i].counts, {}, {}), counted(plain, {}, {}));
    selecting += !counts.empty();
  }
  close(fd);
  // The logs are meant to select something for most rules.
  EXPECT_GT(selecting, static_cast<int>(rules.size()) / 2);
}

TEST(CountShared, CountsAsEachRuleAloneOnEverySampleAndAFuzzedMix) {
  TempDir dir;
  const std::vector<conf::LogfileRule> rules = rulesToShare();
  const std::string samples = sampleLines();
  writeFile(dir.file("samples.log"), samples);
  writeFile(dir.file("mix.log"), fuzzedMix(samples, 40, 20000));
  for (int64_t level : {4, 5}) {  // Debug looks rule by rule
    logging::Logger logger;
    logging::openLog(logger, dir.file("ulvo.log"), level);
    for (const char* log : {"samples.log", "mix.log"}) {
      SCOPED_TRACE(std::string(log) + " level " + std::to_string(level));
      expectSharedCountsAsAlone(dir.file(log), rules, logger);
      // Without the rule that needs no text, the filter finds the lines.
      std::vector<conf::LogfileRule> withText;
      for (const conf::LogfileRule& r : rules)
        if (r.Name != "a*") withText.push_back(r);
      expectSharedCountsAsAlone(dir.file(log), withText, logger);
      // Two rules, and one: the set's smallest cases.
      expectSharedCountsAsAlone(dir.file(log), {rules[0], rules[1]}, logger);
      expectSharedCountsAsAlone(dir.file(log), {rules.back()}, logger);
    }
    close(logger.fd);
  }
}

conf::LogfileRule rule(const std::string& name, const std::string& path, int64_t timesMax,
                       int64_t findTime) {
  conf::LogfileRule r{name, path, "Failed", "", conf::kDefaultIPPattern, timesMax, 1, true};
  r.FindTime = findTime;
  return r;
}

// The rules named in the reports taken until every one of want has come,
// or a minute has passed; between takes, more() may write lines.
std::multiset<std::string> caughtBy(common::ReportQueue& queue, const std::set<std::string>& want,
                                    const std::function<void(const std::set<std::string>&)>& more) {
  std::multiset<std::string> caught;
  std::set<std::string> seen;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (seen != want && std::chrono::steady_clock::now() < deadline) {
    if (more) more(seen);
    auto item = queue.takeUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(300));
    for (; item && item->report; item = queue.takeUntil(std::chrono::steady_clock::now())) {
      caught.insert(item->report->rule);
      seen.insert(item->report->rule);
    }
  }
  return caught;
}

// Rules on one file under two names share one reader; one joining later
// counts only what comes after it, one leaving takes nothing from the
// others' counts, and a rule without a window counts per interval beside
// those with one.
TEST(LogReaders, RulesJoinAndLeaveTheirFilesReaderKeepingTheOthersPlace) {
  TempDir dir;
  const std::string log = dir.file("auth.log"), link = dir.file("link.log");
  writeFile(log, "Failed password from 10.0.0.1\n");  // existing: never counted
  fs::create_symlink(log, link);
  common::ReportQueue queue;
  logging::Logger logger;
  logging::openLog(logger, dir.file("ulvo.log"), 4);
  monitor::WindowStore store;
  monitor::RuleHealth health[4];
  {
    monitor::LogReaders readers(queue, logger);
    readers.join("a", rule("a", log, 2, 60), &health[0], monitor::WindowKeep{&store, "a"});
    readers.join("b", rule("b", link, 2, 60), &health[1], monitor::WindowKeep{&store, "b"});
    EXPECT_EQ(readers.readers(), 1u);
    // Once the reader has the file open, what follows is appended.
    ASSERT_TRUE(testsupport::waitUntil([&] {
      return testsupport::readFile(dir.file("ulvo.log")).find("Open logfile") != std::string::npos;
    }));
    appendFile(log, "Failed password from 10.0.0.2\n");
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return health[0].linesRead.load() == 1 && health[1].linesRead.load() == 1; }));
    readers.leave("b");
    readers.join("c", rule("c", log, 2, 60), &health[2], monitor::WindowKeep{&store, "c"});
    readers.join("d", rule("d", log, 1, 0), &health[3], monitor::WindowKeep{&store, "d"});
    EXPECT_EQ(readers.readers(), 1u);
    appendFile(log, "Failed password from 10.0.0.2\n");
    EXPECT_EQ(caughtBy(queue, {"a", "d"}, nullptr), (std::multiset<std::string>{"a", "d"}));
    // c has one line of 10.0.0.2; its second brings it to timesmax.
    appendFile(log, "Failed password from 10.0.0.2\n");
    EXPECT_EQ(caughtBy(queue, {"c"}, nullptr).count("c"), 1u);
    EXPECT_FALSE(health[2].readsPerInterval.load());
    readers.leave("a");
  }
  EXPECT_EQ(health[1].linesRead.load(), 1);
  // b gave its count back to the store as it left.
  EXPECT_EQ(store.take("b", 60, time(nullptr)).size(), 1u);
  close(logger.fd);
}

// Writes text to a file with bare system calls: in a child forked from
// threads, before it becomes a program of its own.
bool put(const char* path, const char* text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool done = ::write(fd, text, std::strlen(text)) == static_cast<ssize_t>(std::strlen(text));
  ::close(fd);
  return done;
}

const char kChild[] = "ULVO_TEST_READERS_CHILD";

// In a forked child: enters a user namespace of its own that allows two
// inotify instances, and runs this test program again there with the
// child's part to do; exits 77 when no such namespace can be had.
[[noreturn]] void reexecWithTwoInotifyInstances(const std::string& dir, int out) {
  if (unshare(CLONE_NEWUSER) != 0) _exit(77);
  put("/proc/self/setgroups", "deny");
  put("/proc/self/uid_map", "0 0 1");
  put("/proc/self/gid_map", "0 0 1");
  if (!put("/proc/sys/user/max_inotify_instances", "2")) _exit(77);
  const std::string part = dir + " " + std::to_string(out);
  setenv(kChild, part.c_str(), 1);
  const int null = ::open("/dev/null", O_WRONLY);
  dup2(null, 1);
  execl("/proc/self/exe", "readers_test",
        "--gtest_filter=LogReaders.MoreRulesThanInotifyInstancesFollowEveryFile", nullptr);
  _exit(1);
}

// The child's part: six rules with findtime, two on each of three files,
// run until each has caught its offender; writes each rule's name, whether
// it caught and its readsPerInterval to out.
int runBeyondTheInotifyLimit(const std::string& dir, int out) {
  common::ReportQueue queue;
  logging::Logger logger;
  logging::openLog(logger, dir + "/ulvo.log", 4);
  monitor::RuleHealth health[6];
  std::vector<conf::LogfileRule> rules;
  std::set<std::string> names;
  monitor::LogReaders readers(queue, logger);
  for (int i = 0; i < 6; ++i) {
    const std::string file = dir + "/log" + std::to_string(i / 2);
    rules.push_back(rule("r" + std::to_string(i), file, 1, 60));
    names.insert(rules.back().Name);
    writeFile(file, "");
    readers.join(rules.back().Name, rules.back(), &health[i], monitor::WindowKeep{});
  }
  const std::multiset<std::string> caught =
      caughtBy(queue, names, [&](const std::set<std::string>& seen) {
        for (const conf::LogfileRule& r : rules)
          if (!seen.count(r.Name)) appendFile(r.LogPath, "Failed password from 10.0.0.1\n");
      });
  std::string report;
  for (int i = 0; i < 6; ++i) {
    report += rules[i].Name + (caught.count(rules[i].Name) ? " caught " : " missed ") +
              std::to_string(health[i].readsPerInterval.load()) + "\n";
  }
  return ::write(out, report.data(), report.size()) == static_cast<ssize_t>(report.size()) ? 0 : 1;
}

// Six rules with findtime on three files, two inotify instances to be
// had: two readers follow their files (one instance each, for two rules
// each); the third reader's rules say they read once every interval, and
// still catch their offender.
TEST(LogReaders, MoreRulesThanInotifyInstancesFollowEveryFile) {
  if (const char* part = std::getenv(kChild)) {
    const std::string dir(part, std::strchr(part, ' '));
    _exit(runBeyondTheInotifyLimit(dir, std::atoi(std::strchr(part, ' ') + 1)));
  }
  TempDir dir;
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) reexecWithTwoInotifyInstances(dir.path, out[1]);
  close(out[1]);
  std::string report;
  char chunk[256];
  for (ssize_t n; (n = read(out[0], chunk, sizeof chunk)) > 0;) report.append(chunk, n);
  close(out[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no user namespace with an inotify limit";
  ASSERT_EQ(WEXITSTATUS(status), 0);

  std::vector<std::string> fellBack, warned;
  for (const std::string& l : testsupport::splitLines(report)) {
    EXPECT_NE(l.find(" caught "), std::string::npos) << l;
    if (l.ends_with(" 1")) fellBack.push_back(l.substr(0, l.find(' ')));
  }
  // Both rules of the file without an instance, and only they.
  ASSERT_EQ(fellBack.size(), 2u) << report;
  EXPECT_EQ((fellBack[0].back() - '0') / 2, (fellBack[1].back() - '0') / 2);
  const std::string file = dir.file("log" + std::to_string((fellBack[0].back() - '0') / 2));
  for (const std::string& l :
       testsupport::unstampLines(testsupport::readFile(dir.file("ulvo.log")))) {
    if (!l.starts_with("WARN")) continue;
    const std::string r = l.substr(l.find('"') + 1, 2);
    warned.push_back(r);
    EXPECT_EQ(l, "WARN |Rule \"" + r + "\" cannot follow logfile " + file +
                     " as it grows (inotify: Too many open files): reading it once every 1 s");
  }
  EXPECT_EQ(warned, fellBack);
}

namespace journal {

using testsupport::appendJournal;
using testsupport::JournalEntry;

// A journal rule over the directory dir, with findtime so that what it
// queues does not hang on where the passes fell.
conf::LogfileRule journalRule(const std::string& name, const std::string& matches,
                              const std::string& error, int64_t timesMax, const std::string& dir) {
  conf::LogfileRule r{name, "", error, "", conf::kDefaultIPPattern, timesMax, 1, true};
  r.Journal = matches;
  r.JournalDir = dir;
  r.FindTime = 3600;
  return r;
}

// Entries of several units, identifiers and priorities, some with an
// identifier twice, with messages some rules select.
std::vector<JournalEntry> fuzzedEntries(uint64_t seed, int n) {
  auto next = [&seed] {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return seed >> 33;
  };
  const char* units[] = {"a.service", "b.service", "c.service", "d.service"};
  const char* idents[] = {"sshd", "cron", "postfix"};
  const char* texts[] = {"Failed password for bob from ", "Invalid user eve from ",
                         "Connection closed by ", "session opened for "};
  std::vector<JournalEntry> entries;
  for (int i = 0; i < n; ++i) {
    const std::string ip = "10.0." + std::to_string(next() % 3) + "." + std::to_string(next() % 8);
    JournalEntry e = {{"MESSAGE", texts[next() % 4] + ip + " port 22"},
                      {"_SYSTEMD_UNIT", units[next() % 4]},
                      {"SYSLOG_IDENTIFIER", idents[next() % 3]},
                      {"PRIORITY", next() % 2 ? "3" : "6"}};
    if (next() % 8 == 0) e.emplace_back("SYSLOG_IDENTIFIER", idents[next() % 3]);
    if (next() % 16 == 0) e.erase(e.begin());  // no MESSAGE
    entries.push_back(std::move(e));
  }
  return entries;
}

// The threads of this process.
size_t threads() {
  return std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator());
}
size_t descriptors() {
  return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
}

// What a rule alone reads of the journal: its own sd-journal with its own
// matches, one countPass over each pass (as JournalFollower gives it).
struct Alone {
  monitor::Journal journal;
  monitor::LinePatterns pats;
  Counted total;
};

// Addresses counted at least timesMax times: those a findtime rule queues.
std::set<std::string> reaching(const std::map<std::string, int64_t>& counts, int64_t timesMax) {
  std::set<std::string> out;
  for (const auto& [ip, n] : counts)
    if (n >= timesMax) out.insert(ip);
  return out;
}

struct Shared {
  TempDir dir;
  std::string file = dir.file("system.journal");
  common::ReportQueue queue{1'000'000};  // taken at the end
  logging::Logger logger;
  monitor::RuleHealth health[8];
  std::map<std::string, std::set<std::string>> queued;  // by rule
  Shared() {
    logging::openLog(logger, dir.file("ulvo.log"), 4);
    EXPECT_EQ(appendJournal(file, {testsupport::unitEntry("a.service", "before")}), "");
  }
  ~Shared() { close(logger.fd); }
  size_t opened() const {
    const std::string log = testsupport::readFile(dir.file("ulvo.log"));
    size_t n = 0;
    for (size_t at = 0; (at = log.find("Open logfile", at)) != std::string::npos; ++at) ++n;
    return n;
  }
  void drain() {
    while (auto item = queue.takeUntil(std::chrono::steady_clock::now()))
      if (item->report) queued[item->report->rule].insert(item->report->ip);
  }
};

// Rules with different matches, overlapping ones among them, read through
// one reader count every entry as each rule alone counts it.
TEST(JournalReaders, SharedRulesCountAsEachAloneOnAFuzzedMix) {
  Shared s;
  const std::string d = s.dir.path;
  const std::vector<conf::LogfileRule> rules = {
      journalRule("unit", "_SYSTEMD_UNIT=a.service", "Failed", 1, d),
      journalRule("units", "_SYSTEMD_UNIT=a.service _SYSTEMD_UNIT=b.service", "from", 3, d),
      journalRule("unit-err", "_SYSTEMD_UNIT=a.service PRIORITY=3", "(?i)invalid", 2, d),
      journalRule("or", "SYSLOG_IDENTIFIER=sshd + PRIORITY=3", "Failed|Invalid", 2, d),
      journalRule("mixed", "_SYSTEMD_UNIT=c.service + SYSLOG_IDENTIFIER=cron PRIORITY=6", "from", 4,
                  d),
      journalRule("same-unit", "_SYSTEMD_UNIT=a.service", "Invalid user", 1, d),
      journalRule("two-idents", "SYSLOG_IDENTIFIER=cron SYSLOG_IDENTIFIER=postfix", "port", 5, d),
  };
  std::vector<std::unique_ptr<Alone>> alone;
  for (const conf::LogfileRule& r : rules) {
    alone.push_back(std::make_unique<Alone>());
    alone.back()->pats = monitor::compilePatterns(r);
    ASSERT_EQ(alone.back()->journal.open(parse(r.Journal), d).error(), "");
  }
  {
    monitor::LogReaders readers(s.queue, s.logger);
    for (size_t i = 0; i < rules.size(); ++i)
      readers.join(rules[i].Name, rules[i], &s.health[i], monitor::WindowKeep{});
    EXPECT_EQ(readers.readers(), 1u);
    ASSERT_TRUE(testsupport::waitUntil([&] { return s.opened() == rules.size(); }));
    for (uint64_t batch = 0; batch < 4; ++batch) {
      ASSERT_EQ(appendJournal(s.file, fuzzedEntries(batch + 7, 300)), "");
      for (auto& a : alone) {
        ASSERT_EQ(a->journal.beginPass().error(), "");
        monitor::LastAddresses last;
        monitor::PassTotals totals;
        for (auto& [ip, n] :
             monitor::countPass(a->journal, a->pats, s.logger, nullptr, &last, &totals))
          a->total.counts[ip] += n;
        a->total.read += totals.read;
        a->total.matched += totals.matched;
      }
    }
    ASSERT_TRUE(testsupport::waitUntil([&] {
      for (size_t i = 0; i < rules.size(); ++i)
        if (s.health[i].linesRead.load() != alone[i]->total.read) return false;
      return true;
    })) <<
        [&] {
          std::string t;
          for (size_t i = 0; i < rules.size(); ++i)
            t += rules[i].Name + " " + std::to_string(s.health[i].linesRead.load()) + "/" +
                 std::to_string(alone[i]->total.read) + "\n";
          return t + testsupport::readFile(s.dir.file("ulvo.log"));
        }();
    s.drain();
  }
  int selecting = 0;
  for (size_t i = 0; i < rules.size(); ++i) {
    SCOPED_TRACE(rules[i].Name);
    const Counted& want = alone[i]->total;
    EXPECT_EQ(s.health[i].linesRead.load(), want.read);
    EXPECT_EQ(s.health[i].linesMatched.load(), want.matched);
    EXPECT_EQ(s.queued[rules[i].Name], reaching(want.counts, rules[i].TimesMax)) << want;
    selecting += !s.queued[rules[i].Name].empty();
  }
  EXPECT_EQ(selecting, static_cast<int>(rules.size()));
}

// A rule leaving and others joining change the reader's matches in place:
// the rules that stay read every entry once, a rule joining only what
// comes after it, though its matches select older entries too.
TEST(JournalReaders, JoinAndLeaveKeepTheOthersPlace) {
  Shared s;
  const std::string d = s.dir.path;
  auto failed = [](const std::string& unit, int ip) {
    return testsupport::unitEntry(unit, "Failed password from 10.0.0." + std::to_string(ip));
  };
  monitor::LogReaders readers(s.queue, s.logger);
  readers.join("a", journalRule("a", "_SYSTEMD_UNIT=a.service", "Failed", 1, d), &s.health[0], {});
  readers.join("b", journalRule("b", "_SYSTEMD_UNIT=b.service", "Failed", 1, d), &s.health[1], {});
  ASSERT_TRUE(testsupport::waitUntil([&] { return s.opened() == 2; }));
  // The last entry read is b's only: once b has left, the place is a's before it.
  ASSERT_EQ(appendJournal(s.file,
                          {failed("a.service", 1), failed("c.service", 2), failed("b.service", 3)}),
            "");
  ASSERT_TRUE(testsupport::waitUntil(
      [&] { return s.health[0].linesRead.load() == 1 && s.health[1].linesRead.load() == 1; }));
  readers.leave("b");
  readers.join("c", journalRule("c", "_SYSTEMD_UNIT=c.service", "Failed", 1, d), &s.health[2], {});
  ASSERT_TRUE(testsupport::waitUntil([&] { return s.opened() == 3; }));
  ASSERT_EQ(appendJournal(s.file,
                          {failed("b.service", 4), failed("c.service", 5), failed("a.service", 6)}),
            "");
  ASSERT_TRUE(testsupport::waitUntil([&] {
    return s.health[0].linesRead.load() == 2 && s.health[2].linesRead.load() == 1;
  })) << s.health[0].linesRead.load()
      << " " << s.health[2].linesRead.load() << "\n"
      << testsupport::readFile(s.dir.file("ulvo.log"));
  // And a rule joining whose matches take in every unit.
  readers.join(
      "all",
      journalRule("all", "_SYSTEMD_UNIT=a.service + _SYSTEMD_UNIT=b.service", "Failed", 1, d),
      &s.health[3], {});
  ASSERT_TRUE(testsupport::waitUntil([&] { return s.opened() == 4; }));
  ASSERT_EQ(appendJournal(s.file, {failed("b.service", 7), failed("a.service", 8)}), "");
  ASSERT_TRUE(testsupport::waitUntil(
      [&] { return s.health[0].linesRead.load() == 3 && s.health[3].linesRead.load() == 2; }));
  readers.leave("a");
  readers.leave("c");
  ASSERT_EQ(appendJournal(s.file, {failed("a.service", 9)}), "");
  ASSERT_TRUE(testsupport::waitUntil([&] { return s.health[3].linesRead.load() == 3; }));
  EXPECT_EQ(readers.readers(), 1u);
  readers.leave("all");
  EXPECT_EQ(readers.readers(), 0u);
  s.drain();
  using Ips = std::set<std::string>;
  EXPECT_EQ(s.queued["a"], (Ips{"10.0.0.1", "10.0.0.6", "10.0.0.8"}));
  EXPECT_EQ(s.queued["b"], (Ips{"10.0.0.3"}));
  EXPECT_EQ(s.queued["c"], (Ips{"10.0.0.5"}));
  EXPECT_EQ(s.queued["all"], (Ips{"10.0.0.7", "10.0.0.8", "10.0.0.9"}));
  EXPECT_EQ(s.health[0].linesRead.load(), 3);
  EXPECT_EQ(s.health[1].linesRead.load(), 1);
  EXPECT_EQ(s.health[2].linesRead.load(), 1);
  const std::string log = testsupport::readFile(s.dir.file("ulvo.log"));
  EXPECT_EQ(log.find("WARN"), std::string::npos) << log;
}

// Ten journal rules on one journal cost one thread and the descriptors of
// one sd-journal, as one rule does.
TEST(JournalReaders, TenRulesOneThreadOneJournal) {
  Shared s;
  const size_t threadsBefore = threads();
  monitor::LogReaders readers(s.queue, s.logger);
  auto rule = [&](int i) {
    return journalRule("r" + std::to_string(i), "_SYSTEMD_UNIT=u" + std::to_string(i) + ".service",
                       "Failed", 1, s.dir.path);
  };
  readers.join("r0", rule(0), &s.health[0], {});
  ASSERT_TRUE(testsupport::waitUntil([&] { return s.opened() == 1; }));
  const size_t fdsOne = descriptors();
  EXPECT_EQ(threads(), threadsBefore + 1);
  for (int i = 1; i < 10; ++i) readers.join("r" + std::to_string(i), rule(i), nullptr, {});
  ASSERT_TRUE(testsupport::waitUntil([&] { return s.opened() == 10; }));
  EXPECT_EQ(readers.readers(), 1u);
  EXPECT_EQ(threads(), threadsBefore + 1);
  EXPECT_EQ(descriptors(), fdsOne);
}

// A journal that cannot be opened: each rule says so naming its journal,
// then that it reads once it can.
TEST(JournalReaders, AJournalNotThereIsTriedAgainEachRuleSayingSo) {
  TempDir top;
  const std::string dir = top.file("journal");
  common::ReportQueue queue;
  logging::Logger logger;
  logging::openLog(logger, top.file("ulvo.log"), 4);
  monitor::RuleHealth health;
  {
    monitor::LogReaders readers(queue, logger);
    conf::LogfileRule bad = journalRule("bad", "_SYSTEMD_UNIT=a.service", "Failed", 1, dir);
    bad.Journal = "a.service";  // made by hand, not loaded
    readers.join("a", journalRule("a", "_SYSTEMD_UNIT=a.service", "Failed", 1, dir), &health, {});
    readers.join("bad", bad, nullptr, {});
    readers.join("b", journalRule("b", "SYSLOG_IDENTIFIER=b", "Failed", 1, dir), nullptr, {});
    const auto logged = [&](const std::string& text) {
      return testsupport::readFile(top.file("ulvo.log")).find(text) != std::string::npos;
    };
    const std::string a = "journal _SYSTEMD_UNIT=a.service in " + dir,
                      b = "journal SYSLOG_IDENTIFIER=b in " + dir;
    ASSERT_TRUE(testsupport::waitUntil([&] {
      return logged("Failed open logfile " + b + ": open journal directory " + dir +
                    ": No such file or directory");
    })) << testsupport::readFile(top.file("ulvo.log"));
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(appendJournal(dir + "/x.journal", {testsupport::unitEntry("a.service", "old")}), "");
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return logged("Open logfile " + a) && logged("Open logfile " + b); }));
    ASSERT_EQ(appendJournal(dir + "/x.journal",
                            {testsupport::unitEntry("a.service", "Failed from 10.0.0.1")}),
              "");
    ASSERT_TRUE(testsupport::waitUntil([&] { return health.linesRead.load() == 1; }));
  }
  const Lines log = testsupport::unstampLines(testsupport::readFile(top.file("ulvo.log")));
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "WARN |Failed open logfile journal a.service: journal matches: "
                      "\"a.service\" is not FIELD=value"),
            log.end());
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "WARN |Failed open logfile journal _SYSTEMD_UNIT=a.service in " + dir +
                          ": open journal directory " + dir + ": No such file or directory"),
            log.end());
  close(logger.fd);
}

}  // namespace journal

}  // namespace
