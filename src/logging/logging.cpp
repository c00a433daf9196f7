/*
 * Turns messages into stamped lines and writes them to the log's descriptor, or to a sink when one
 * is set. openLog settles the descriptor and whether it leads to the journal, on which the form of
 * the lines depends. Logger::write sends its line at once, while Batch gathers lines until flush
 * sends them together. Both build the text first and hold the logger's mutex just for the output,
 * so threads do not mix their lines.
 */
#include "logging/logging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/io.h"
#include "common/text.h"

namespace logging {

std::string stamp(int64_t unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[64];
  snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
           tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

bool isJournalStream(int fd, const char* journalStream) {
  if (journalStream == nullptr) return false;
  unsigned long long dev = 0, ino = 0;
  char rest = 0;
  // The text is DEVICE:INODE. A third conversion means that something follows, so "8:123" passes
  // and "8:123x" does not.
  if (sscanf(journalStream, "%llu:%llu%c", &dev, &ino, &rest) != 2) return false;
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  // The variable is inherited even when the output is redirected, so the descriptor's own device
  // and inode decide.
  return st.st_dev == dev && st.st_ino == ino;
}

void openLog(Logger& logger, const std::string& logfilepath, int64_t loglevel) {
  logger.logfilepath = logfilepath;
  logger.loglevel = loglevel;
  logger.fd = 1;
  logger.journal = isJournalStream(1, getenv("JOURNAL_STREAM"));
  if (logfilepath.empty()) return;
  int fd = ::open(logfilepath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) {
    std::string line =
        stamp(time(nullptr)) + " open " + logfilepath + ": " + common::errorText(errno) + "\n";
    common::writeAll(2, line);
    _exit(1);
  }
  logger.fd = fd;
  logger.journal = isJournalStream(fd, getenv("JOURNAL_STREAM"));
}

std::string quote(std::string_view msg) { return common::quoted(msg); }

namespace {

// For the journal every line of a message starts with the priority, the
// lines after a "\n" in the message too: journald makes each an entry.
void appendLine(std::string& out, const LineWriter& w, std::string_view when,
                std::initializer_list<std::string_view> msg, bool journal) {
  if (journal) out += w.priority;
  out += w.prefix;
  out += when;
  out += ' ';
  for (std::string_view piece : msg) {
    if (!journal) {
      out += piece;
      continue;
    }
    // "a\nb" becomes "a\n", the priority, then "b"; the later line gets no prefix or time of its
    // own.
    for (size_t nl; (nl = piece.find('\n')) != std::string_view::npos;
         piece.remove_prefix(nl + 1)) {
      out += piece.substr(0, nl + 1);
      out += w.priority;
    }
    out += piece;
  }
  out += '\n';
}

constexpr size_t kBatchBytes = 64 * 1024;

}  // namespace

void Logger::write(const LineWriter& w, std::string_view msg) const {
  if (!enabled(w.threshold)) return;
  std::string line;
  // The 20 is the 19 characters of the stamp and the blank after it.
  line.reserve(w.priority.size() + w.prefix.size() + 20 + msg.size() + 1);
  appendLine(line, w, stamp(time(nullptr)), {msg}, journal);
  // The sink runs with the mutex held, so it must not log to the same logger.
  std::lock_guard<std::mutex> hold(out);
  if (sink)
    sink(line);
  else
    common::writeAll(fd, line);  // a line that cannot be written is lost silently
}

void Batch::write(const LineWriter& w, std::initializer_list<std::string_view> msg) {
  if (!logger_.enabled(w.threshold)) return;
  const int64_t now = time(nullptr);
  // The stamp counts whole seconds, so a batch formats it once for the lines of one second.
  if (now != second_) {
    stamp_ = stamp(now);
    second_ = now;
  }
  // A sink takes one line per call: its lines go at once.
  appendLine(lines_, w, stamp_, msg, logger_.journal);
  // The size is tested after the line is added, so kBatchBytes is a threshold and lines_ can grow
  // past it.
  if (logger_.sink || lines_.size() >= kBatchBytes) flush();
}

void Batch::flush() {
  if (lines_.empty()) return;
  {
    std::lock_guard<std::mutex> hold(logger_.out);
    if (logger_.sink)
      logger_.sink(lines_);
    else
      common::writeAll(logger_.fd, lines_);
  }
  lines_.clear();
}

// Lines still waiting in a Batch are lost here, since nothing flushes them.
void Logger::Fatal(std::string_view msg) const {
  write(logfatal, msg);
  // Other threads may still be running: end at once, without destructors.
  _exit(1);
}
void Logger::Error(std::string_view msg) const { write(logerror, msg); }
void Logger::Warn(std::string_view msg) const { write(logwarn, msg); }
void Logger::Info(std::string_view msg) const { write(loginfo, msg); }
void Logger::Debug(std::string_view msg) const { write(logdebug, msg); }
void Logger::Trace(std::string_view msg) const { write(logtrace, msg); }

}  // namespace logging
