#include "monitor/journal.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "logging/contract.h"
#include "monitor/sdlib.h"

namespace monitor {

namespace {

constexpr std::string_view kMessage = "MESSAGE=";

common::Error failure(const std::string& what, int r) {
  return common::fail(what + ": " + std::strerror(-r));
}

// Half the descriptors free now: the other half stays for the rest of the
// daemon (its other rules, control clients, honeypot connections).
size_t journalFilesThatFit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  std::error_code ec;
  size_t open = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
       it.increment(ec))
    ++open;
  const size_t free = limit.rlim_cur > open ? limit.rlim_cur - open : 0;
  // One of them is the directory watch.
  return std::max<size_t>(free / 2, 2) - 1;
}

// The journal files sd-journal reads in a directory: its own, and those of
// its subdirectories (one per machine).
std::vector<std::filesystem::directory_entry> journalFiles(const std::string& directory) {
  std::vector<std::filesystem::directory_entry> files;
  std::error_code ec;
  auto wanted = [](const std::filesystem::path& p) {
    const std::string ext = p.extension().string();
    return ext == ".journal" || ext == ".journal~";
  };
  for (std::filesystem::directory_iterator it(directory, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->is_directory(ec)) {
      for (std::filesystem::directory_iterator sub(it->path(), ec); !ec && sub != end;
           sub.increment(ec))
        if (wanted(sub->path())) files.push_back(*sub);
      ec.clear();
    } else if (wanted(it->path())) {
      files.push_back(*it);
    }
  }
  return files;
}

}  // namespace

Journal::~Journal() {
  close();
  if (loaded_) sdlib::release();
}

void Journal::close() {
  if (j_) sdlib::api().sd_journal_close(j_);
  j_ = nullptr;
}

common::Status Journal::open(const common::JournalMatches& matches, const std::string& directory) {
  matches_ = matches;
  directory_ = directory;
  cursor_.clear();
  anchor_.clear();
  common::Status opened = openJournal();
  if (opened.ok()) seekTail();
  return opened;
}

// The newest journal files of the directory that fit, newest first; empty
// when they all fit.
std::vector<std::string> Journal::newestThatFit() const {
  std::vector<std::filesystem::directory_entry> files = journalFiles(directory_);
  if (files.size() <= fit_) return {};
  std::vector<std::pair<std::filesystem::file_time_type, std::string>> byAge;
  for (const auto& f : files) {
    std::error_code ec;
    byAge.emplace_back(f.last_write_time(ec), f.path().string());
  }
  std::sort(byAge.begin(), byAge.end(), std::greater<>());
  std::vector<std::string> newest;
  for (size_t i = 0; i < fit_; ++i) newest.push_back(byAge[i].second);
  return newest;
}

common::Status Journal::openJournal() {
  close();
  if (!loaded_) {
    if (common::Status loaded = sdlib::acquire(); !loaded.ok()) return loaded;
    loaded_ = true;
  }
  moved_ = false;
  int r = 0;
  if (directory_.empty()) {
    r = sdlib::api().sd_journal_open(&j_, SD_JOURNAL_LOCAL_ONLY | SD_JOURNAL_SYSTEM);
  } else {
    // Opened past the limit, sd-journal leaves out files at random and the
    // watch fails: the rule would read nothing.
    fit_ = journalFilesThatFit();
    files_ = newestThatFit();
    if (files_.empty()) {
      r = sdlib::api().sd_journal_open_directory(&j_, directory_.c_str(), 0);
    } else {
      if (!noticed_) {
        noticed_ = true;
        notice_ = std::to_string(journalFiles(directory_).size()) +
                  " journal files, more than the descriptor limit lets open: reading the newest " +
                  std::to_string(files_.size());
      }
      std::vector<const char*> paths;
      for (const std::string& f : files_) paths.push_back(f.c_str());
      paths.push_back(nullptr);
      r = sdlib::api().sd_journal_open_files(&j_, paths.data(), 0);
    }
  }
  if (r < 0) {
    j_ = nullptr;
    return failure(
        directory_.empty() ? "open the system journal" : "open journal directory " + directory_, r);
  }
  if (common::Status selected = addMatches(); !selected.ok()) {
    close();
    return selected;
  }
  // Messages longer than the longest line are dropped anyway: the library
  // need not unpack more of a compressed one than tells that it is too long.
  sdlib::api().sd_journal_set_data_threshold(j_, kMessage.size() + common::kMaxLine);
  // Watches the directories, so that beginPass sees files come and go.
  if ((r = sdlib::api().sd_journal_get_fd(j_)) < 0) {
    close();
    return failure("watch the journal", r);
  }
  return common::Status::success();
}

common::Status Journal::addMatches() {
  int r = 0;
  for (size_t a = 0; a < matches_.size() && r >= 0; ++a) {
    if (a > 0 && (r = sdlib::api().sd_journal_add_disjunction(j_)) < 0) break;
    for (const std::string& term : matches_[a]) {
      if ((r = sdlib::api().sd_journal_add_match(j_, term.data(), term.size())) < 0) break;
    }
  }
  if (r < 0) return failure("journal matches " + common::journalDescription(matches_, ""), r);
  return common::Status::success();
}

// The last entry read stays the place: next() gives what follows it that
// the new matches select. Where they no longer select it, relocate finds
// the place through the last entry before it that they do (the anchor).
common::Status Journal::rematch(const common::JournalMatches& matches) {
  matches_ = matches;
  if (!j_) return common::Status::success();  // the next open selects them
  keepCursor();
  sdlib::api().sd_journal_flush_matches(j_);
  if (common::Status selected = addMatches(); !selected.ok()) {
    close();
    return selected;
  }
  const sdlib::Api& sd = sdlib::api();
  if (cursor_.empty()) {
    // Nothing selected yet, so nothing read: the new matches start at the tail.
    seekTail();
    return common::Status::success();
  }
  const char* at = cursor_.c_str();
  anchor_ = cursor_;
  if (sd.sd_journal_seek_cursor(j_, at) >= 0 && sd.sd_journal_next(j_) > 0 &&
      sd.sd_journal_test_cursor(j_, at) > 0)
    return common::Status::success();
  anchor_.clear();
  char* c = nullptr;
  if (sd.sd_journal_seek_cursor(j_, at) >= 0 && sd.sd_journal_previous(j_) > 0 &&
      sd.sd_journal_get_cursor(j_, &c) >= 0) {
    anchor_ = c;
    std::free(c);
    return common::Status::success();
  }
  // None before it: next() reads on from the place.
  sd.sd_journal_seek_cursor(j_, at);
  return common::Status::success();
}

void Journal::fields(const std::function<void(std::string_view)>& see) {
  if (!j_) return;
  const void* data = nullptr;
  size_t size = 0;
  sdlib::api().sd_journal_restart_data(j_);
  while (sdlib::api().sd_journal_enumerate_data(j_, &data, &size) > 0)
    see(std::string_view(static_cast<const char*>(data), size));
}

// On the last selected entry, so that next() gives only later ones. With
// none, at the head: no entry there is selected, so next() gives the first
// that comes. (At the tail without an entry to stand on, next() would give
// the journal's last entry, new or not.)
void Journal::seekTail() {
  moved_ = false;
  cursor_.clear();
  anchor_.clear();
  if (sdlib::api().sd_journal_seek_tail(j_) >= 0 && sdlib::api().sd_journal_previous(j_) > 0) {
    moved_ = true;
    keepCursor();
    return;
  }
  sdlib::api().sd_journal_seek_head(j_);
}

void Journal::keepCursor() {
  if (!moved_) return;
  char* c = nullptr;
  if (sdlib::api().sd_journal_get_cursor(j_, &c) >= 0) {
    cursor_ = anchor_ = c;
    std::free(c);
  }
  moved_ = false;
}

// Places the reader on the anchor again, after its file was renamed or
// the journal reopened; false when that entry is gone.
bool Journal::relocate() {
  const sdlib::Api& sd = sdlib::api();
  if (anchor_.empty()) {
    // None selected before the place (or no place yet: still at the head).
    if (!cursor_.empty()) sd.sd_journal_seek_cursor(j_, cursor_.c_str());
    return true;
  }
  if (sd.sd_journal_test_cursor(j_, anchor_.c_str()) > 0) return true;
  return sd.sd_journal_seek_cursor(j_, anchor_.c_str()) >= 0 && sd.sd_journal_next(j_) > 0 &&
         sd.sd_journal_test_cursor(j_, anchor_.c_str()) > 0;
}

common::Result<bool> Journal::beginPass() {
  int r = j_ ? sdlib::api().sd_journal_process(j_) : -EBADF;
  // Past the limit the files open are chosen anew: a file begun since
  // replaces the oldest, and all of them again once they fit.
  if (r >= 0 && !directory_.empty() && newestThatFit() != files_) r = -ESTALE;
  if (r < 0) {
    // The watch or a file failed: open afresh and find the place again.
    if (common::Status opened = openJournal(); !opened.ok()) return common::fail(opened.error());
    if (cursor_.empty()) {
      seekTail();
      return false;
    }
    r = SD_JOURNAL_INVALIDATE;
  }
  if (r == SD_JOURNAL_INVALIDATE && !relocate()) {
    seekTail();
    return true;
  }
  return false;
}

int Journal::changes() {
  int fd = j_ ? sdlib::api().sd_journal_get_fd(j_) : -1;
  return fd < 0 ? -1 : fd;
}

bool Journal::next(std::string_view& message) {
  if (!j_) return false;
  for (;;) {
    if (sdlib::api().sd_journal_next(j_) <= 0) {
      keepCursor();
      return false;
    }
    moved_ = true;
    const void* data = nullptr;
    size_t size = 0;
    if (sdlib::api().sd_journal_get_data(j_, "MESSAGE", &data, &size) < 0 || size < kMessage.size())
      continue;
    size -= kMessage.size();
    if (size >= common::kMaxLine) continue;
    message = std::string_view(static_cast<const char*>(data) + kMessage.size(), size);
    return true;
  }
}

std::string_view stateName(JournalState state) {
  switch (state) {
    case JournalState::opening: return "opening";
    case JournalState::following: return "following";
    case JournalState::restarted: return "restarted";
    case JournalState::failed: return "failed";
  }
  return "?";
}

namespace {

// Loaded rules come with their matches parsed; a rule made by hand may not.
common::Result<common::JournalMatches> matchesOf(const conf::LogfileRule& rule) {
  if (!rule.JournalMatches.empty()) return rule.JournalMatches;
  return common::parseJournalMatches(rule.Journal);
}

}  // namespace

JournalFollower::JournalFollower(const conf::LogfileRule& rule, bool follows,
                                 const logging::Logger& logger)
    : matches_(matchesOf(rule)),
      directory_(rule.JournalDir),
      source_(matches_.ok() ? common::journalDescription(matches_.value(), rule.JournalDir)
                            : "journal " + rule.Journal),
      interval_(rule.Interval),
      follows_(follows),
      logger_(logger) {}

int JournalFollower::wake() {
  return follows_ && state_ != JournalState::opening ? journal_.changes() : -1;
}

int64_t JournalFollower::step(const TakeLines& take) {
  if (state_ == JournalState::opening) {
    open();
  } else {
    pass(take);
  }
  return interval_;
}

void JournalFollower::open() {
  common::Status opened =
      matches_.ok() ? journal_.open(matches_.value(), directory_) : common::fail(matches_.error());
  if (!opened.ok()) {
    logger_.Warn(contract::kFailedOpenLogfile + source_ + ": " + opened.error());
    return;
  }
  // The reader starts at the tail: nothing to skip.
  logger_.Info(contract::kOpenLogfile + source_);
  sayNotice();
  state_ = JournalState::following;
}

void JournalFollower::pass(const TakeLines& take) {
  common::Result<bool> restarted = journal_.beginPass();
  sayNotice();
  if (!restarted.ok()) {
    logger_.Warn("Failed read logfile " + source_ + ": " + restarted.error());
    state_ = JournalState::failed;
  } else if (restarted.value()) {
    logger_.Warn("Logfile " + source_ + ": cursor lost, starting again at the tail");
    state_ = JournalState::restarted;
  } else {
    state_ = JournalState::following;
  }
  // A failed pass reads nothing, and is judged as one that found nothing.
  take(journal_);
}

void JournalFollower::sayNotice() {
  if (std::string n = journal_.takeNotice(); !n.empty())
    logger_.Warn("Logfile " + source_ + ": " + n);
}

}  // namespace monitor
