// Journal source of a log rule: the MESSAGE of every systemd journal entry
// that the rule's matches select, read through sd-journal from where the
// previous pass ended. Opening starts at the tail, so what the journal
// already holds is skipped. The journal's rotation and vacuuming are
// followed through the cursor of the last entry read; when that entry is
// gone the reader starts again at the tail and says so.
//
// Messages are given as they are stored, NULs and other binary bytes
// included, one per entry (a message with "\n" in it is one text), and are
// counted as a file line holding those bytes would be. A message of
// common::kMaxLine bytes or more is not counted, as the file reader drops
// the first kMaxLine bytes of an over-long line; a message has no rest to
// read later, so it is dropped whole and the pass goes on. An entry
// without MESSAGE is passed over.
//
// A directory holding more journal files than half the descriptors free at
// open could take (the rest is the daemon's) is read through its newest
// files that fit, chosen again at each pass, so that the rule keeps up
// with the file being written; a notice says so once.
//
// JournalFollower is a rule's use of it: opened (tried again every interval
// until it can be), then one pass per step, each in a named state.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/journalmatch.h"
#include "common/result.h"
#include "conf/conf.h"
#include "logging/logging.h"
#include "monitor/follower.h"

struct sd_journal;

namespace monitor {

class Journal : public LineSource {
 public:
  Journal() = default;
  ~Journal() override;
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Opens the journal files in directory, or the local system journal when
  // it is empty, selects the matches and places the reader at the tail.
  common::Status open(const common::JournalMatches& matches, const std::string& directory);

  // Starts a pass: takes in the files added, rotated or removed since the
  // last one. Gives true when the last entry read is gone, so the reader
  // started again at the tail and entries since the last pass are not
  // given. Fails when the journal could not be read or opened again; next()
  // then gives nothing and the next pass tries again.
  common::Result<bool> beginPass();

  // The next entry's message, valid until the next call; false at the end
  // of what the journal holds now, or at a read error.
  bool next(std::string_view& message) override;

  // A descriptor that becomes readable when the journal has changed, to
  // wait on between passes; beginPass takes in what it tells. -1 when the
  // journal is not open.
  int changes();

  // Selects other matches, keeping the place: no entry given already is
  // given again, none after it lost. Fails as open does (then closed, to be
  // opened again by the next pass).
  common::Status rematch(const common::JournalMatches& matches);

  // Each field ("FIELD=value") of the entry next() last gave, in turn.
  void fields(const std::function<void(std::string_view)>& see);

  // The cursor of the last entry read, empty before the first.
  const std::string& cursor() const { return cursor_; }

  // What the reader does differently from what the rule asked, to be said
  // once: set the first time the directory holds more files than fit.
  // Empty once taken.
  std::string takeNotice() { return std::exchange(notice_, {}); }

 private:
  common::Status openJournal();
  common::Status addMatches();
  void seekTail();
  bool relocate();
  void keepCursor();
  void close();
  std::vector<std::string> newestThatFit() const;

  sd_journal* j_ = nullptr;
  common::JournalMatches matches_;
  std::string directory_;
  std::string cursor_;
  // The last entry at or before cursor_ that the matches select, which
  // relocate finds again: cursor_ itself but after a rematch; empty when
  // there is none.
  std::string anchor_;
  bool moved_ = false;              // entries were read since cursor_ was taken
  size_t fit_ = 0;                  // journal files that may be open at once
  std::vector<std::string> files_;  // the files open, when not all fit
  bool noticed_ = false;
  std::string notice_;
  bool loaded_ = false;  // libsystemd acquired (monitor/sdlib.h)
};

// Where a rule's journal reader stands after a step.
enum class JournalState {
  opening,    // no journal open yet: tried again at the next step
  following,  // the pass read on from the last entry read before it
  restarted,  // that entry was gone: the pass read on from the tail, the entries between lost
  failed,     // the journal could not be read or opened again: the next pass tries again
};
std::string_view stateName(JournalState state);

// A journal rule's reader: its first step opens the journal at the tail
// (a Warn each time it cannot), every later step is a pass from where the
// last one ended. Opening and pass problems are said as Warns naming the
// rule's journal.
class JournalFollower {
 public:
  // follows: wake() tells when the journal changed (a rule with findtime).
  JournalFollower(const conf::LogfileRule& rule, bool follows, const logging::Logger& logger);

  // Opens, or makes one pass; gives the seconds to pause at most.
  int64_t step(const TakeLines& take);
  // Readable when the journal changed; -1 when not following or not open.
  int wake();
  void woke() {}  // the next pass takes in what the journal tells

  JournalState state() const { return state_; }

 private:
  void open();
  void pass(const TakeLines& take);
  void sayNotice();

  common::Result<common::JournalMatches> matches_;
  std::string directory_, source_;
  int64_t interval_;
  bool follows_;
  const logging::Logger& logger_;
  Journal journal_;
  JournalState state_ = JournalState::opening;
};

}  // namespace monitor
