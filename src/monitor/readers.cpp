#include "monitor/readers.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "common/stop.h"
#include "monitor/journalshare.h"
#include "monitor/rulerun.h"

namespace monitor {

namespace {

int64_t steadySeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// One rule on a reader.
struct Member {
  std::string key;
  std::unique_ptr<RuleRun> run;
  // A rule without a window: what its interval has counted so far, judged
  // when the interval is over.
  RulePass pending;
  int64_t due = 0;
  bool warned = false;  // said that it reads per interval
};

void merge(RulePass& into, RulePass& pass) {
  into.totals.read += pass.totals.read;
  into.totals.matched += pass.totals.matched;
  if (into.counts.empty()) {
    into.counts = std::move(pass.counts);
  } else {
    for (auto& [key, n] : pass.counts) into.counts[key] += n;
  }
  // A later line's address replaces an earlier one's.
  for (auto& [key, ip] : pass.last) into.last.insert_or_assign(key, std::move(ip));
}

// What a pass counted, to the rule: judged at once by one with a window,
// kept for its interval's end by one without.
void deliver(Member& m, RulePass& pass) {
  if (m.run->follows()) {
    m.run->judge(pass.counts, pass.last, pass.totals);
  } else {
    merge(m.pending, pass);
  }
}

// The journal readers are known by their directory, under a name no file has.
const std::string kJournalKey("\0journal ", 9);

}  // namespace

struct LogReaders::Reader {
  // path: the file, or for a journal its directory (empty: the system's).
  Reader(std::string path, bool journal, const logging::Logger& logger, WatchOpener openWatch)
      : path(std::move(path)), journal(journal), logger(logger), openWatch(std::move(openWatch)) {
    kick = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  }
  ~Reader() {
    stop.request();
    if (thread.joinable()) thread.join();
    if (kick >= 0) ::close(kick);
  }

  void wake() const {
    const uint64_t one = 1;
    if (kick >= 0 && ::write(kick, &one, sizeof one) < 0) {
      // A kick already pending does as well.
    }
  }

  void body();
  template <class Source>
  void loop(Source& source);
  void options(bool& follows, int64_t& interval);
  void reconfigure(FileFollower& follower);
  void reconfigure(SharedJournal& journal);
  int64_t step(FileFollower& follower);
  int64_t step(SharedJournal& journal);
  static void woke(FileFollower& follower) { follower.woke(); }
  static void woke(SharedJournal&) {}
  void take(LineSource& lines);
  void takeRun(LineSource& entries, const std::vector<size_t>& rules);
  int64_t settle(int64_t seconds);
  void pause(int64_t seconds, int watch) const;

  const std::string path;
  const bool journal;
  const logging::Logger& logger;
  const WatchOpener openWatch;
  const Clock now = steadySeconds;
  int kick = -1;  // an eventfd: the members changed
  common::Stop stop;
  std::thread thread;

  std::mutex mu;
  std::vector<std::unique_ptr<Member>> members;  // under mu
  bool changed = true;                           // under mu: options and set to be made again
  // Made again by the reader's thread when the members change.
  std::vector<const LinePatterns*> pats;
  std::unique_ptr<PatternSet> set;
  // A journal's: the patterns of each set of rules that entries went to,
  // and what each rule's runs of a pass counted.
  struct Subset {
    std::vector<const LinePatterns*> pats;
    std::unique_ptr<PatternSet> set;
  };
  std::map<std::vector<size_t>, Subset> subsets;
  std::vector<RulePass> passes;
};

// The reader's options follow its members: it follows its source while one
// of them has a window, and reads at least once every shortest interval.
void LogReaders::Reader::options(bool& follows, int64_t& interval) {
  changed = false;
  follows = false;
  interval = INT64_MAX;
  pats.clear();
  for (const auto& m : members) {
    follows = follows || m->run->follows();
    interval = std::min(interval, m->run->rule().Interval);
    pats.push_back(&m->run->patterns());
  }
}

void LogReaders::Reader::reconfigure(FileFollower& follower) {
  bool follows = false;
  int64_t interval = 0;
  options(follows, interval);
  set = std::make_unique<PatternSet>(pats);
  follower.reconfigure(FollowOptions{"", follows, interval, openWatch});
  for (const auto& m : members) {
    if (!m->run->follows()) continue;
    RuleHealth* health = m->run->health();
    if (health) health->readsPerInterval.store(!follower.watching(), std::memory_order_relaxed);
    if (follower.watching() || m->warned) continue;
    m->warned = true;
    logger.Warn("Rule " + m->run->rule().Name + " cannot follow logfile " + path +
                " as it grows (inotify: " + std::strerror(follower.watchError()) +
                "): reading it once every " + std::to_string(interval) + " s");
  }
}

void LogReaders::Reader::reconfigure(SharedJournal& journal) {
  bool follows = false;
  int64_t interval = 0;
  options(follows, interval);
  subsets.clear();
  std::vector<std::pair<std::string, const conf::LogfileRule*>> rules;
  for (const auto& m : members) rules.emplace_back(m->key, &m->run->rule());
  journal.reconfigure(rules, follows, interval);
}

int64_t LogReaders::Reader::step(FileFollower& follower) {
  return follower.step([this](LineSource& lines) { take(lines); });
}

void LogReaders::Reader::take(LineSource& lines) {
  std::vector<RulePass> got = countShared(lines, pats, *set, logger);
  for (size_t i = 0; i < members.size(); ++i) deliver(*members[i], got[i]);
}

// A journal's pass is judged as a whole, as a rule's own pass would be.
int64_t LogReaders::Reader::step(SharedJournal& journal) {
  passes.assign(members.size(), RulePass{});
  const int64_t seconds = journal.step(
      [this](LineSource& entries, const std::vector<size_t>& rules) { takeRun(entries, rules); });
  if (journal.state() == JournalState::opening) return seconds;
  for (size_t i = 0; i < members.size(); ++i) deliver(*members[i], passes[i]);
  return seconds;
}

void LogReaders::Reader::takeRun(LineSource& entries, const std::vector<size_t>& rules) {
  Subset& subset = subsets[rules];
  if (!subset.set) {
    for (size_t i : rules) subset.pats.push_back(pats[i]);
    subset.set = std::make_unique<PatternSet>(subset.pats);
  }
  std::vector<RulePass> got = countShared(entries, subset.pats, *subset.set, logger);
  for (size_t k = 0; k < rules.size(); ++k) merge(passes[rules[k]], got[k]);
}

// Judges the rules whose interval is over and says the silent ones; gives
// the pause, at most seconds, up to the next interval's end.
int64_t LogReaders::Reader::settle(int64_t seconds) {
  const int64_t t = now();
  for (const auto& m : members) {
    if (!m->run->follows() && t >= m->due) {
      m->run->judge(m->pending.counts, m->pending.last, m->pending.totals);
      m->pending = RulePass{};
      m->due = t + m->run->rule().Interval;
    }
    m->run->checkSilence();
    if (!m->run->follows()) seconds = std::min(seconds, m->due - t);
  }
  return seconds;
}

void LogReaders::Reader::pause(int64_t seconds, int watch) const {
  const int ms = static_cast<int>(std::clamp<int64_t>(seconds, 0, INT_MAX / 1000) * 1000);
  pollfd p[3] = {{stop.fd(), POLLIN, 0}, {kick, POLLIN, 0}, {watch, POLLIN, 0}};
  while (::poll(p, watch < 0 ? 2 : 3, ms) < 0 && errno == EINTR) {
  }
  uint64_t n = 0;
  if (::read(kick, &n, sizeof n) < 0) {
    // Nothing was pending.
  }
}

template <class Source>
void LogReaders::Reader::loop(Source& source) {
  while (!stop.requested()) {
    int64_t seconds = 0;
    {
      std::lock_guard<std::mutex> hold(mu);
      if (changed) reconfigure(source);
      seconds = settle(step(source));
    }
    pause(seconds, source.wake());
    woke(source);
  }
}

void LogReaders::Reader::body() {
  if (journal) {
    SharedJournal source(path, logger, now);
    loop(source);
  } else {
    FileFollower source(path, FollowOptions{"", false, 0, openWatch}, logger, now);
    loop(source);
  }
}

LogReaders::LogReaders(common::ReportQueue& queue, const logging::Logger& logger,
                       WatchOpener openWatch)
    : queue_(queue), logger_(logger), openWatch_(std::move(openWatch)) {}

LogReaders::~LogReaders() {
  while (!byKey_.empty()) leave(byKey_.begin()->first);
}

std::string LogReaders::fileOf(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return path;
  std::string file(real);
  std::free(real);
  return file;
}

void LogReaders::join(const std::string& key, const conf::LogfileRule& rule, RuleHealth* health,
                      const WindowKeep& keep) {
  const bool journal = !rule.Journal.empty();
  std::unique_ptr<Reader>& reader =
      byFile_[journal ? kJournalKey + rule.JournalDir : fileOf(rule.LogPath)];
  const bool fresh = !reader;
  if (fresh)
    reader = std::make_unique<Reader>(journal ? rule.JournalDir : rule.LogPath, journal, logger_,
                                      openWatch_);
  auto m = std::make_unique<Member>();
  m->key = key;
  m->run = std::make_unique<RuleRun>(rule, queue_, logger_, reader->now, health, &keep);
  m->due = reader->now() + rule.Interval;
  {
    std::lock_guard<std::mutex> hold(reader->mu);
    reader->members.push_back(std::move(m));
    reader->changed = true;
  }
  byKey_[key] = reader.get();
  if (fresh) {
    Reader* r = reader.get();
    r->thread = std::thread([r] { r->body(); });
  } else {
    reader->wake();
  }
}

void LogReaders::leave(const std::string& name) {
  const std::string key = name;  // name may be the entry erased below
  auto it = byKey_.find(key);
  if (it == byKey_.end()) return;
  Reader* reader = it->second;
  byKey_.erase(it);
  std::unique_ptr<Member> gone;
  bool empty = false;
  {
    std::lock_guard<std::mutex> hold(reader->mu);
    auto& ms = reader->members;
    auto at = std::find_if(ms.begin(), ms.end(), [&](const auto& m) { return m->key == key; });
    if (at != ms.end()) {
      gone = std::move(*at);
      ms.erase(at);
    }
    reader->changed = true;
    empty = ms.empty();
  }
  gone.reset();  // its counts go back to the store
  if (!empty) {
    reader->wake();
    return;
  }
  for (auto f = byFile_.begin(); f != byFile_.end(); ++f) {
    if (f->second.get() != reader) continue;
    byFile_.erase(f);  // ends its thread
    break;
  }
}

}  // namespace monitor
