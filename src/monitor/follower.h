// Log-file follower: keeps one log file open through what is done to it at
// its path, and hands the lines of each read to its owner. The first file's
// existing content is skipped; every later file is read from its start.
// Each step finds how the file at the path stands to the one open
// (FollowState): it reads what was appended, or reads the open file's last
// lines, closes it and opens the one now at the path. No line is read
// twice, and none written before a rotation is lost.
//
// A follower that follows (a rule with findtime) reads as soon as the file
// changes, woken by inotify on the file and on its directory, so it may
// find a last line whose writer has not finished it. Such a line is held
// until the file has stayed unchanged for the interval, whatever woke the
// follower. Without an inotify instance it reads once every interval, and
// says so. A follower that does not follow reads once every interval.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/lines.h"
#include "logging/logging.h"

namespace monitor {

// Seconds that never go back.
using Clock = std::function<int64_t()>;

// Where a pass's lines come from.
class LineSource {
 public:
  virtual ~LineSource() = default;
  virtual bool next(std::string_view& line) = 0;
  // Passes over lines that find (common::LineReader::passOver) says do not
  // matter, for a source that can do so many at a time; gives how many.
  virtual int64_t passOver(const common::LineReader::Finder& find) {
    (void)find;
    return 0;
  }
  // Where in the file the line next gave last begins, for a source that
  // passes over lines; -1 when not known.
  virtual int64_t lineOffset() const { return -1; }
};

// The lines of a log file from a byte offset on. A line too long to be
// one (common::kMaxLine) is dropped whole, up to its line end, and the pass
// goes on after it: whoever controls a long field of a line must not be
// able to make its tail look like a line of its own. offset() is where the
// next pass begins; midLine() tells that the file ended within such a line,
// and the next pass is then made with skipFirst, so it drops the rest of it.
class FileLines : public LineSource {
 public:
  // holdUnfinished: a last piece without its line end is left for the next
  // reader (see common::LineReader::holdUnfinished).
  FileLines(int fd, int64_t offset, std::vector<char>& buffer, bool skipFirst = false,
            bool holdUnfinished = false)
      : reader_(fd, offset, buffer) {
    if (skipFirst) reader_.skipRestOfLine();
    if (holdUnfinished) reader_.holdUnfinished();
  }
  bool next(std::string_view& line) override {
    for (;;) {
      common::LineReader::Status status = reader_.next(line);
      if (status == common::LineReader::Status::Line) return true;
      if (status != common::LineReader::Status::TooLong) return false;
      reader_.skipRestOfLine();
    }
  }
  int64_t passOver(const common::LineReader::Finder& find) override {
    return reader_.passOver(find);
  }
  int64_t lineOffset() const override { return reader_.lineOffset(); }
  int64_t offset() const { return reader_.offset(); }
  bool midLine() const { return reader_.skipping(); }

 private:
  common::LineReader reader_;
};

// Takes the lines of one read (a pass).
using TakeLines = std::function<void(LineSource& lines)>;

// Opens a watched log file for reading; -1 when it cannot be opened or is
// not a regular file. Never waits: a FIFO at the path is not opened for
// good (nobody may ever write to it), and is treated as missing.
int openLogfile(const std::string& logpath);

// Where a follower stands with its file. Between steps it is opening or
// following; the others name how it left a file.
enum class FollowState {
  opening,    // no file open: the next step tries the path again
  following,  // the file at the path is the one open: appended lines are read
  rotated,    // another file at the path; the open one still has a name (renamed away)
  truncated,  // the same file, smaller than when last read: cut in place
  replaced,   // another file at the path; the open one has no name left
  gone,       // nothing at the path, or no regular file
};
std::string_view stateName(FollowState state);

// How the file at logpath stands to the one open as fd, last read at
// lastsize: following while it is the same and no smaller. A file whose
// identity cannot be read is judged by its size alone.
FollowState fileState(int fd, int64_t lastsize, const std::string& logpath);

// True when the file open as fd is no longer the one at logpath
// (fileState is not following).
bool isNewLogfile(int fd, int64_t lastsize, const std::string& logpath);

// Makes an inotify instance: its descriptor, or -1 with errno set.
using WatchOpener = std::function<int()>;
int openInotify();

struct FollowOptions {
  std::string rule;  // quoted, as the Warn about following names it; empty: no Warn

  bool follows = false;   // read as the file changes, not only once every interval
  int64_t interval = 0;   // seconds between reads at most
  WatchOpener openWatch;  // null: openInotify
};

class FileFollower {
 public:
  FileFollower(std::string path, FollowOptions options, const logging::Logger& logger, Clock now);
  ~FileFollower();
  FileFollower(const FileFollower&) = delete;
  FileFollower& operator=(const FileFollower&) = delete;

  // Goes on up to the next pause: opens, reads, and leaves a file for the
  // one now at the path, as the path asks. Gives the seconds to pause at
  // most; a pause ends early once wake() can be read.
  int64_t step(const TakeLines& take);
  // Readable when the file or its directory changed; -1 without inotify.
  int wake() const;
  // Takes the events that ended a pause: what they tell, a read finds out.
  void woke();
  // Goes on with other options, in its place: a follower asked to follow
  // now tries for an inotify instance again, one no longer asked gives
  // its instance back.
  void reconfigure(FollowOptions options);
  // errno of the last try for an inotify instance that failed, else 0.
  int watchError() const { return watchError_; }

  FollowState state() const { return state_; }
  // How the last file was left; opening while none has been.
  FollowState left() const { return left_; }
  // Reads as the file changes: asked to follow, and inotify could be had.
  bool watching() const { return wake() >= 0; }

 private:
  class Watch;
  void watchIfAsked();
  bool open();
  void readAppended(const TakeLines& take, bool done);
  void skipExisting();
  void leave(const TakeLines& take);
  bool heldLongEnough() const;
  int64_t pauseSeconds() const;

  std::string path_;
  FollowOptions options_;
  const logging::Logger& logger_;
  Clock now_;
  std::unique_ptr<Watch> watch_;  // only for a follower that follows
  FollowState state_ = FollowState::opening, left_ = FollowState::opening;
  int fd_ = -1;
  bool skipping_ = true;  // the first file's existing content is skipped
  std::vector<char> buffer_;
  int64_t offset_ = 0;     // where the next read starts
  bool midLine_ = false;   // and that it starts within an over-long line
  int64_t lastSize_ = 0;   // the most the file was seen to hold: smaller is truncated
  int64_t heldSize_ = -1;  // the size when a last line without its end was left; -1: none
  int64_t heldSince_ = 0;  // since when the file has had that size
  int64_t nextWarn_ = 0;   // a follower says a missing file once an interval
  int watchError_ = 0;
};

}  // namespace monitor
