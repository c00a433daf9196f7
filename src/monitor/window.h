// Counting over a time window (a rule's findtime): an address becomes an
// offender when its lines counted within the last findtime seconds, across
// passes, reach TimesMax. Each pass hands in its counts with the pass's
// time; what an address needs for the decision is kept: the (time, count)
// of the passes that counted it, as long as they are inside the window and
// add up to less than TimesMax (so at most TimesMax - 1 of them). Once
// queued, an address starts again from nothing.
//
// Memory is bounded: at most `cap` addresses per rule; beyond that the
// addresses counted longest ago are dropped first, with one Warn in the
// pass where that happened.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/queue.h"
#include "logging/logging.h"
#include "monitor/logmonitor.h"

namespace monitor {

// Addresses a rule tracks at most, so a flood of distinct addresses costs
// a few MB per rule (about 140 bytes per IPv4 address with one pass in its
// window), never more.
inline constexpr size_t kMaxTrackedAddresses = 100'000;

// The hits of a window as a file keeps them: by address, each hit's wall
// clock time (epoch seconds) and count, oldest first.
struct SavedHit {
  int64_t wall = 0;
  int64_t count = 0;
};
using SavedCounts = std::map<std::string, std::vector<SavedHit>>;

// Drops the hits older than findTime at wallNow (and addresses left
// without one).
void dropOld(SavedCounts& counts, int64_t findTime, int64_t wallNow);

// True when the rule counts over a window rather than per pass.
bool countsOverWindow(int64_t findTime, int64_t interval);

class FindWindow {
 public:
  FindWindow(int64_t findTime, int64_t timesMax, size_t cap = kMaxTrackedAddresses)
      : findTime_(findTime), timesMax_(timesMax), cap_(cap) {}

  // Takes the counts of the pass made at `now` (seconds, never going back),
  // drops what has left the window (a pass at time t counts while
  // now - t < findTime), and queues, under the rule and origin, every
  // address whose count within the window reaches TimesMax, with the same
  // Debug line as a per-pass rule (a network as the address last has for
  // it). A rule that follows its source evaluates at every read, so what
  // has left the window is looked for once a second at most. Gives how
  // many it queued.
  int64_t evaluate(const CountTable& counts, int64_t now, const std::string& rule,
                   common::Origin origin, common::ReportQueue& queue, const logging::Logger& logger,
                   const LastAddresses* last = nullptr);

  size_t size() const { return tracked_.size(); }

  // The window's hits in wall clock time, now being the window's clock at
  // wallNow; and back: hits that have left the window are dropped, and an
  // address whose hits reach TimesMax (a lower TimesMax since) is queued
  // at its next line. Restored hits never lie ahead of now.
  SavedCounts saved(int64_t now, int64_t wallNow) const;
  void restore(const SavedCounts& counts, int64_t now, int64_t wallNow);
  // The address's count within the window as of the last pass; 0 untracked.
  int64_t count(const std::string& ip) const;

 private:
  struct Hit {
    int64_t time;
    int64_t count;
  };
  struct Tracked {
    int64_t total = 0;      // sum of the hits' counts, below TimesMax
    std::vector<Hit> hits;  // oldest first
  };
  using Table = std::unordered_map<std::string, Tracked, TextHash, std::equal_to<>>;

  void dropExpired(int64_t now);
  // Makes room for `fresh` new addresses; gives how many of them still fit.
  size_t makeRoom(size_t fresh, int64_t now, size_t* dropped);

  int64_t findTime_, timesMax_;
  size_t cap_;
  int64_t swept_ = INT64_MIN;  // the time of the last dropExpired
  Table tracked_;
};

}  // namespace monitor
