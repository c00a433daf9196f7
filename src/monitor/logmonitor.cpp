#include "monitor/logmonitor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "myconfig/pattern.h"

namespace monitor {

namespace {

// Bytes asked for per read; the buffer also holds one unfinished line.
constexpr size_t kBlock = 256 * 1024;

std::optional<int64_t> sizeOf(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return static_cast<int64_t>(st.st_size);
}

bool debugOn(const myloger::Loger& loger) { return loger.loglevel >= loger.logdebug.threshold; }

std::string_view dropCR(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

bool isNewLogfile(int64_t lastsize, const std::string& logpath) {
  int fd = ::open(logpath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  std::optional<int64_t> size = sizeOf(fd);
  ::close(fd);
  // A size that cannot be read tells nothing about rotation: keep reading.
  return size && *size < lastsize;
}

LineReader::LineReader(int fd, int64_t offset, std::vector<char>& buffer)
    : fd_(fd), endOffset_(offset), buf_(buffer) {
  if (buf_.size() < kMaxLine + kBlock) buf_.resize(kMaxLine + kBlock);
}

ssize_t LineReader::fill() {
  if (start_ > 0) {  // keep the unfinished line, make room behind it
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    scanned_ -= start_;
    start_ = 0;
  }
  for (;;) {
    ssize_t n = ::pread(fd_, buf_.data() + end_, buf_.size() - end_, endOffset_);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) {
      end_ += static_cast<size_t>(n);
      endOffset_ += n;
    }
    return n;
  }
}

bool LineReader::next(std::string_view& line) {
  while (!stopped_) {
    const char* base = buf_.data();
    const void* nl = scanned_ < end_ ? std::memchr(base + scanned_, '\n', end_ - scanned_) : nullptr;
    size_t stop = nl ? static_cast<size_t>(static_cast<const char*>(nl) - base) : end_;
    if (stop - start_ >= kMaxLine) {  // too long: drop its first kMaxLine bytes, end the pass
      start_ += kMaxLine;
      scanned_ = start_;
      stopped_ = true;
      return false;
    }
    if (nl) {
      line = dropCR(std::string_view(base + start_, stop - start_));
      start_ = scanned_ = stop + 1;
      return true;
    }
    scanned_ = end_;
    ssize_t n = fill();
    if (n > 0) continue;
    stopped_ = true;
    // At the end of the file the last piece is a line; after a read error
    // it stays unread, so the next reader starts with it.
    if (n == 0 && end_ > start_) {
      line = dropCR(std::string_view(buf_.data() + start_, end_ - start_));
      start_ = scanned_ = end_;
      return true;
    }
  }
  return false;
}

LinePatterns compilePatterns(const myconfig::LogfileRule& rule) {
  LinePatterns p;
  p.error = myconfig::compilePattern(rule.Error);
  p.exclude = myconfig::compilePattern(rule.Exclude);
  p.ip = myconfig::compilePattern(rule.IP);
  p.excludeText = rule.Exclude;
  if (p.ip) p.ipHasGroup = p.ip->NumberOfCapturingGroups() > 0;
  return p;
}

void countLine(std::string_view line, const LinePatterns& pats, CountTable& counts,
               const myloger::Loger& loger) {
  // An empty exclude pattern only ever matches empty text: it excludes nothing.
  if (!pats.excludeText.empty() && myconfig::matchesNonEmpty(*pats.exclude, line)) {
    if (debugOn(loger)) loger.Debug("Ignore line containing excluded pattern \"" + pats.excludeText + "\"");
    return;
  }
  std::string_view errmatch;
  if (!myconfig::matchesNonEmpty(*pats.error, line, &errmatch)) return;

  re2::StringPiece input(line.data(), line.size());
  re2::StringPiece m[2];
  int n = pats.ipHasGroup ? 2 : 1;
  if (!pats.ip->Match(input, 0, input.size(), RE2::UNANCHORED, m, n)) return;
  std::string_view ip(m[n - 1].data(), m[n - 1].size());
  // A group that took no part, or matched nothing, names no address.
  if (ip.empty()) return;

  auto it = counts.find(ip);
  if (it == counts.end()) it = counts.emplace(std::string(ip), 0).first;
  ++it->second;
  if (debugOn(loger)) {
    loger.Debug("Detect bad ip " + it->first + ". Error pattern \"" + std::string(errmatch) + "\"");
  }
}

CountTable countPass(LineReader& reader, const LinePatterns& pats, const myloger::Loger& loger) {
  CountTable counts;
  std::string_view line;
  while (reader.next(line)) countLine(line, pats, counts, loger);
  return counts;
}

void evaluate(const CountTable& counts, int64_t timesMax, const std::string& quotedName,
              manager::BadIPQueue& manq, const myloger::Loger& loger) {
  for (const auto& [ip, count] : counts) {
    if (count < timesMax) continue;
    manq.put(manager::BadIPMessage{ip, quotedName});
    loger.Debug("Put bad ip " + ip + " in queue. Counter per interval " + std::to_string(count));
  }
}

void runLogMonitor(myconfig::LogfileRule rule, manager::BadIPQueue& manq,
                   const myloger::Loger& loger, const Pause& pause) {
  rule.Name = myloger::quote(rule.Name);
  loger.Info("Launch logmonitor for " + rule.Name + ". Error patern \"" + rule.Error +
             "\". Bad IP patern \"" + rule.IP + "\"");
  LinePatterns pats = compilePatterns(rule);
  if (!pats.error || !pats.exclude || !pats.ip) {
    // Configuration loading rejects such rules; never run with a missing pattern.
    loger.Fatal(rule.Name + " Failed compile pattern");
  }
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
      LineReader reader(fd, offset, buffer);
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
      evaluate(counts, rule.TimesMax, rule.Name, manq, loger);
      laststat = sizeOf(fd).value_or(laststat);
      pause(rule.Interval);
    }

    loger.Info("Close logfile " + rule.LogPath);
    ::close(fd);
    pause(rule.Interval);
  }
}

void StartLogMonitor(myconfig::LogfileRule rule, manager::BadIPQueue& manq,
                     const myloger::Loger& loger) {
  runLogMonitor(std::move(rule), manq, loger, [](int64_t seconds) {
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::seconds(seconds));
  });
}

}  // namespace monitor
