#include "monitor/logmonitor.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <ctime>
#include <optional>

#include "common/address.h"
#include "common/pattern.h"
#include "common/text.h"
#include "logging/contract.h"
#include "monitor/journal.h"
#include "monitor/source.h"
#include "monitor/window.h"
#include "monitor/windowstore.h"

namespace monitor {

namespace {

bool debugOn(const logging::Logger& logger) { return logger.loglevel >= logger.logdebug.threshold; }

}  // namespace

namespace {

// The rule's pattern as the load compiled it, else compiled now; null when
// it does not compile.
std::shared_ptr<const RE2> patternOf(const std::shared_ptr<const RE2>& loaded,
                                     const std::string& text) {
  if (loaded) return loaded;
  common::Result<std::unique_ptr<RE2>> rx = common::compilePattern(text);
  if (!rx.ok()) return nullptr;
  return std::move(rx).value();
}

}  // namespace

LinePatterns compilePatterns(const conf::LogfileRule& rule) {
  LinePatterns p;
  p.error = patternOf(rule.ErrorPattern, rule.Error);
  p.exclude = patternOf(rule.ExcludePattern, rule.Exclude);
  p.ip = patternOf(rule.IPPattern, rule.IP);
  p.excludeText = rule.Exclude;
  if (p.ip) p.ipHasGroup = p.ip->NumberOfCapturingGroups() > 0;
  p.ipGroupIsWhole = p.ipHasGroup && groupIsWhole(rule.IP);
  if (p.error) p.errorLiteral = requiredLiteral(rule.Error, p.error->options());
  if (p.exclude) p.excludeLiteral = requiredLiteral(rule.Exclude, p.exclude->options());
  p.ipv6Prefix = static_cast<int>(rule.IPv6Prefix);
  return p;
}

// True for a pattern "(X)" where X is a pattern of its own: the "(" then
// opens a capture, and X, complete in itself, ends just before the ")" that
// closes it.
bool groupIsWhole(const std::string& pattern) {
  if (pattern.size() < 2 || pattern.front() != '(' || pattern.back() != ')') return false;
  return common::compilePattern(pattern).ok() &&
         common::compilePattern(pattern.substr(1, pattern.size() - 2)).ok();
}

std::string requiredLiteral(const std::string& pattern, const RE2::Options& options) {
  // Case folding or a top-level alternative would let a match do without the
  // run; "|" anywhere is refused rather than parsed.
  if (!options.case_sensitive() || options.literal() || pattern.find('|') != std::string::npos)
    return {};
  auto ordinary = [](char c) {
    return c >= 0x20 && c <= 0x7e && !std::strchr("\\.+*?()|[]{}^$", c);
  };
  size_t n = 0;
  while (n < pattern.size() && ordinary(pattern[n])) ++n;
  // A repetition applies to the run's last character, which may then be absent.
  if (n > 0 && n < pattern.size() && std::strchr("*?+{", pattern[n])) --n;
  return pattern.substr(0, n);
}

namespace {

// Whether the first match of rx in the line is non-empty; with locate, also
// where it is. Every match of a pattern with a required literal begins with
// it, so is non-empty and lies at or after the literal's first place: a
// line without the literal has none, and otherwise any match from there on
// will do, which RE2 finds without locating it. The search keeps the whole
// line as context, for "^" and "\b".
bool hasNonEmptyMatch(const RE2& rx, const std::string& literal, std::string_view line, bool locate,
                      std::string_view* match) {
  size_t from = 0;
  if (!literal.empty()) {
    // glibc's memmem compares many bytes at a time where find would stop at
    // every first byte of the literal.
    const void* at = ::memmem(line.data(), line.size(), literal.data(), literal.size());
    if (!at) return false;
    from = static_cast<size_t>(static_cast<const char*>(at) - line.data());
  }
  if (literal.empty() || locate) return common::matchesNonEmpty(rx, line, match);
  re2::StringPiece input(line.data(), line.size());
  return rx.Match(input, from, input.size(), RE2::UNANCHORED, nullptr, 0);
}

void logExcluded(const LinePatterns& pats, const logging::Logger& logger) {
  if (debugOn(logger)) logger.Debug(contract::kIgnoreExcluded + pats.excludeText + "\"");
}

void logDetected(std::string_view ip, std::string_view errmatch, const logging::Logger& logger) {
  if (debugOn(logger)) {
    logger.Debug(contract::kDetectBadIp + std::string(ip) + contract::kErrorPattern +
                 std::string(errmatch) + "\"");
  }
}

// The address in a selected line: the first group of the IP pattern's first
// match, or the whole match for a pattern without groups. Empty when there
// is none, or when the group took no part or matched nothing. wholeWillDo:
// the group is known to equal the match, so RE2 need not locate groups.
std::string_view addressIn(std::string_view line, const LinePatterns& pats, bool wholeWillDo) {
  re2::StringPiece input(line.data(), line.size());
  re2::StringPiece m[2];
  int n = pats.ipHasGroup && !wholeWillDo ? 2 : 1;
  if (!pats.ip->Match(input, 0, input.size(), RE2::UNANCHORED, m, n)) return {};
  return std::string_view(m[n - 1].data(), m[n - 1].size());
}

// The address a pass counts: an IPv6 text in its canonical form, so that
// every spelling of one address adds to one count (an IPv4-mapped one to
// its IPv4 address). Any other text is counted as it is: a dotted IPv4
// address is already canonical, and what is not an address at all is
// refused by the blocker. Only texts with a ":" need the work.
std::string_view countedAddress(std::string_view ip, std::string& buffer) {
  if (!common::isIPv6(ip)) return ip;
  std::optional<std::string> canonical = common::canonicalAddress(ip);
  if (!canonical) return ip;
  buffer = std::move(*canonical);
  return buffer;
}

// Keeps the address of a line counted under a network.
void keepLast(std::string_view key, std::string_view ip, LastAddresses* last) {
  if (!last || key.data() == ip.data()) return;
  auto it = last->find(key);
  if (it == last->end()) {
    last->emplace(std::string(key), std::string(ip));
  } else {
    it->second.assign(ip);
  }
}

// countedKey for a counted address, the address itself in most cases:
// only an IPv6 address under a prefix below 128 needs the work.
std::string_view keyOf(std::string_view ip, int ipv6Prefix, std::string& buffer) {
  if (ipv6Prefix >= 128 || !common::isIPv6(ip)) return ip;
  buffer = countedKey(std::string(ip), ipv6Prefix);
  return buffer == ip ? ip : std::string_view(buffer);
}

// The counts of a running pass: open addressing with linear probing in one
// array and the addresses in one string, so a look-up costs a probe or two
// rather than a walk through separately allocated nodes. Grows by doubling:
// nothing is allocated per line.
class PassCounts {
 public:
  // Adds one to the address's count.
  void add(std::string_view ip) {
    if (2 * (used_ + 1) > slots_.size()) grow();
    uint64_t hash = TextHash{}(ip);
    Slot* s = find(ip, hash);
    if (s->count == 0) {
      *s = Slot{hash, keys_.size(), ip.size(), 0};
      keys_.append(ip);
      ++used_;
    }
    ++s->count;
  }

  CountTable table() const {
    CountTable t;
    t.reserve(used_);
    for (const Slot& s : slots_) {
      if (s.count > 0) t.emplace(keys_.substr(s.offset, s.size), s.count);
    }
    return t;
  }

 private:
  struct Slot {
    uint64_t hash;
    size_t offset, size;  // of the address in keys_
    int64_t count;        // 0: the slot is free
  };

  std::string_view key(const Slot& s) const {
    return std::string_view(keys_).substr(s.offset, s.size);
  }

  // The address's slot, or the free slot where it belongs.
  Slot* find(std::string_view ip, uint64_t hash) {
    size_t mask = slots_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      Slot& s = slots_[i];
      if (s.count == 0 || (s.hash == hash && key(s) == ip)) return &s;
    }
  }

  void grow() {
    std::vector<Slot> old(std::max<size_t>(64, 2 * slots_.size()), Slot{0, 0, 0, 0});
    old.swap(slots_);
    for (const Slot& s : old) {
      if (s.count > 0) *find(key(s), s.hash) = s;
    }
  }

  std::vector<Slot> slots_;  // a power of two, at most half in use
  std::string keys_;
  size_t used_ = 0;
};

}  // namespace

std::string countedKey(const std::string& address, int ipv6Prefix) {
  std::string network = common::blockedSource(address, ipv6Prefix);
  return common::isBlockable(network) ? network : address;
}

const std::string& queuedAddress(const std::string& key, const LastAddresses* last) {
  if (!last) return key;
  auto it = last->find(key);
  return it == last->end() ? key : it->second;
}

void countLine(std::string_view line, const LinePatterns& pats, CountTable& counts,
               const logging::Logger& logger) {
  // An empty exclude pattern only ever matches empty text: it excludes nothing.
  if (!pats.excludeText.empty() && common::matchesNonEmpty(*pats.exclude, line)) {
    logExcluded(pats, logger);
    return;
  }
  std::string_view errmatch;
  if (!common::matchesNonEmpty(*pats.error, line, &errmatch)) return;
  std::string buffer, network;
  std::string_view ip = countedAddress(addressIn(line, pats, false), buffer);
  if (ip.empty()) return;
  std::string_view key = keyOf(ip, pats.ipv6Prefix, network);
  auto it = counts.find(key);
  if (it == counts.end()) it = counts.emplace(std::string(key), 0).first;
  ++it->second;
  logDetected(ip, errmatch, logger);
}

CountTable countPass(LineSource& lines, const LinePatterns& pats, const logging::Logger& logger,
                     PassObserver* observer, LastAddresses* last, PassTotals* totals) {
  PassCounts counts;
  int64_t read = 0, matched = 0;
  const bool excluding = !pats.excludeText.empty();
  const bool debug = debugOn(logger);  // only the Debug line needs the error match itself
  std::string_view line, errmatch;
  std::string buffer, network;
  while (lines.next(line)) {
    ++read;
    if (excluding && hasNonEmptyMatch(*pats.exclude, pats.excludeLiteral, line, false, nullptr)) {
      logExcluded(pats, logger);
      if (observer) observer->excluded(line);
      continue;
    }
    if (!hasNonEmptyMatch(*pats.error, pats.errorLiteral, line, debug, &errmatch)) continue;
    ++matched;
    // The observer gets the text as the line has it (ulvoctl marks it
    // there); the count, its canonical form.
    std::string_view captured = addressIn(line, pats, pats.ipGroupIsWhole);
    if (observer) observer->selected(line, captured);
    std::string_view ip = countedAddress(captured, buffer);
    if (ip.empty()) continue;
    std::string_view key = keyOf(ip, pats.ipv6Prefix, network);
    counts.add(key);
    keepLast(key, ip, last);
    logDetected(ip, errmatch, logger);
  }
  if (totals) *totals = PassTotals{read, matched};
  return counts.table();
}

int64_t evaluate(const CountTable& counts, int64_t timesMax, const std::string& rule,
                 common::Origin origin, common::ReportQueue& queue, const logging::Logger& logger,
                 const LastAddresses* last) {
  int64_t queued = 0;
  for (const auto& [key, count] : counts) {
    if (count < timesMax) continue;
    const std::string& ip = queuedAddress(key, last);
    queue.put(common::Report{ip, rule, origin});
    ++queued;
    logger.Debug(contract::kPutInQueue + ip + contract::kInQueueCounter + std::to_string(count));
  }
  return queued;
}

namespace {

// Judges a pass's counts and keeps the rule's health.
using Judge = std::function<void(const CountTable& counts, const LastAddresses& last,
                                 const PassTotals& totals)>;

// Says once that a rule has read nothing for its silentafter (from its
// start, or from its last read), and once that it reads again: a rule on
// the wrong source protects nothing, and nothing else would tell.
class Silence {
 public:
  Silence(const conf::LogfileRule& rule, const Clock& now, const logging::Logger& logger,
          RuleHealth* health)
      : name_(rule.Name),
        source_(sourceText(rule)),
        after_(conf::silentAfter(rule)),
        now_(now),
        logger_(logger),
        health_(health),
        lastRead_(now()),
        lastReadEpoch_(time(nullptr)) {}

  void read(int64_t lines) {
    if (lines == 0) return;
    lastRead_ = now_();
    lastReadEpoch_ = time(nullptr);
    if (!silent_) return;
    silent_ = false;
    if (health_) health_->silentSince.store(0, std::memory_order_relaxed);
    logger_.Info("Rule " + name_ + " reads again from " + source_);
  }

  void check() {
    if (silent_ || after_ <= 0 || now_() - lastRead_ < after_) return;
    silent_ = true;
    if (health_) health_->silentSince.store(lastReadEpoch_, std::memory_order_relaxed);
    logger_.Warn("Rule " + name_ + " has read nothing from " + source_ + " for " +
                 std::to_string(after_) +
                 " seconds (<silentafter>): check that the service logs there");
  }

 private:
  const std::string name_, source_;
  const int64_t after_;
  const Clock& now_;
  const logging::Logger& logger_;
  RuleHealth* health_;
  int64_t lastRead_, lastReadEpoch_;
  bool silent_ = false;
};

// Steps the follower and pauses between its steps, until a pause says to end.
template <class Follower>
void run(Follower& follower, const TakeLines& take, const Pause& pause, Silence& silence) {
  for (;;) {
    const int64_t seconds = follower.step(take);
    silence.check();
    if (!pause(seconds, follower.wake())) return;
    follower.woke();
  }
}

}  // namespace

void followLog(conf::LogfileRule rule, common::ReportQueue& queue, const logging::Logger& logger,
               const Pause& pause, const Clock& now, RuleHealth* health, const WindowKeep* keep) {
  // The detectors chose already; a rule run on its own chooses here.
  rule = chooseSource(std::move(rule)).rule;
  const std::string caught = rule.Name;  // bare, as the reports carry it
  const common::Origin origin =
      rule.Journal.empty() ? common::Origin::logfile : common::Origin::journal;
  rule.Name = common::quoted(rule.Name);
  logger.Info(contract::kLaunchLogmonitor + rule.Name + contract::kErrorPatern + rule.Error +
              contract::kBadIPPaternShown + rule.IP + "\"");
  const LinePatterns pats = compilePatterns(rule);
  std::optional<FindWindow> window;
  if (countsOverWindow(rule.FindTime, rule.Interval)) window.emplace(rule.FindTime, rule.TimesMax);
  if (!window || !keep || !keep->store) keep = nullptr;
  if (keep)
    window->restore(keep->store->take(keep->id, rule.FindTime, time(nullptr)), now(),
                    time(nullptr));
  // The counts go back to the store however the rule ends.
  struct GiveBack {
    const WindowKeep* keep;
    const std::optional<FindWindow>& window;
    const Clock& now;
    int64_t findTime;
    ~GiveBack() {
      if (keep) keep->store->put(keep->id, findTime, window->saved(now(), time(nullptr)));
    }
  } giveBack{keep, window, now, rule.FindTime};
  const Judge judge = [&](const CountTable& counts, const LastAddresses& last,
                          const PassTotals& totals) {
    const int64_t queued =
        window ? window->evaluate(counts, now(), caught, origin, queue, logger, &last)
               : evaluate(counts, rule.TimesMax, caught, origin, queue, logger, &last);
    if (!health) return;
    health->linesRead.fetch_add(totals.read, std::memory_order_relaxed);
    health->linesMatched.fetch_add(totals.matched, std::memory_order_relaxed);
    health->addressesQueued.fetch_add(queued, std::memory_order_relaxed);
    if (totals.matched > 0) health->lastMatch.store(time(nullptr), std::memory_order_relaxed);
  };
  Silence silence(rule, now, logger, health);
  LastAddresses last;
  const TakeLines take = [&](LineSource& lines) {
    last.clear();
    PassTotals totals;
    CountTable counts = countPass(lines, pats, logger, nullptr, &last, &totals);
    judge(counts, last, totals);
    silence.read(totals.read);
  };
  // A window remembers across reads, so its rule can decide at every line.
  const bool lineTime = window.has_value();
  if (!rule.Journal.empty()) {
    JournalFollower follower(rule, lineTime, logger);
    return run(follower, take, pause, silence);
  }
  FileFollower follower(rule.LogPath, FollowOptions{rule.Name, lineTime, rule.Interval, nullptr},
                        logger, now);
  if (health && lineTime && !follower.watching())
    health->readsPerInterval.store(true, std::memory_order_relaxed);
  run(follower, take, pause, silence);
}

void runLogMonitor(conf::LogfileRule rule, common::ReportQueue& queue,
                   const logging::Logger& logger, const common::Stop& stop, RuleHealth* health) {
  runKeptLogMonitor(std::move(rule), queue, logger, stop, health, WindowKeep{});
}

void runKeptLogMonitor(conf::LogfileRule rule, common::ReportQueue& queue,
                       const logging::Logger& logger, const common::Stop& stop, RuleHealth* health,
                       const WindowKeep& keep) {
  followLog(
      std::move(rule), queue, logger,
      [&stop](int64_t seconds, int wake) {
        const int ms = static_cast<int>(std::clamp<int64_t>(seconds, 0, INT_MAX / 1000) * 1000);
        pollfd p[2] = {{stop.fd(), POLLIN, 0}, {wake, POLLIN, 0}};
        while (::poll(p, wake < 0 ? 1 : 2, ms) < 0 && errno == EINTR) {
        }
        return !stop.requested();
      },
      [] {
        return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
      },
      health, &keep);
}

}  // namespace monitor
