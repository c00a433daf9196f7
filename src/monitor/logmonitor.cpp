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

#include "common/address.h"
#include "common/journalmatch.h"
#include "common/pattern.h"
#include "common/text.h"
#include "monitor/journal.h"
#include "monitor/window.h"

namespace monitor {

namespace {

std::optional<int64_t> sizeOf(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return static_cast<int64_t>(st.st_size);
}

bool debugOn(const myloger::Loger& loger) { return loger.loglevel >= loger.logdebug.threshold; }

}  // namespace

bool isNewLogfile(int fd, int64_t lastsize, const std::string& logpath) {
  // stat rather than open: opening a FIFO put in the file's place would wait.
  struct stat now {
  }, opened{};
  if (::stat(logpath.c_str(), &now) != 0 || !S_ISREG(now.st_mode)) return true;
  // What the open file is cannot be read: that tells nothing about
  // rotation, so the size alone decides.
  if (::fstat(fd, &opened) == 0 && (now.st_dev != opened.st_dev || now.st_ino != opened.st_ino))
    return true;
  return static_cast<int64_t>(now.st_size) < lastsize;
}

int openLogfile(const std::string& logpath) {
  int fd = ::open(logpath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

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

LinePatterns compilePatterns(const myconfig::LogfileRule& rule) {
  LinePatterns p;
  p.error = patternOf(rule.ErrorPattern, rule.Error);
  p.exclude = patternOf(rule.ExcludePattern, rule.Exclude);
  p.ip = patternOf(rule.IPPattern, rule.IP);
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

void logExcluded(const LinePatterns& pats, const myloger::Loger& loger) {
  if (debugOn(loger))
    loger.Debug("Ignore line containing excluded pattern \"" + pats.excludeText + "\"");
}

void logDetected(std::string_view ip, std::string_view errmatch, const myloger::Loger& loger) {
  if (debugOn(loger)) {
    loger.Debug("Detect bad ip " + std::string(ip) + ". Error pattern \"" + std::string(errmatch) +
                "\"");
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

void countLine(std::string_view line, const LinePatterns& pats, CountTable& counts,
               const myloger::Loger& loger) {
  // An empty exclude pattern only ever matches empty text: it excludes nothing.
  if (!pats.excludeText.empty() && common::matchesNonEmpty(*pats.exclude, line)) {
    logExcluded(pats, loger);
    return;
  }
  std::string_view errmatch;
  if (!common::matchesNonEmpty(*pats.error, line, &errmatch)) return;
  std::string buffer;
  std::string_view ip = countedAddress(addressIn(line, pats, false), buffer);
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
  std::string buffer;
  while (lines.next(line)) {
    if (excluding && hasNonEmptyMatch(*pats.exclude, pats.excludeLiteral, line, false, nullptr)) {
      logExcluded(pats, loger);
      if (observer) observer->excluded(line);
      continue;
    }
    if (!hasNonEmptyMatch(*pats.error, pats.errorLiteral, line, debug, &errmatch)) continue;
    // The observer gets the text as the line has it (ulvoctl marks it
    // there); the count, its canonical form.
    std::string_view captured = addressIn(line, pats, pats.ipGroupIsWhole);
    if (observer) observer->selected(line, captured);
    std::string_view ip = countedAddress(captured, buffer);
    if (ip.empty()) continue;
    counts.add(ip);
    logDetected(ip, errmatch, loger);
  }
  return counts.table();
}

void evaluate(const CountTable& counts, int64_t timesMax, const std::string& rule,
              common::Origin origin, common::ReportQueue& queue, const myloger::Loger& loger) {
  for (const auto& [ip, count] : counts) {
    if (count < timesMax) continue;
    queue.put(common::Report{ip, rule, origin});
    loger.Debug("Put bad ip " + ip + " in queue. Counter per interval " + std::to_string(count));
  }
}

namespace {

using Judge = std::function<void(const CountTable& counts)>;

// A journal rule: open (waiting for the journal as long as it takes), then
// a pass every interval from where the last one ended.
[[noreturn]] void followJournal(const myconfig::LogfileRule& rule, const LinePatterns& pats,
                                const Judge& judge, const myloger::Loger& loger,
                                const Pause& pause) {
  // Loaded rules come with their matches parsed; a rule made by hand may not.
  common::Result<common::JournalMatches> matches =
      rule.JournalMatches.empty() ? common::parseJournalMatches(rule.Journal)
                                  : common::Result<common::JournalMatches>(rule.JournalMatches);
  const std::string source = matches.ok()
                                 ? common::journalDescription(matches.value(), rule.JournalDir)
                                 : "journal " + rule.Journal;
  Journal journal;
  for (;;) {
    common::Status opened = matches.ok() ? journal.open(matches.value(), rule.JournalDir)
                                         : common::fail(matches.error());
    if (opened.ok()) break;
    loger.Warn("Failed open logfile " + source + ": " + opened.error());
    pause(rule.Interval);
  }
  // The reader starts at the tail: nothing to skip.
  loger.Info("Open logfile " + source);
  for (;;) {
    pause(rule.Interval);
    common::Result<bool> restarted = journal.beginPass();
    if (!restarted.ok()) {
      loger.Warn("Failed read logfile " + source + ": " + restarted.error());
    } else if (restarted.value()) {
      loger.Warn("Logfile " + source + ": cursor lost, starting again at the tail");
    }
    judge(countPass(journal, pats, loger));
  }
}

}  // namespace

void followLog(myconfig::LogfileRule rule, common::ReportQueue& queue, const myloger::Loger& loger,
               const Pause& pause, const Clock& now) {
  const std::string caught = rule.Name;  // bare, as the reports carry it
  const common::Origin origin =
      rule.Journal.empty() ? common::Origin::logfile : common::Origin::journal;
  rule.Name = common::quoted(rule.Name);
  loger.Info("Launch logmonitor for " + rule.Name + ". Error patern \"" + rule.Error +
             "\". Bad IP patern \"" + rule.IP + "\"");
  const LinePatterns pats = compilePatterns(rule);
  std::optional<FindWindow> window;
  if (countsOverWindow(rule.FindTime, rule.Interval)) window.emplace(rule.FindTime, rule.TimesMax);
  const Judge judge = [&](const CountTable& counts) {
    if (window) {
      window->evaluate(counts, now(), caught, origin, queue, loger);
    } else {
      evaluate(counts, rule.TimesMax, caught, origin, queue, loger);
    }
  };
  if (!rule.Journal.empty()) followJournal(rule, pats, judge, loger, pause);

  bool runfirst = true;  // the first file's existing content is skipped
  std::vector<char> buffer;
  for (;;) {
    int fd;
    while ((fd = openLogfile(rule.LogPath)) < 0) {
      loger.Warn("Failed open logfile " + rule.LogPath);
      pause(rule.Interval);
    }
    loger.Info("Open logfile " + rule.LogPath);
    int64_t laststat = sizeOf(fd).value_or(0);
    int64_t offset = 0;    // where the next pass starts reading
    bool midLine = false;  // and that it starts within an over-long line

    while (!isNewLogfile(fd, laststat, rule.LogPath)) {
      FileLines reader(fd, offset, buffer, midLine);
      if (runfirst) {
        std::string_view line;
        while (reader.next(line)) {
        }
        offset = reader.offset();
        midLine = reader.midLine();
        pause(rule.Interval);
        runfirst = false;
        continue;
      }
      CountTable counts = countPass(reader, pats, loger);
      offset = reader.offset();
      midLine = reader.midLine();
      judge(counts);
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
  followLog(
      std::move(rule), queue, loger,
      [](int64_t seconds) {
        if (seconds > 0) std::this_thread::sleep_for(std::chrono::seconds(seconds));
      },
      [] {
        return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
      });
}

}  // namespace monitor
