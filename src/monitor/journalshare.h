// The journal side of a shared reader (monitor/readers.h): one sd-journal
// for all the journal rules on one journal (one journal directory; empty:
// the system journal), opened once with all their matches as disjunctions,
// each new entry read once. An entry goes to the rules whose own matches
// select it, decided from its fields as common/journalmatch.h states, in
// runs: the entries of a stretch that the same rules select are one run.
//
// Each rule says what JournalFollower says for it alone, naming its own
// journal: that the journal cannot be opened (once every interval of its
// own), that it is open, the notice about too many journal files, a failed
// pass and a restart at the tail. Rules joining or leaving change the
// matches in place (Journal::rematch): the others keep their place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/journalmatch.h"
#include "common/result.h"
#include "conf/conf.h"
#include "logging/logging.h"
#include "monitor/follower.h"
#include "monitor/journal.h"
#include "monitor/logmonitor.h"

namespace monitor {

class SharedJournal {
 public:
  SharedJournal(std::string directory, const logging::Logger& logger, Clock now);

  // The rules reading it, in the reader's order, each under its key (a
  // rule keeps what it said under its key); follows: one of them has a
  // window, so wake() tells of changes. interval: the shortest of theirs.
  void reconfigure(const std::vector<std::pair<std::string, const conf::LogfileRule*>>& rules,
                   bool follows, int64_t interval);

  // Takes one run: entries that the rules at the places given (ascending)
  // select, and no other rule, in the journal's order (the runs of one
  // pass need not be).
  using TakeRun = std::function<void(LineSource& entries, const std::vector<size_t>& rules)>;
  // Opens, or makes one pass; gives the seconds to pause at most.
  int64_t step(const TakeRun& take);
  // Readable when the journal changed; -1 when not following or not open.
  int wake();
  JournalState state() const { return state_; }

 private:
  struct Rule {
    std::string key;
    std::string source;  // its journal, as its log lines name it
    std::string error;   // why its matches cannot be had; then the rest is empty
    common::JournalMatches matches;
    int64_t interval = 0;
    bool networks = false;  // counts IPv6 addresses per network
    // Its alternatives: of each, the places in holds_ of its terms by field.
    std::vector<std::vector<std::vector<size_t>>> alternatives;
    bool open = false;  // said that the journal is open
    bool noticed = false;
    int64_t nextWarn = INT64_MIN;
  };
  class Batch;
  void open();
  void pass(const TakeRun& take);
  void sayNotice();
  void selects(std::vector<size_t>& rules);

  const std::string directory_;
  const logging::Logger& logger_;
  const Clock now_;
  std::vector<Rule> rules_;
  common::JournalMatches combined_;
  // Each term ("FIELD=value"): its place in holds_, which tells for the
  // entry at hand whether it holds.
  std::unordered_map<std::string, size_t, TextHash, std::equal_to<>> terms_;
  std::vector<char> holds_;
  bool sameForAll_ = true;  // every rule selects every entry
  size_t selecting_ = 0;    // rules whose matches parsed, so are the journal's
  bool follows_ = false;
  int64_t interval_ = 0;
  Journal journal_;
  JournalState state_ = JournalState::opening;
  std::string notice_;  // said once by each rule
};

}  // namespace monitor
