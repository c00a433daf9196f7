#include "monitor/logmonitor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "common/pattern.h"

namespace monitor {

namespace {

std::optional<int64_t> sizeOf(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return static_cast<int64_t>(st.st_size);
}

bool debugOn(const myloger::Loger& loger) { return loger.loglevel >= loger.logdebug.threshold; }

}  // namespace

bool isNewLogfile(int64_t lastsize, const std::string& logpath) {
  int fd = ::open(logpath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  std::optional<int64_t> size = sizeOf(fd);
  ::close(fd);
  // A size that cannot be read tells nothing about rotation: keep reading.
  return size && *size < lastsize;
}

LinePatterns compilePatterns(const myconfig::LogfileRule& rule) {
  LinePatterns p;
  p.error = rule.ErrorPattern ? rule.ErrorPattern : common::compilePattern(rule.Error);
  p.exclude = rule.ExcludePattern ? rule.ExcludePattern : common::compilePattern(rule.Exclude);
  p.ip = rule.IPPattern ? rule.IPPattern : common::compilePattern(rule.IP);
  p.excludeText = rule.Exclude;
  if (p.ip) p.ipHasGroup = p.ip->NumberOfCapturingGroups() > 0;
  p.ipGroupIsWhole = p.ipHasGroup && groupIsWhole(rule.IP);
  if (p.error) p.errorLiteral = requiredLiteral(rule.Error, p.error->options());
  if (p.exclude) p.excludeLiteral = requiredLiteral(rule.Exclude, p.exclude->options());
  return p;
}

// True for a pattern "(X)" where X is a pattern of its own: the "(" then
// opens a capture, and X, complete in itself, ends just before the ")" that
// closes it.
bool groupIsWhole(const std::string& pattern) {
  if (pattern.size() < 2 || pattern.front() != '(' || pattern.back() != ')') return false;
  return common::compilePattern(pattern) && common::compilePattern(pattern.substr(1, pattern.size() - 2));
}

std::string requiredLiteral(const std::string& pattern, const RE2::Options& options) {
  // Case folding or a top-level alternative would let a match do without the
  // run; "|" anywhere is refused rather than parsed.
  if (!options.case_sensitive() || options.literal() || pattern.find('|') != std::string::npos) return {};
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
    from = line.find(literal);  // memchr for the first byte, then a compare
    if (from == std::string_view::npos) return false;
  }
  if (literal.empty() || locate) return common::matchesNonEmpty(rx, line, match);
  re2::StringPiece input(line.data(), line.size());
  return rx.Match(input, from, input.size(), RE2::UNANCHORED, nullptr, 0);
}

void logExcluded(const LinePatterns& pats, const myloger::Loger& loger) {
  if (debugOn(loger)) loger.Debug("Ignore line containing excluded pattern \"" + pats.excludeText + "\"");
}

void logDetected(std::string_view ip, std::string_view errmatch, const myloger::Loger& loger) {
  if (debugOn(loger)) {
    loger.Debug("Detect bad ip " + std::string(ip) + ". Error pattern \"" + std::string(errmatch) + "\"");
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

  std::string_view key(const Slot& s) const { return std::string_view(keys_).substr(s.offset, s.size); }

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

void countLine(std::string_view line, const LinePatterns& pats, CountTable& counts,
               const myloger::Loger& loger) {
  // An empty exclude pattern only ever matches empty text: it excludes nothing.
  if (!pats.excludeText.empty() && common::matchesNonEmpty(*pats.exclude, line)) {
    logExcluded(pats, loger);
    return;
  }
  std::string_view errmatch;
  if (!common::matchesNonEmpty(*pats.error, line, &errmatch)) return;
  std::string_view ip = addressIn(line, pats, false);
  if (ip.empty()) return;
  auto it = counts.find(ip);
  if (it == counts.end()) it = counts.emplace(std::string(ip), 0).first;
  ++it->second;
  logDetected(ip, errmatch, loger);
}

CountTable countPass(LineSource& lines, const LinePatterns& pats, const myloger::Loger& loger,
                     PassObserver* observer) {
  PassCounts counts;
  const bool excluding = !pats.excludeText.empty();
  const bool debug = debugOn(loger);  // only the Debug line needs the error match itself
  std::string_view line, errmatch;
  while (lines.next(line)) {
    if (excluding && hasNonEmptyMatch(*pats.exclude, pats.excludeLiteral, line, false, nullptr)) {
      logExcluded(pats, loger);
      if (observer) observer->excluded(line);
      continue;
    }
    if (!hasNonEmptyMatch(*pats.error, pats.errorLiteral, line, debug, &errmatch)) continue;
    std::string_view ip = addressIn(line, pats, pats.ipGroupIsWhole);
    if (observer) observer->selected(line, ip);
    if (ip.empty()) continue;
    counts.add(ip);
    logDetected(ip, errmatch, loger);
  }
  return counts.table();
}

void evaluate(const CountTable& counts, int64_t timesMax, const std::string& quotedName,
              common::ReportQueue& queue, const myloger::Loger& loger) {
  for (const auto& [ip, count] : counts) {
    if (count < timesMax) continue;
    queue.put(common::Report{ip, quotedName});
    loger.Debug("Put bad ip " + ip + " in queue. Counter per interval " + std::to_string(count));
  }
}

void followLog(myconfig::LogfileRule rule, common::ReportQueue& queue,
               const myloger::Loger& loger, const Pause& pause) {
  rule.Name = myloger::quote(rule.Name);
  loger.Info("Launch logmonitor for " + rule.Name + ". Error patern \"" + rule.Error +
             "\". Bad IP patern \"" + rule.IP + "\"");
  const LinePatterns pats = compilePatterns(rule);
  bool runfirst = true;  // the first file's existing content is skipped
  std::vector<char> buffer;

  for (;;) {
    int fd;
    while ((fd = ::open(rule.LogPath.c_str(), O_RDONLY | O_CLOEXEC)) < 0) {
      loger.Warn("Failed open logfile " + rule.LogPath);
      pause(rule.Interval);
    }
    loger.Info("Open logfile " + rule.LogPath);
    int64_t laststat = sizeOf(fd).value_or(0);
    int64_t offset = 0;  // where the next pass starts reading

    while (!isNewLogfile(laststat, rule.LogPath)) {
      FileLines reader(fd, offset, buffer);
      if (runfirst) {
        std::string_view line;
        while (reader.next(line)) {
        }
        offset = reader.offset();
        pause(rule.Interval);
        runfirst = false;
        continue;
      }
      CountTable counts = countPass(reader, pats, loger);
      offset = reader.offset();
      evaluate(counts, rule.TimesMax, rule.Name, queue, loger);
      laststat = sizeOf(fd).value_or(laststat);
      pause(rule.Interval);
    }

    loger.Info("Close logfile " + rule.LogPath);
    ::close(fd);
    pause(rule.Interval);
  }
}

void runLogMonitor(myconfig::LogfileRule rule, common::ReportQueue& queue,
                   const myloger::Loger& loger) {
  followLog(std::move(rule), queue, loger, [](int64_t seconds) {
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::seconds(seconds));
  });
}

}  // namespace monitor
