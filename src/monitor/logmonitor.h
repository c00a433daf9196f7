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

#include "manager/queue.h"
#include "myconfig/myconfig.h"
#include "myloger/myloger.h"

namespace monitor {

// The whole body of one monitor thread; never returns.
[[noreturn]] void StartLogMonitor(myconfig::LogfileRule rule, manager::BadIPQueue& manq,
                                  const myloger::Loger& loger);

// The same with the pause between steps handed in (StartLogMonitor sleeps).
using Pause = std::function<void(int64_t seconds)>;
[[noreturn]] void runLogMonitor(myconfig::LogfileRule rule, manager::BadIPQueue& manq,
                                const myloger::Loger& loger, const Pause& pause);

// True when logpath cannot be opened or is now smaller than lastsize: the
// file was rotated or truncated.
bool isNewLogfile(int64_t lastsize, const std::string& logpath);

// Lines of an open file from a byte offset on, read in large blocks. A line
// ends at "\n" (one "\r" before it is dropped); a last piece at the end of
// the file is a line too. The reader stops at the end of the file, at a
// read error, or at a line that reaches kMaxLine bytes without "\n": then
// those kMaxLine bytes are consumed and dropped. offset() is where the next
// reader has to begin, exactly after the last consumed byte.
inline constexpr size_t kMaxLine = 64 * 1024;

class LineReader {
 public:
  // buffer is reused from reader to reader, so a pass allocates nothing.
  LineReader(int fd, int64_t offset, std::vector<char>& buffer);
  bool next(std::string_view& line);
  int64_t offset() const { return endOffset_ - static_cast<int64_t>(end_ - start_); }

 private:
  ssize_t fill();
  int fd_;
  int64_t endOffset_;  // file offset of buffer end_
  std::vector<char>& buf_;
  size_t start_ = 0, scanned_ = 0, end_ = 0;
  bool stopped_ = false;
};

// A rule's three patterns, compiled once.
struct LinePatterns {
  std::unique_ptr<RE2> error, exclude, ip;
  std::string excludeText;  // as configured, for the Debug line
  bool ipHasGroup = false;  // the address is the first group, else the whole match
  bool ipGroupIsWhole = false;  // that group encloses the whole pattern, so equals the match
  // Text that every match of the error (exclude) pattern contains, empty
  // when none is known: lets countPass pass over lines without a look.
  std::string errorLiteral, excludeLiteral;
};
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

// One counting pass: every line the reader gives, counted as countLine
// counts it. Lines without the patterns' required literals are passed over,
// and a match is only located where its text is needed.
CountTable countPass(LineReader& reader, const LinePatterns& pats, const myloger::Loger& loger);

// Queues every address counted at least timesMax times under the quoted rule name.
void evaluate(const CountTable& counts, int64_t timesMax, const std::string& quotedName,
              manager::BadIPQueue& manq, const myloger::Loger& loger);

}  // namespace monitor
