#include "monitor/linefilter.h"

#include <re2/filtered_re2.h>

#include <algorithm>
#include <cstring>

namespace monitor {

std::string requiredLiteral(const std::string& pattern, const RE2::Options& options) {
  RE2 rx(pattern, options);
  std::string least, greatest;
  // 64 bytes tell a literal apart well enough.
  if (!rx.ok() || !rx.PossibleMatchRange(&least, &greatest, 64)) return {};
  const auto differ = std::mismatch(least.begin(), least.end(), greatest.begin(), greatest.end());
  return std::string(least.begin(), differ.first);
}

std::string requiredAtom(const std::string& pattern, const RE2::Options& options) {
  // Atoms shorter than this would find nearly every line.
  re2::FilteredRE2 prefilter(3);
  int id = 0;
  if (prefilter.Add(pattern, options, &id) != RE2::NoError) return {};
  std::vector<std::string> atoms;
  prefilter.Compile(&atoms);
  std::string best;
  std::vector<int> others, passed;
  for (size_t i = 0; i < atoms.size(); ++i) {
    const std::string& atom = atoms[i];
    if (atom.size() <= best.size() ||
        std::any_of(atom.begin(), atom.end(), [](char c) { return c & 0x80; }))
      continue;
    // Needed when the pattern cannot pass the prefilter with all the others.
    others.clear();
    for (size_t j = 0; j < atoms.size(); ++j)
      if (j != i) others.push_back(static_cast<int>(j));
    prefilter.AllPotentials(others, &passed);
    if (passed.empty()) best = atom;
  }
  return best;
}

namespace {

// A literal this long is looked for as it is, so the match need only be
// looked for from it on; a shorter one gives way to an atom at least twice
// as long, which memmem finds fast enough to pay for the lower-cased copy.
constexpr size_t kLongLiteral = 12;

bool foldedBetter(const LineNeed& need) {
  if (need.literal.empty()) return !need.atom.empty();
  return need.literal.size() < kLongLiteral && need.atom.size() >= 2 * need.literal.size();
}

// Stretches of this many bytes, to whole lines, are lower-cased at a time.
constexpr size_t kStretch = 32 * 1024;

// Copies n bytes to out with ASCII letters lower-cased, in a loop the
// compiler makes vector code of; gives the bytes OR-ed together.
unsigned char lowerAscii(const char* in, size_t n, char* __restrict out) {
  unsigned char all = 0;
  for (size_t k = 0; k < n; ++k) {
    const auto c = static_cast<unsigned char>(in[k]);
    all |= c;
    out[k] = static_cast<char>(c + (static_cast<unsigned char>(c - 'A') < 26 ? 32 : 0));
  }
  return all;
}

}  // namespace

LineFilter::LineFilter(const std::vector<LineNeed>& rules) {
  finder_ = [this](const char* begin, const char* end, int64_t offset) {
    return find(begin, end, offset);
  };
  for (size_t i = 0; i < rules.size(); ++i) {
    const LineNeed& need = rules[i];
    if (!need.selects) continue;
    const bool folded = foldedBetter(need);
    const std::string& text = folded ? need.atom : need.literal;
    if (text.empty()) {
      texts_.clear();
      return;
    }
    auto same = std::find_if(texts_.begin(), texts_.end(),
                             [&](const Text& t) { return t.text == text && t.folded == folded; });
    if (same == texts_.end()) same = texts_.insert(texts_.end(), Text{text, folded, {}});
    same->rules.push_back(static_cast<int>(i));
    folds_ = folds_ || folded;
  }
}

// Keeps the places of text in the lines of [from, to), the first in each
// line; from is at offset in the file. memmem is given windows that end at
// a line end and double in size from each place found, so that a search
// costs about the bytes up to what it finds even where memmem is made to
// look at all it is given (as under ThreadSanitizer).
void LineFilter::search(size_t text, const char* from, const char* to, int64_t offset) {
  const std::string& t = texts_[text].text;
  size_t window = 4096;
  for (const char* p = from; p < to;) {
    const char* until = to;
    if (to - p > static_cast<ptrdiff_t>(window))
      until = static_cast<const char*>(std::memchr(p + window, '\n', to - (p + window))) + 1;
    const char* at =
        static_cast<const char*>(::memmem(p, static_cast<size_t>(until - p), t.data(), t.size()));
    if (!at) {
      p = until;
      window *= 2;
      continue;
    }
    places_.push_back(Place{offset + (at - from), static_cast<int>(text)});
    const void* nl = std::memchr(at, '\n', static_cast<size_t>(to - at));
    if (!nl) return;
    p = static_cast<const char*>(nl) + 1;
    window = 4096;
  }
}

void LineFilter::lookExact(const char* begin, const char* from, const char* to, int64_t offset) {
  for (size_t i = 0; i < texts_.size(); ++i)
    if (!texts_[i].folded) search(i, from, to, offset + (from - begin));
}

// The atoms, in a lower-cased copy of each stretch; a line with a byte
// beyond ASCII is looked at by every rule with an atom, as RE2's own case
// folding reaches beyond ASCII.
void LineFilter::lookFolded(const char* begin, const char* from, const char* to, int64_t offset) {
  for (const char* a = from; a < to;) {
    const char* b = to - a > static_cast<ptrdiff_t>(kStretch) ? a + kStretch : to;
    b = static_cast<const char*>(std::memchr(b - 1, '\n', static_cast<size_t>(to - (b - 1)))) + 1;
    const size_t n = static_cast<size_t>(b - a);
    lowered_.resize(n);
    const unsigned char beyond = lowerAscii(a, n, lowered_.data());
    const int64_t at = offset + (a - begin);
    for (size_t i = 0; i < texts_.size(); ++i)
      if (texts_[i].folded) search(i, lowered_.data(), lowered_.data() + n, at);
    for (const char* p = a; (beyond & 0x80) && p < b;) {
      const char* c = std::find_if(p, b, [](char ch) { return ch & 0x80; });
      if (c == b) break;
      places_.push_back(Place{at + (c - a), kBeyondAscii});
      p = static_cast<const char*>(std::memchr(c, '\n', static_cast<size_t>(b - c))) + 1;
    }
    a = b;
  }
}

const char* LineFilter::find(const char* begin, const char* end, int64_t offset) {
  if (offset < from_ || offset > to_) {  // another stretch of the file
    places_.clear();
    head_ = 0;
    to_ = offset;
  }
  from_ = offset;
  while (head_ < places_.size() && places_[head_].offset < offset) ++head_;
  if (head_ == places_.size()) {
    places_.clear();
    head_ = 0;
  }
  const char* from = begin + (to_ - offset);
  // Only whole lines: a text is never cut off where the buffer ends.
  const void* last = from < end ? ::memrchr(from, '\n', static_cast<size_t>(end - from)) : nullptr;
  if (last) {
    const char* to = static_cast<const char*>(last) + 1;
    const size_t first = places_.size();
    lookExact(begin, from, to, offset);
    if (folds_) lookFolded(begin, from, to, offset);
    if (texts_.size() > 1 || folds_)  // one text's places come in file order
      std::sort(places_.begin() + static_cast<ptrdiff_t>(first), places_.end(),
                [](const Place& a, const Place& b) { return a.offset < b.offset; });
    to_ = offset + (to - begin);
  }
  return head_ < places_.size() ? begin + (places_[head_].offset - offset) : nullptr;
}

bool LineFilter::candidates(int64_t offset, size_t size, std::vector<Candidate>& found) const {
  found.clear();
  const int64_t end = offset + static_cast<int64_t>(size);
  if (offset < from_ || end >= to_) return false;  // to_ is past the line's "\n"
  const auto first =
      std::lower_bound(places_.begin() + static_cast<ptrdiff_t>(head_), places_.end(), offset,
                       [](const Place& p, int64_t o) { return p.offset < o; });
  auto last = first;
  bool beyond = false;
  for (; last != places_.end() && last->offset < end; ++last)
    beyond = beyond || last->text == kBeyondAscii;
  for (size_t t = 0; t < texts_.size(); ++t) {
    const Text& text = texts_[t];
    if (beyond && text.folded) {
      for (int rule : text.rules) found.push_back(Candidate{rule, 0});
      continue;
    }
    auto at =
        std::find_if(first, last, [&](const Place& p) { return p.text == static_cast<int>(t); });
    if (at == last) continue;
    const size_t from = text.folded ? 0 : static_cast<size_t>(at->offset - offset);
    for (int rule : text.rules) found.push_back(Candidate{rule, from});
  }
  return true;
}

}  // namespace monitor
