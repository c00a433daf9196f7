#include "logging/logging.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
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

void openLog(Logger& logger, const std::string& logfilepath, int64_t loglevel) {
  logger.logfilepath = logfilepath;
  logger.loglevel = loglevel;
  logger.fd = 1;
  if (logfilepath.empty()) return;
  int fd = ::open(logfilepath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) {
    std::string line =
        stamp(time(nullptr)) + " open " + logfilepath + ": " + common::errorText(errno) + "\n";
    common::writeAll(2, line);
    _exit(1);
  }
  logger.fd = fd;
}

std::string quote(std::string_view msg) { return common::quoted(msg); }

namespace {

void appendLine(std::string& out, const LineWriter& w, std::string_view when,
                std::initializer_list<std::string_view> msg) {
  out += w.prefix;
  out += when;
  out += ' ';
  for (std::string_view piece : msg) out += piece;
  out += '\n';
}

constexpr size_t kBatchBytes = 64 * 1024;

}  // namespace

void Logger::write(const LineWriter& w, std::string_view msg) const {
  if (!enabled(w.threshold)) return;
  std::string line;
  line.reserve(w.prefix.size() + 20 + msg.size() + 1);
  appendLine(line, w, stamp(time(nullptr)), {msg});
  std::lock_guard<std::mutex> hold(out);
  if (sink)
    sink(line);
  else
    common::writeAll(fd, line);  // a line that cannot be written is lost silently
}

void Batch::write(const LineWriter& w, std::initializer_list<std::string_view> msg) {
  if (!logger_.enabled(w.threshold)) return;
  const int64_t now = time(nullptr);
  if (now != second_) {
    stamp_ = stamp(now);
    second_ = now;
  }
  // A sink takes one line per call: its lines go at once.
  appendLine(lines_, w, stamp_, msg);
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
