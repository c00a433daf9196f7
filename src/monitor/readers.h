// Log readers: one thread for all the enabled rules on one source, read
// once for all of them, the lines tested against all the rules' patterns
// in one pass (countShared). A source is a log file (the same file after
// symbolic links), with one inotify instance, or a journal (the same
// journal directory; empty: the system journal), with one sd-journal
// opened with all the rules' matches (monitor/journalshare.h), each entry
// tested only for the rules whose own matches select it. Each rule keeps
// its own counts, window, health, silence and log lines (monitor/rulerun.h),
// as when run alone: a rule with a window decides at every read; one
// without judges the lines of each of its intervals on their own. The
// reader follows its source as it grows while one of its rules has a
// window, and reads at least once every shortest interval of its rules. A
// rule joins its source's reader (or starts one) and leaves it without
// moving the others' place; the last to leave ends the thread.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>

#include "common/queue.h"
#include "conf/conf.h"
#include "logging/logging.h"
#include "monitor/follower.h"
#include "monitor/logmonitor.h"
#include "monitor/windowstore.h"

namespace monitor {

class LogReaders {
 public:
  // openWatch: null for openInotify.
  LogReaders(common::ReportQueue& queue, const logging::Logger& logger,
             WatchOpener openWatch = nullptr);
  ~LogReaders();  // every rule leaves
  LogReaders(const LogReaders&) = delete;
  LogReaders& operator=(const LogReaders&) = delete;

  // Starts the rule (with its one source, monitor/source.h) under key,
  // which no rule in has; health may be null. From one thread at a time, leave included.
  void join(const std::string& key, const conf::LogfileRule& rule, RuleHealth* health,
            const WindowKeep& keep);
  // Takes the rule out between two reads of its source: its window's counts
  // go back to the store before this returns.
  void leave(const std::string& key);

  size_t readers() const { return byFile_.size(); }

  // The file a rule's reader is known by: the path after symbolic links,
  // or the path as given where it cannot be resolved (nothing there yet).
  static std::string fileOf(const std::string& path);

 private:
  struct Reader;
  common::ReportQueue& queue_;
  const logging::Logger& logger_;
  WatchOpener openWatch_;
  std::map<std::string, std::unique_ptr<Reader>> byFile_;  // by file, or journal directory
  std::map<std::string, Reader*> byKey_;
};

}  // namespace monitor
