// Log-file monitor: follows one log file, or the systemd journal, counts
// the lines that match the rule per address, and queues every address that
// reaches TimesMax. A rule without a window (findtime) reads its source once
// every interval and counts each pass on its own. A rule with a window
// (monitor/window.h) follows its source as it grows, woken by inotify (the
// file and its directory) or by the journal's descriptor, and decides at
// the read that brings the line reaching TimesMax; it still reads at least
// once every interval. Existing content is skipped; rotation is followed
// (monitor/follower.h, monitor/journal.h). A rule that has read nothing for
// its silentafter is said silent, a Warn once, until it reads again.
// The daemon runs the rules on one log file, or on one journal, through
// one reader (monitor/readers.h), which counts them all in one pass
// (countShared).
#pragma once

#include <re2/re2.h>
#include <re2/set.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/queue.h"
#include "common/stop.h"
#include "conf/conf.h"
#include "logging/logging.h"
#include "monitor/follower.h"
#include "monitor/linefilter.h"

namespace monitor {

// What a rule's monitor has done since start, so an administrator sees a
// rule that reads but stopped matching: written by the monitor's thread
// after each pass, read by the control socket's.
struct RuleHealth {
  std::atomic<int64_t> linesRead{0};        // lines, or journal entries
  std::atomic<int64_t> linesMatched{0};     // selected by the error pattern, not excluded
  std::atomic<int64_t> addressesQueued{0};  // reports put on the queue
  std::atomic<int64_t> lastMatch{0};        // end of the last pass with a match, epoch seconds
  // A rule with findtime that could have no inotify instance, so reads
  // its file once every interval rather than as it grows.
  std::atomic<bool> readsPerInterval{false};
  // Set when the rule has read nothing for its silentafter: since when
  // (epoch seconds of its last read, or of its start); 0 while it reads.
  std::atomic<int64_t> silentSince{0};
  // What the rule reads, as sourceText (monitor/source.h) names it;
  // written before the monitor starts, never after.
  std::string source;
};

struct WindowKeep;  // monitor/windowstore.h

// The whole body of one monitor thread; returns once stop is requested,
// which ends any pause between passes at once. health, when given, is kept
// up to date.
void runLogMonitor(conf::LogfileRule rule, common::ReportQueue& queue,
                   const logging::Logger& logger, const common::Stop& stop,
                   RuleHealth* health = nullptr);
// The same for the detectors: a rule with a window takes its counts from
// the keep's store at start and gives them back at its end.
void runKeptLogMonitor(conf::LogfileRule rule, common::ReportQueue& queue,
                       const logging::Logger& logger, const common::Stop& stop, RuleHealth* health,
                       const WindowKeep& keep);

// The same with the pause between steps and the clock handed in
// (runLogMonitor waits on its stop and reads the steady clock). A pause
// lasts the seconds given, or ends early once the descriptor `wake` (-1:
// none) can be read: the source has changed; it gives false when the
// monitor is to end. The clock gives seconds and never goes back; it times
// the passes of a findtime rule.
using Pause = std::function<bool(int64_t seconds, int wake)>;
void followLog(conf::LogfileRule rule, common::ReportQueue& queue, const logging::Logger& logger,
               const Pause& pause, const Clock& now, RuleHealth* health = nullptr,
               const WindowKeep* keep = nullptr);

// A rule's three patterns, as the configuration compiled them.
struct LinePatterns {
  std::shared_ptr<const RE2> error, exclude, ip;
  std::string excludeText;      // as configured, for the Debug line
  bool ipHasGroup = false;      // the address is the first group, else the whole match
  bool ipGroupIsWhole = false;  // that group encloses the whole pattern, so equals the match
  // Text that every match of the error (exclude) pattern begins with,
  // empty when none is known (requiredLiteral): lets countPass pass over
  // lines without a look.
  std::string errorLiteral, excludeLiteral;
  std::string errorAtom;  // requiredAtom of the error pattern
  int ipv6Prefix = 128;   // below 128, IPv6 addresses are counted per network
};
// Takes the rule's compiled patterns; compiles those it lacks (a rule made
// by hand rather than loaded), which are null where they do not compile.
LinePatterns compilePatterns(const conf::LogfileRule& rule);

// True for a pattern "(X)" that compiles, where X compiles on its own too:
// the first group is then the whole match.
bool groupIsWhole(const std::string& pattern);

// Lines counted per address in one pass; an IPv6 address under its
// canonical text (common::canonicalAddress), or with an IPv6 prefix below
// 128 under its network ("2001:db8:1:2::/64", common::blockedSource), so
// that addresses rotated within one network add up as the one offender the
// blocker blocks. An address whose network is never blocked (one that
// holds the loopback address, or a multicast one) counts alone.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using CountTable = std::unordered_map<std::string, int64_t, TextHash, std::equal_to<>>;

// For each network counted, the address of its last line counted: the
// address that is queued (and that the trust lists judge) when the
// network reaches TimesMax.
using LastAddresses = std::unordered_map<std::string, std::string, TextHash, std::equal_to<>>;

// What an address counts under (see CountTable): the address itself, or
// its network with a prefix below 128.
std::string countedKey(const std::string& address, int ipv6Prefix);

// Applies the exclude, error and IP patterns to one line and counts its
// address: the plain per-line match, which countPass must equal.
void countLine(std::string_view line, const LinePatterns& pats, CountTable& counts,
               const logging::Logger& logger);

// Told what a pass makes of its lines (ulvoctl test-rule); the daemon's
// passes have none.
class PassObserver {
 public:
  virtual ~PassObserver() = default;
  virtual void excluded(std::string_view line) = 0;
  // A line the error pattern selected; address lies inside line, empty
  // when the line has none (then it is not counted).
  virtual void selected(std::string_view line, std::string_view address) = 0;
};

// Lines a pass read, and of them the lines the error pattern selected.
struct PassTotals {
  int64_t read = 0, matched = 0;
};

// One counting pass: every line the reader gives, counted as countLine
// counts it. Lines without the text the error pattern needs are passed
// over (monitor/linefilter.h), and a match is only located where its text
// is needed. With last, the
// last address of every network counted is kept there; with totals, what
// the pass read and selected.
CountTable countPass(LineSource& lines, const LinePatterns& pats, const logging::Logger& logger,
                     PassObserver* observer = nullptr, LastAddresses* last = nullptr,
                     PassTotals* totals = nullptr);

// The error patterns of the rules on one source, in one RE2::Set: one
// scan of a line tells which rules' patterns match it (perhaps with empty
// text only).
class PatternSet {
 public:
  explicit PatternSet(const std::vector<const LinePatterns*>& rules);
  // False when the set could not be made; every line is then looked at
  // rule by rule.
  bool ok() const { return ok_; }
  // The rules (by place in the list given) whose pattern matches line;
  // false when the set could not tell (out of memory for this line).
  bool candidates(std::string_view line, std::vector<int>& found) const;

 private:
  RE2::Set set_;
  std::vector<int> rule_;  // the rule of each pattern in the set
  bool ok_ = false;
};

// What a shared pass counted for one rule, as countPass gives it.
struct RulePass {
  CountTable counts;
  LastAddresses last;
  PassTotals totals;
};

// One pass over a source's lines for all the rules reading it: for each
// rule (in the order given) what countPass would count for it alone, line
// for line. Where every rule's pattern needs a text, a line is looked at
// only by the rules whose text it holds (monitor/linefilter.h); else, and
// for a source that cannot pass over lines, the set tells which rules
// look at a line. set is PatternSet(rules).
std::vector<RulePass> countShared(LineSource& lines, const std::vector<const LinePatterns*>& rules,
                                  const PatternSet& set, const logging::Logger& logger);

// Queues every address counted at least timesMax times under the rule and
// origin; a network counted so, as the address last has for it. Gives how
// many it queued.
int64_t evaluate(const CountTable& counts, int64_t timesMax, const std::string& rule,
                 common::Origin origin, common::ReportQueue& queue, const logging::Logger& logger,
                 const LastAddresses* last = nullptr);

// The address queued for a key of the counts: the network's last address
// when last has one, else the key itself.
const std::string& queuedAddress(const std::string& key, const LastAddresses* last);

}  // namespace monitor
