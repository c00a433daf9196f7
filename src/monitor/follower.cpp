#include "monitor/follower.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "logging/contract.h"

namespace monitor {

namespace {

std::optional<int64_t> sizeOf(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return static_cast<int64_t>(st.st_size);
}

}  // namespace

int openLogfile(const std::string& logpath) {
  int fd = ::open(logpath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string_view stateName(FollowState state) {
  switch (state) {
    case FollowState::opening: return "opening";
    case FollowState::following: return "following";
    case FollowState::rotated: return "rotated";
    case FollowState::truncated: return "truncated";
    case FollowState::replaced: return "replaced";
    case FollowState::gone: return "gone";
  }
  return "?";
}

FollowState fileState(int fd, int64_t lastsize, const std::string& logpath) {
  // stat rather than open: opening a FIFO put in the file's place would wait.
  struct stat now {
  }, opened{};
  if (::stat(logpath.c_str(), &now) != 0 || !S_ISREG(now.st_mode)) return FollowState::gone;
  // What the open file is cannot be read: that tells nothing about
  // rotation, so the size alone decides.
  if (::fstat(fd, &opened) == 0 && (now.st_dev != opened.st_dev || now.st_ino != opened.st_ino))
    return opened.st_nlink > 0 ? FollowState::rotated : FollowState::replaced;
  return static_cast<int64_t>(now.st_size) < lastsize ? FollowState::truncated
                                                      : FollowState::following;
}

bool isNewLogfile(int fd, int64_t lastsize, const std::string& logpath) {
  return fileState(fd, lastsize, logpath) != FollowState::following;
}

int openInotify() { return ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC); }

// Wakes a follower: inotify on the file (through a symbolic link to its
// target) for what is written to it, and on its directory for a rename, a
// replacement or a removal.
class FileFollower::Watch {
 public:
  Watch(int fd, const std::string& path) : fd_(fd), path_(path) {
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "."
                            : slash == 0               ? "/"
                                                       : path.substr(0, slash);
    ::inotify_add_watch(fd_, dir.c_str(),
                        IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_ONLYDIR);
  }
  ~Watch() { ::close(fd_); }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // Watches the file now at the path, in place of the one watched before.
  void follow() {
    int wd = ::inotify_add_watch(fd_, path_.c_str(),
                                 IN_MODIFY | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF);
    if (file_ >= 0 && file_ != wd) ::inotify_rm_watch(fd_, file_);
    file_ = wd;
  }

  void drain() {
    alignas(struct inotify_event) char events[4096];
    while (::read(fd_, events, sizeof events) > 0) {
    }
  }

  int fd() const { return fd_; }

 private:
  int fd_;
  std::string path_;
  int file_ = -1;  // the watch on the file
};

FileFollower::FileFollower(std::string path, FollowOptions options, const logging::Logger& logger,
                           Clock now)
    : path_(std::move(path)), options_(std::move(options)), logger_(logger), now_(std::move(now)) {
  watchIfAsked();
}

void FileFollower::watchIfAsked() {
  if (!options_.follows || watch_) return;
  const int fd = options_.openWatch ? options_.openWatch() : openInotify();
  if (fd >= 0) {
    watch_ = std::make_unique<Watch>(fd, path_);
    if (fd_ >= 0) watch_->follow();
    watchError_ = 0;
    return;
  }
  watchError_ = errno;
  if (options_.rule.empty()) return;
  logger_.Warn("Rule " + options_.rule + " cannot follow logfile " + path_ +
               " as it grows (inotify: " + std::strerror(watchError_) +
               "): reading it once every " + std::to_string(options_.interval) + " s");
}

void FileFollower::reconfigure(FollowOptions options) {
  options_ = std::move(options);
  if (!options_.follows) {
    watch_.reset();
    heldSize_ = -1;  // nothing is held back from a reader that reads per interval
    return;
  }
  watchIfAsked();
}

FileFollower::~FileFollower() {
  if (fd_ >= 0) ::close(fd_);
}

int FileFollower::wake() const { return watch_ ? watch_->fd() : -1; }

void FileFollower::woke() {
  if (watch_) watch_->drain();
}

int64_t FileFollower::step(const TakeLines& take) {
  for (;;) {
    if (state_ == FollowState::opening) {
      if (!open()) return options_.interval;
      continue;
    }
    const FollowState found = fileState(fd_, lastSize_, path_);
    if (found == FollowState::following) {
      if (skipping_) {
        skipExisting();
      } else {
        readAppended(take, false);
      }
      return pauseSeconds();
    }
    left_ = found;
    leave(take);
    // A follower that follows looks for the next file at once: it usually
    // comes with the rotation.
    if (!options_.follows) return options_.interval;
  }
}

bool FileFollower::open() {
  fd_ = openLogfile(path_);
  if (fd_ < 0) {
    if (!options_.follows || now_() >= nextWarn_) {
      logger_.Warn(contract::kFailedOpenLogfile + path_);
      nextWarn_ = now_() + options_.interval;
    }
    return false;
  }
  if (watch_) watch_->follow();
  logger_.Info(contract::kOpenLogfile + path_);
  lastSize_ = sizeOf(fd_).value_or(0);
  offset_ = 0;
  midLine_ = false;
  heldSize_ = -1;
  state_ = FollowState::following;
  return true;
}

void FileFollower::skipExisting() {
  FileLines lines(fd_, offset_, buffer_, midLine_);
  std::string_view line;
  while (lines.next(line)) {
  }
  offset_ = lines.offset();
  midLine_ = lines.midLine();
  lastSize_ = std::max(lastSize_, offset_);
  skipping_ = false;
}

// done: the file is being left, so a last line without its end is all
// there will be of it.
void FileFollower::readAppended(const TakeLines& take, bool done) {
  const bool hold = options_.follows && !done && !heldLongEnough();
  FileLines lines(fd_, offset_, buffer_, midLine_, hold);
  take(lines);
  offset_ = lines.offset();
  midLine_ = lines.midLine();
  const int64_t size = sizeOf(fd_).value_or(-1);
  if (!hold || offset_ >= size) {
    heldSize_ = -1;
  } else if (size != heldSize_) {
    heldSize_ = size;
    heldSince_ = now_();
  }
  // Only ever raised: a file cut and written again while its lines were
  // being counted must still be found smaller than what was read of it.
  if (!done) lastSize_ = std::max({lastSize_, offset_, size});
}

// The clock counts whole seconds, so only a difference above the interval
// tells that a whole interval has passed.
bool FileFollower::heldLongEnough() const {
  if (heldSize_ < 0 || sizeOf(fd_).value_or(-1) != heldSize_) return false;
  return options_.interval <= 0 || now_() - heldSince_ > options_.interval;
}

int64_t FileFollower::pauseSeconds() const {
  if (heldSize_ < 0 || options_.interval <= 0) return options_.interval;
  // Back when the held line's time is up, unless the file changes first.
  return std::clamp<int64_t>(heldSince_ + options_.interval + 1 - now_(), 1, options_.interval);
}

// What was written to the file before it was left counts too; it is not
// read again.
void FileFollower::leave(const TakeLines& take) {
  if (skipping_) {
    skipExisting();
  } else {
    readAppended(take, true);
  }
  logger_.Info(contract::kCloseLogfile + path_);
  ::close(fd_);
  fd_ = -1;
  state_ = FollowState::opening;
  if (options_.follows) nextWarn_ = now_() + options_.interval;
}

}  // namespace monitor
