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
#include "monitor/rulerun.h"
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
  if (p.error) p.errorAtom = requiredAtom(rule.Error, p.error->options());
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

namespace {

// Text reused from line to line, for the IPv6 addresses that need it.
struct Scratch {
  std::string address, network;
};

// Counts the address of a line the error pattern selected.
void countSelected(std::string_view line, std::string_view errmatch, const LinePatterns& pats,
                   PassObserver* observer, LastAddresses* last, PassCounts& counts,
                   Scratch& scratch, const logging::Logger& logger) {
  // The observer gets the text as the line has it (ulvoctl marks it
  // there); the count, its canonical form.
  std::string_view captured = addressIn(line, pats, pats.ipGroupIsWhole);
  if (observer) observer->selected(line, captured);
  std::string_view ip = countedAddress(captured, scratch.address);
  if (ip.empty()) return;
  std::string_view key = keyOf(ip, pats.ipv6Prefix, scratch.network);
  counts.add(key);
  keepLast(key, ip, last);
  logDetected(ip, errmatch, logger);
}

// One rule's look at one line, as countPass makes it; gives whether the
// error pattern selected it.
bool passLine(std::string_view line, const LinePatterns& pats, bool debug, PassObserver* observer,
              LastAddresses* last, PassCounts& counts, Scratch& scratch,
              const logging::Logger& logger) {
  if (!pats.excludeText.empty() &&
      hasNonEmptyMatch(*pats.exclude, pats.excludeLiteral, line, false, nullptr)) {
    logExcluded(pats, logger);
    if (observer) observer->excluded(line);
    return false;
  }
  // Only the Debug line needs the error match itself.
  std::string_view errmatch;
  if (!hasNonEmptyMatch(*pats.error, pats.errorLiteral, line, debug, &errmatch)) return false;
  countSelected(line, errmatch, pats, observer, last, counts, scratch, logger);
  return true;
}

}  // namespace

namespace {

// Whether a line the filter gave a rule for is selected by the rule's error
// pattern, and not excluded. Every match holds the text the filter found,
// so is not empty, and lies at or after at.
bool selectedFrom(std::string_view line, size_t at, const LinePatterns& pats) {
  if (!pats.excludeText.empty() &&
      hasNonEmptyMatch(*pats.exclude, pats.excludeLiteral, line, false, nullptr))
    return false;
  re2::StringPiece input(line.data(), line.size());
  return pats.error->Match(input, at, input.size(), RE2::UNANCHORED, nullptr, 0);
}

std::vector<LineNeed> needsOf(const std::vector<const LinePatterns*>& rules) {
  std::vector<LineNeed> needs;
  for (const LinePatterns* p : rules)
    needs.push_back(LineNeed{p->error != nullptr, p->errorLiteral, p->errorAtom});
  return needs;
}

}  // namespace

CountTable countPass(LineSource& lines, const LinePatterns& pats, const logging::Logger& logger,
                     PassObserver* observer, LastAddresses* last, PassTotals* totals) {
  PassCounts counts;
  Scratch scratch;
  int64_t read = 0, matched = 0;
  const bool debug = debugOn(logger);
  // Excluded lines are told one by one, whatever the error pattern says.
  std::optional<LineFilter> filter;
  if (!debug && !observer && pats.error) filter.emplace(needsOf({&pats}));
  const bool skips = filter && filter->ok();
  std::vector<LineFilter::Candidate> found;
  std::string_view line;
  for (;;) {
    if (skips) read += lines.passOver(filter->finder());
    if (!lines.next(line)) break;
    ++read;
    if (skips && filter->candidates(lines.lineOffset(), line.size(), found)) {
      if (found.empty() || !selectedFrom(line, found[0].at, pats)) continue;
      ++matched;
      countSelected(line, {}, pats, observer, last, counts, scratch, logger);
    } else if (passLine(line, pats, debug, observer, last, counts, scratch, logger)) {
      ++matched;
    }
  }
  if (totals) *totals = PassTotals{read, matched};
  return counts.table();
}

PatternSet::PatternSet(const std::vector<const LinePatterns*>& rules)
    : set_(common::patternOptions(), RE2::UNANCHORED) {
  for (size_t i = 0; i < rules.size(); ++i) {
    if (!rules[i]->error) continue;  // selects nothing
    if (set_.Add(rules[i]->error->pattern(), nullptr) < 0) return;
    rule_.push_back(static_cast<int>(i));
  }
  ok_ = set_.Compile();
}

bool PatternSet::candidates(std::string_view line, std::vector<int>& found) const {
  found.clear();
  RE2::Set::ErrorInfo error{};
  if (set_.Match(re2::StringPiece(line.data(), line.size()), &found, &error)) {
    for (int& i : found) i = rule_[static_cast<size_t>(i)];
    return true;
  }
  return error.kind == RE2::Set::kNoError;
}

std::vector<RulePass> countShared(LineSource& lines, const std::vector<const LinePatterns*>& rules,
                                  const PatternSet& set, const logging::Logger& logger) {
  std::vector<RulePass> out(rules.size());
  if (rules.size() == 1) {
    out[0].counts = countPass(lines, *rules[0], logger, nullptr, &out[0].last, &out[0].totals);
    return out;
  }
  std::vector<PassCounts> counts(rules.size());
  std::vector<int64_t> matched(rules.size(), 0);
  Scratch scratch;
  int64_t read = 0;
  // Debug says every excluded line, which only the rule-by-rule look sees.
  const bool debug = debugOn(logger), each = debug || !set.ok();
  LineFilter filter(needsOf(rules));
  const bool skips = !debug && filter.ok();
  std::vector<LineFilter::Candidate> near;
  std::vector<int> found;
  std::string_view line;
  for (;;) {
    if (skips) read += lines.passOver(filter.finder());
    if (!lines.next(line)) break;
    ++read;
    if (skips && filter.candidates(lines.lineOffset(), line.size(), near)) {
      for (const LineFilter::Candidate& c : near) {
        const size_t i = static_cast<size_t>(c.rule);
        if (!selectedFrom(line, c.at, *rules[i])) continue;
        ++matched[i];
        countSelected(line, {}, *rules[i], nullptr, &out[i].last, counts[i], scratch, logger);
      }
      continue;
    }
    if (each || !set.candidates(line, found)) {
      for (size_t i = 0; i < rules.size(); ++i)
        if (passLine(line, *rules[i], debug, nullptr, &out[i].last, counts[i], scratch, logger))
          ++matched[i];
      continue;
    }
    for (int n : found) {
      const size_t i = static_cast<size_t>(n);
      const LinePatterns& pats = *rules[i];
      if (!pats.excludeText.empty() &&
          hasNonEmptyMatch(*pats.exclude, pats.excludeLiteral, line, false, nullptr))
        continue;
      // The set found a match; one that begins with a literal is not empty.
      if (pats.errorLiteral.empty() && !common::matchesNonEmpty(*pats.error, line)) continue;
      ++matched[i];
      countSelected(line, {}, pats, nullptr, &out[i].last, counts[i], scratch, logger);
    }
  }
  for (size_t i = 0; i < rules.size(); ++i) {
    out[i].counts = counts[i].table();
    out[i].totals = PassTotals{read, matched[i]};
  }
  return out;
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

// Steps the follower and pauses between its steps, until a pause says to end.
template <class Follower>
void run(Follower& follower, const TakeLines& take, const Pause& pause, RuleRun& rule) {
  for (;;) {
    const int64_t seconds = follower.step(take);
    rule.checkSilence();
    if (!pause(seconds, follower.wake())) return;
    follower.woke();
  }
}

}  // namespace

void followLog(conf::LogfileRule rule, common::ReportQueue& queue, const logging::Logger& logger,
               const Pause& pause, const Clock& now, RuleHealth* health, const WindowKeep* keep) {
  // The detectors chose already; a rule run on its own chooses here.
  RuleRun self(chooseSource(std::move(rule)).rule, queue, logger, now, health, keep);
  const conf::LogfileRule& r = self.rule();
  LastAddresses last;
  const TakeLines take = [&](LineSource& lines) {
    last.clear();
    PassTotals totals;
    CountTable counts = countPass(lines, self.patterns(), logger, nullptr, &last, &totals);
    self.judge(counts, last, totals);
  };
  // A window remembers across reads, so its rule can decide at every line.
  if (!r.Journal.empty()) {
    JournalFollower follower(r, self.follows(), logger);
    return run(follower, take, pause, self);
  }
  FileFollower follower(r.LogPath, FollowOptions{r.Name, self.follows(), r.Interval, nullptr},
                        logger, now);
  if (health && self.follows() && !follower.watching())
    health->readsPerInterval.store(true, std::memory_order_relaxed);
  run(follower, take, pause, self);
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
