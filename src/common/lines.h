// The one line reader: the lines of an open file from a byte offset on,
// read in large blocks. Used for the trust lists, the database and the
// watched logs.
//
// A line ends at "\n" (one "\r" before it is dropped); a last piece at the
// end of the file is a line too. A line of kMaxLine bytes or more without
// its "\n" is TooLong: its first kMaxLine bytes are consumed, and the caller
// decides whether to stop or to skip the rest of it. offset() is where a
// later reader has to begin, exactly after the last consumed byte.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace common {

inline constexpr size_t kMaxLine = 64 * 1024;

class LineReader {
 public:
  enum class Status { Line, End, TooLong, ReadError };

  // buffer is reused from reader to reader, so a pass allocates nothing.
  LineReader(int fd, int64_t offset, std::vector<char>& buffer);

  // After End, TooLong or ReadError every further call gives End, unless
  // skipRestOfLine has been called after TooLong.
  Status next(std::string_view& line);

  // After TooLong: drops the rest of that line, its "\n" included, and lets
  // next go on with the line after it. Called before the first next, it
  // drops everything up to the first "\n": the rest of an over-long line
  // that an earlier reader could not finish.
  void skipRestOfLine();
  // True while the rest of an over-long line is being dropped, also after
  // End: the file ended before that line's "\n".
  bool skipping() const { return skipping_; }
  // Leaves a last piece without its "\n" unread: a reader following a log
  // as it is written may find a line whose writer has not finished it.
  void holdUnfinished() { holdUnfinished_ = true; }

  // Where in [begin, end) (all that is buffered: whole lines, each with
  // its "\n", and perhaps an unfinished last piece) a line that matters may
  // be: a place within it, or null when none there does. offset is begin's
  // place in the file, so a finder may keep what it found across calls.
  using Finder = std::function<const char*(const char* begin, const char* end, int64_t offset)>;
  // Passes over the lines ahead that find says do not matter, many at a
  // time, up to the first one that may (which next then gives) or to an
  // unfinished last piece. Gives how many lines it passed over: as next
  // would have given them, without those of kMaxLine bytes or more, which
  // are dropped whole. Nothing while the rest of a line is being dropped.
  int64_t passOver(const Finder& find);
  // Where in the file the line next gave last begins.
  int64_t lineOffset() const { return lineOffset_; }

  int64_t offset() const { return endOffset_ - static_cast<int64_t>(end_ - start_); }
  int error() const { return errno_; }  // of the failed read after ReadError

 private:
  ssize_t fill();
  int fd_;
  int64_t endOffset_;  // file offset of buffer end_
  std::vector<char>& buf_;
  size_t start_ = 0, scanned_ = 0, end_ = 0;
  int64_t lineOffset_ = -1;
  bool stopped_ = false;
  bool skipping_ = false;  // dropping the rest of an over-long line
  bool holdUnfinished_ = false;
  int errno_ = 0;
};

// A reader's own buffer, for callers that read one file once.
struct OwnedLineReader {
  std::vector<char> buffer;
  LineReader reader;
  explicit OwnedLineReader(int fd) : reader(fd, 0, buffer) {}
};

}  // namespace common
