#include "common/lines.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace common {

namespace {

// Bytes asked for per read; the buffer also holds one unfinished line.
constexpr size_t kBlock = 256 * 1024;

std::string_view dropCR(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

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
    if (n < 0) errno_ = errno;
    if (n > 0) {
      end_ += static_cast<size_t>(n);
      endOffset_ += n;
    }
    return n;
  }
}

void LineReader::skipRestOfLine() {
  stopped_ = false;
  skipping_ = true;
}

namespace {

// The lines in [begin, end), each ended by "\n", that a reader gives.
int64_t linesGiven(const char* begin, const char* end) {
  int64_t n = 0;
  while (begin < end) {
    const char* nl = static_cast<const char*>(std::memchr(begin, '\n', end - begin));
    if (static_cast<size_t>(nl - begin) < kMaxLine) ++n;
    begin = nl + 1;
  }
  return n;
}

}  // namespace

int64_t LineReader::passOver(const Finder& find) {
  int64_t passed = 0;
  while (!stopped_ && !skipping_) {
    const char* base = buf_.data();
    const char* begin = base + start_;
    const char* stop = base + end_;
    // The first line holding what find looks for, when that line is
    // complete: the lines before it go.
    const char* at = find(begin, stop, endOffset_ - static_cast<int64_t>(end_ - start_));
    if (at && std::memchr(at, '\n', stop - at)) {
      const void* before = at > begin ? ::memrchr(begin, '\n', at - begin) : nullptr;
      const char* line = before ? static_cast<const char*>(before) + 1 : begin;
      passed += linesGiven(begin, line);
      start_ = scanned_ = static_cast<size_t>(line - base);
      return passed;
    }
    // None in a complete line: every complete line goes.
    const char* upto = at ? at : stop;
    const void* last = upto > begin ? ::memrchr(begin, '\n', upto - begin) : nullptr;
    if (last) {
      const char* end = static_cast<const char*>(last) + 1;
      passed += linesGiven(begin, end);
      start_ = scanned_ = static_cast<size_t>(end - base);
    } else if (end_ - start_ >= kMaxLine) {
      return passed;  // an over-long line: next says so
    }
    if (fill() <= 0) return passed;  // next finds out what the end is
  }
  return passed;
}

LineReader::Status LineReader::next(std::string_view& line) {
  while (!stopped_) {
    const char* base = buf_.data();
    const void* nl =
        scanned_ < end_ ? std::memchr(base + scanned_, '\n', end_ - scanned_) : nullptr;
    size_t stop = nl ? static_cast<size_t>(static_cast<const char*>(nl) - base) : end_;
    if (skipping_) {
      // Everything up to the line end goes; without one, all that is here.
      start_ = scanned_ = nl ? stop + 1 : end_;
      if (nl) {
        skipping_ = false;
        continue;
      }
    } else if (stop - start_ >= kMaxLine) {
      start_ += kMaxLine;
      scanned_ = start_;
      stopped_ = true;
      return Status::TooLong;
    } else if (nl) {
      lineOffset_ = offset();
      line = dropCR(std::string_view(base + start_, stop - start_));
      start_ = scanned_ = stop + 1;
      return Status::Line;
    } else {
      scanned_ = end_;
    }
    ssize_t n = fill();
    if (n > 0) continue;
    stopped_ = true;
    if (n < 0) return Status::ReadError;
    // At the end of the file the last piece is a line; after a read error
    // it stays unread, so the next reader starts with it.
    if (!skipping_ && !holdUnfinished_ && end_ > start_) {
      lineOffset_ = offset();
      line = dropCR(std::string_view(buf_.data() + start_, end_ - start_));
      start_ = scanned_ = end_;
      return Status::Line;
    }
    return Status::End;
  }
  return Status::End;
}

}  // namespace common
