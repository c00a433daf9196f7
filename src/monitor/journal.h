// Journal source of a log rule: the MESSAGE of every systemd journal entry
// that the rule's matches select, read through sd-journal from where the
// previous pass ended. Opening starts at the tail, so what the journal
// already holds is skipped. The journal's rotation and vacuuming are
// followed through the cursor of the last entry read; when that entry is
// gone the reader starts again at the tail and says so.
//
// Messages are given as they are stored, NULs and all, one per entry (a
// message with "\n" in it is one text). A message of common::kMaxLine bytes or more
// is dropped whole and the pass goes on, as the file reader drops an
// over-long line; an entry without MESSAGE is passed over.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct sd_journal;

namespace monitor {

// Matches as journalctl takes them: "FIELD=value" terms separated by
// blanks, "+" between alternatives. An entry is selected when all terms of
// one alternative hold, where terms naming the same field are alternatives
// of each other. Here: the terms of each alternative, in order.
using JournalMatches = std::vector<std::vector<std::string>>;

// Parses the text of a rule's matches. Returns the error, empty on success.
std::string parseJournalMatches(std::string_view text, JournalMatches& matches);

// The source as log lines name it: "journal _SYSTEMD_UNIT=ssh.service",
// followed by " in DIR" for a journal directory of its own.
std::string journalDescription(const JournalMatches& matches, const std::string& directory);

class Journal {
 public:
  Journal() = default;
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Opens the journal files in directory, or the local system journal when
  // it is empty, selects the matches and places the reader at the tail.
  // Returns the error, empty on success.
  std::string open(const JournalMatches& matches, const std::string& directory);

  // Starts a pass: takes in the files added, rotated or removed since the
  // last one. restarted: the last entry read is gone, so the reader started
  // again at the tail and entries since the last pass are not given. error:
  // the journal could not be read or opened again; next() then gives
  // nothing and the next pass tries again.
  struct PassStart {
    bool restarted = false;
    std::string error;
  };
  PassStart beginPass();

  // The next entry's message, valid until the next call; false at the end
  // of what the journal holds now, or at a read error.
  bool next(std::string_view& message);

  // The cursor of the last entry read, empty before the first.
  const std::string& cursor() const { return cursor_; }

 private:
  std::string openJournal();
  void seekTail();
  bool relocate();
  void keepCursor();
  void close();

  sd_journal* j_ = nullptr;
  JournalMatches matches_;
  std::string directory_;
  std::string cursor_;
  bool moved_ = false;  // entries were read since cursor_ was taken
};

}  // namespace monitor
