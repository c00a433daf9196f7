// Log-file monitor: follows one log file, counts the lines that match the
// rule per address in each pass, and queues every address that reaches
// TimesMax. Existing content is skipped; rotation is followed.
#pragma once

#include <re2/re2.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/lines.h"
#include "common/queue.h"
#include "myconfig/myconfig.h"
#include "myloger/myloger.h"

namespace monitor {

// The whole body of one monitor thread; never returns.
[[noreturn]] void runLogMonitor(myconfig::LogfileRule rule, common::ReportQueue& queue,
                                const myloger::Loger& loger);

// The same with the pause between steps handed in (runLogMonitor sleeps).
using Pause = std::function<void(int64_t seconds)>;
[[noreturn]] void followLog(myconfig::LogfileRule rule, common::ReportQueue& queue,
                            const myloger::Loger& loger, const Pause& pause);

// True when logpath cannot be opened or is now smaller than lastsize: the
// file was rotated or truncated.
bool isNewLogfile(int64_t lastsize, const std::string& logpath);

// Where a pass's lines come from.
class LineSource {
 public:
  virtual ~LineSource() = default;
  virtual bool next(std::string_view& line) = 0;
};

// The lines of a log file from a byte offset on. A line too long to be
// one (common::kMaxLine) ends the pass: its first kMaxLine bytes are
// dropped. offset() is where the next pass begins.
class FileLines : public LineSource {
 public:
  FileLines(int fd, int64_t offset, std::vector<char>& buffer) : reader_(fd, offset, buffer) {}
  bool next(std::string_view& line) override {
    return reader_.next(line) == common::LineReader::Status::Line;
  }
  int64_t offset() const { return reader_.offset(); }

 private:
  common::LineReader reader_;
};

// A rule's three patterns, as the configuration compiled them.
struct LinePatterns {
  std::shared_ptr<const RE2> error, exclude, ip;
  std::string excludeText;  // as configured, for the Debug line
  bool ipHasGroup = false;  // the address is the first group, else the whole match
  bool ipGroupIsWhole = false;  // that group encloses the whole pattern, so equals the match
  // Text that every match of the error (exclude) pattern contains, empty
  // when none is known: lets countPass pass over lines without a look.
  std::string errorLiteral, excludeLiteral;
};
// Takes the rule's compiled patterns; compiles those it lacks (a rule made
// by hand rather than loaded), which are null where they do not compile.
LinePatterns compilePatterns(const myconfig::LogfileRule& rule);

// A literal that every match of the pattern contains, taken only where that
// is plain to see: the leading run of ordinary characters of a
// case-sensitive pattern without "|". Empty when there is none.
std::string requiredLiteral(const std::string& pattern, const RE2::Options& options);

// True for a pattern "(X)" that compiles, where X compiles on its own too:
// the first group is then the whole match.
bool groupIsWhole(const std::string& pattern);

// Lines counted per address in one pass.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using CountTable = std::unordered_map<std::string, int64_t, TextHash, std::equal_to<>>;

// Applies the exclude, error and IP patterns to one line and counts its
// address: the plain per-line match, which countPass must equal.
void countLine(std::string_view line, const LinePatterns& pats, CountTable& counts,
               const myloger::Loger& loger);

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

// One counting pass: every line the reader gives, counted as countLine
// counts it. Lines without the patterns' required literals are passed over,
// and a match is only located where its text is needed.
CountTable countPass(LineSource& lines, const LinePatterns& pats, const myloger::Loger& loger,
                     PassObserver* observer = nullptr);

// Queues every address counted at least timesMax times under the quoted rule name.
void evaluate(const CountTable& counts, int64_t timesMax, const std::string& quotedName,
              common::ReportQueue& queue, const myloger::Loger& loger);

}  // namespace monitor
