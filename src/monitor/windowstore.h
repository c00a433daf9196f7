// The counts of the rules with findtime, kept over a restart: each window
// rule gives its counts to the store when its thread ends and takes them
// back when it starts again, and the daemon's stop of the detectors writes
// the store to a file beside the database (findtime.state), atomically,
// which the next start reads. Counts are held by the rule's identity (its
// place among the rules, its patterns and its findtime), so a rule whose
// pattern or findtime changed starts afresh; hits older than the window
// are dropped when read, and when taken.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "common/result.h"
#include "conf/conf.h"
#include "logging/logging.h"
#include "monitor/window.h"

namespace monitor {

// The file's name, in the directory of the database.
inline constexpr const char* kWindowStateFile = "findtime.state";

// The identity counts are kept under: key (the detectors' key of the rule)
// with the rule's error, exclude and IP patterns and its findtime.
std::string windowIdentity(const std::string& key, const conf::LogfileRule& rule);

class WindowStore {
 public:
  // Reads path (a missing file is an empty store); a file that cannot be
  // read, or lines that make no sense, are one Warn, the rest kept.
  void load(const std::string& path, int64_t wallNow, const logging::Logger& logger);
  // Writes the store to the path load read, through a temporary file
  // renamed over the old one. Nothing when load was never called, nor
  // when there is nothing to keep and load found no file.
  common::Status save() const;

  // The counts kept under id, taken out, without the hits older than
  // findTime at wallNow.
  SavedCounts take(const std::string& id, int64_t findTime, int64_t wallNow);
  void put(const std::string& id, int64_t findTime, SavedCounts counts);

 private:
  struct Rule {
    int64_t findTime = 0;
    SavedCounts counts;
  };
  mutable std::mutex mu_;
  std::string path_;
  bool existed_ = false;               // load found the file
  std::map<std::string, Rule> rules_;  // by identity
};

// Where a window rule keeps its counts: the store and its identity there.
struct WindowKeep {
  WindowStore* store = nullptr;
  std::string id;
};

}  // namespace monitor
