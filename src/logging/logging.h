// The levelled logger through which every component reports.
//
// One Logger is created at start-up and shared by every thread. Each message
// becomes one line: a six-character level prefix, the local date and time,
// a blank, the message and "\n", handed to the output in a single write.
// Levels: 1 Fatal, 2 Error, 3 Warn, 4 Info, 5 Debug; a message is written
// when the configured level is at least its own. Fatal also ends the
// process with exit status 1, at every level. The lines go to the sink when
// one is set (tests and ulvoctl keep them), else to the fd. When the fd is
// the journal's stream (JOURNAL_STREAM names its device and inode), each
// line starts with its level's priority, "<3>" and the like, which journald
// takes off and keeps as the entry's priority; elsewhere nothing is added.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>

namespace logging {

// One level's writer: its prefix and its threshold. All writers of a Logger
// share the Logger's output.
struct LineWriter {
  std::string_view prefix;  // exactly six characters, e.g. "INFO |"
  int64_t threshold;
  std::string_view priority;  // the journal's, e.g. "<6>"
};

// The levels, as loglevel and LineWriter::threshold count them.
enum Level : int64_t { kFatal = 1, kError, kWarn, kInfo, kDebug, kTrace };

// Takes each whole line, "\n" included, one call at a time.
using Sink = std::function<void(std::string_view line)>;

struct Logger {
  std::string logfilepath;  // empty: standard output
  // Changed by a reload while other threads log: read and set as a whole.
  std::atomic<int64_t> loglevel{4};
  int fd = 1;            // the shared output
  Sink sink;             // when set, the output instead of fd
  bool journal = false;  // lines carry their priority (see openLog)
  LineWriter logtrace{"TRACE|", 6, "<7>"};
  LineWriter logdebug{"DEBUG|", 5, "<7>"};
  LineWriter loginfo{"INFO |", 4, "<6>"};
  LineWriter logwarn{"WARN |", 3, "<4>"};
  LineWriter logerror{"ERROR|", 2, "<3>"};
  LineWriter logfatal{"FATAL|", 1, "<2>"};
  mutable std::mutex out;  // one line at a time on the output

  // Whether a message of this level would be written: a caller skips
  // building one that would not.
  bool enabled(int64_t level) const { return loglevel >= level; }

  [[noreturn]] void Fatal(std::string_view msg) const;
  void Error(std::string_view msg) const;
  void Warn(std::string_view msg) const;
  void Info(std::string_view msg) const;
  void Debug(std::string_view msg) const;
  void Trace(std::string_view msg) const;
  // One line of w's level; Fatal is write(logfatal, msg) and the end of
  // the process, so a caller that must go on writes its Fatal line here.
  void write(const LineWriter& w, std::string_view msg) const;
};

// Many lines at once (a line per record of a large table): gathered in
// order and handed to the output in one write per 64 KiB, the same bytes
// as one write per line, each line whole. A sink still takes one line per
// call. The lines go out on flush() and at the end of the Batch; the owner
// flushes before logging anything that must follow them.
class Batch {
 public:
  explicit Batch(const Logger& logger) : logger_(logger) {}
  ~Batch() { flush(); }
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  // One line of w's level, its message the pieces joined: no string of
  // its own per line.
  void write(const LineWriter& w, std::initializer_list<std::string_view> msg);
  void flush();

 private:
  const Logger& logger_;
  std::string lines_;
  int64_t second_ = INT64_MIN;  // of stamp_
  std::string stamp_;
};

// Opens the log file for appending (created 0666 minus umask) or, with an
// empty path, logs to standard output. A file that cannot be opened ends
// the process: one stamped line on standard error and exit status 1.
// The Logger holds a lock, so it is created in place and never moved.
// Sets journal when the output's device and inode are those JOURNAL_STREAM
// names ("DEV:INODE", see systemd.exec(5)).
void openLog(Logger& logger, const std::string& logfilepath, int64_t loglevel);

// Whether fd is the stream that JOURNAL_STREAM ("DEV:INODE") names.
bool isJournalStream(int fd, const char* journalStream);

// The text with one double quote added before and after it.
std::string quote(std::string_view msg);

// "YYYY/MM/DD hh:mm:ss" in local time, as the log lines carry it.
std::string stamp(int64_t unixSeconds);

}  // namespace logging
