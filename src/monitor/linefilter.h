// The lines a counting pass must look at, found many lines at a time.
// Each rule's error pattern has a text that every line it selects holds:
// the literal its matches begin with, or an atom RE2's prefilter
// (re2::FilteredRE2) finds the pattern cannot match without. Each is
// looked for with glibc's memmem over all that a reader has buffered, once
// per text and line (atoms in a lower-cased copy), and the places are kept
// by file offset. A line with none of them is passed over; in the others
// only the rules whose text is there are looked at.
#pragma once

#include <re2/re2.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/lines.h"

namespace monitor {

// Text that every match of the pattern begins with, as RE2 bounds the
// pattern's matches (RE2::PossibleMatchRange): what the least and the
// greatest text a match can be have in common. Empty when there is none.
std::string requiredLiteral(const std::string& pattern, const RE2::Options& options);

// The longest ASCII atom of the pattern's prefilter without which it cannot
// match, lower-cased: every line it matches holds the atom once lower-cased,
// as long as the line is ASCII. Empty when there is none.
std::string requiredAtom(const std::string& pattern, const RE2::Options& options);

// What a rule's error pattern needs in a line it selects.
struct LineNeed {
  bool selects = true;  // false for a rule without a pattern: it selects nothing
  std::string literal;  // requiredLiteral
  std::string atom;     // requiredAtom
};

class LineFilter {
 public:
  explicit LineFilter(const std::vector<LineNeed>& rules);
  LineFilter(const LineFilter&) = delete;  // finder() refers to it
  LineFilter& operator=(const LineFilter&) = delete;
  // False when a rule that selects needs nothing known: every line is then
  // looked at.
  bool ok() const { return !texts_.empty(); }
  const common::LineReader::Finder& finder() const { return finder_; }

  // A rule (by place in the list given) that may select a line; its match
  // is at or after at.
  struct Candidate {
    int rule;
    size_t at;
  };
  // For a line of size bytes at offset in the file: false when the finder
  // has not looked at all of it; else found holds the rules that may
  // select it, each once.
  bool candidates(int64_t offset, size_t size, std::vector<Candidate>& found) const;

 private:
  const char* find(const char* begin, const char* end, int64_t offset);
  void lookExact(const char* begin, const char* from, const char* to, int64_t offset);
  void lookFolded(const char* begin, const char* from, const char* to, int64_t offset);
  void search(size_t text, const char* from, const char* to, int64_t offset);

  struct Text {
    std::string text;
    bool folded;  // an atom, looked for in the lower-cased copy
    std::vector<int> rules;
  };
  // A line with a byte beyond ASCII: every rule with an atom looks at it.
  static constexpr int kBeyondAscii = -1;
  struct Place {
    int64_t offset;
    int text;  // or kBeyondAscii
  };
  std::vector<Text> texts_;
  bool folds_ = false;         // some text is an atom
  std::vector<Place> places_;  // in file order; those before head_ are done with
  size_t head_ = 0;
  int64_t from_ = 0, to_ = 0;  // the whole lines looked at, as file offsets
  std::string lowered_;        // a stretch of lines, lower-cased
  common::LineReader::Finder finder_;
};

}  // namespace monitor
