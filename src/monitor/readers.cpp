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
#include <mutex>
#include <thread>
#include <vector>

#include "common/stop.h"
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
  CountTable counts;
  LastAddresses last;
  PassTotals totals;
  int64_t due = 0;
  bool warned = false;  // said that it reads per interval
};

void merge(Member& m, RulePass& pass) {
  m.totals.read += pass.totals.read;
  m.totals.matched += pass.totals.matched;
  if (m.counts.empty()) {
    m.counts = std::move(pass.counts);
  } else {
    for (auto& [key, n] : pass.counts) m.counts[key] += n;
  }
  // A later line's address replaces an earlier one's.
  for (auto& [key, ip] : pass.last) m.last.insert_or_assign(key, std::move(ip));
}

}  // namespace

struct LogReaders::Reader {
  Reader(std::string file, const logging::Logger& logger, WatchOpener openWatch)
      : path(std::move(file)), logger(logger), openWatch(std::move(openWatch)) {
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
  void reconfigure(FileFollower& follower);
  void take(LineSource& lines);
  int64_t settle(int64_t seconds);
  void pause(int64_t seconds, int watch) const;

  const std::string path;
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
};

// The reader's options follow its members: it follows the file while one
// of them has a window, and reads at least once every shortest interval.
void LogReaders::Reader::reconfigure(FileFollower& follower) {
  changed = false;
  bool follows = false;
  int64_t interval = INT64_MAX;
  pats.clear();
  for (const auto& m : members) {
    follows = follows || m->run->follows();
    interval = std::min(interval, m->run->rule().Interval);
    pats.push_back(&m->run->patterns());
  }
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

void LogReaders::Reader::take(LineSource& lines) {
  std::vector<RulePass> passes = countShared(lines, pats, *set, logger);
  for (size_t i = 0; i < members.size(); ++i) {
    Member& m = *members[i];
    if (m.run->follows()) {
      m.run->judge(passes[i].counts, passes[i].last, passes[i].totals);
    } else {
      merge(m, passes[i]);
    }
  }
}

// Judges the rules whose interval is over and says the silent ones; gives
// the pause, at most seconds, up to the next interval's end.
int64_t LogReaders::Reader::settle(int64_t seconds) {
  const int64_t t = now();
  for (const auto& m : members) {
    if (!m->run->follows() && t >= m->due) {
      m->run->judge(m->counts, m->last, m->totals);
      m->counts.clear();
      m->last.clear();
      m->totals = PassTotals{};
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

void LogReaders::Reader::body() {
  FileFollower follower(path, FollowOptions{"", false, 0, openWatch}, logger, now);
  const TakeLines takeLines = [this](LineSource& lines) { take(lines); };
  while (!stop.requested()) {
    int64_t seconds = 0;
    {
      std::lock_guard<std::mutex> hold(mu);
      if (changed) reconfigure(follower);
      seconds = settle(follower.step(takeLines));
    }
    pause(seconds, follower.wake());
    follower.woke();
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
  const std::string file = fileOf(rule.LogPath);
  std::unique_ptr<Reader>& reader = byFile_[file];
  const bool fresh = !reader;
  if (fresh) reader = std::make_unique<Reader>(rule.LogPath, logger_, openWatch_);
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
