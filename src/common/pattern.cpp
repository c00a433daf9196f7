/*
 * Compiles and searches patterns under one set of RE2 options, handing compile errors back as
 * results.
 */
#include "common/pattern.h"

namespace common {

RE2::Options patternOptions() {
  RE2::Options opts;  // Perl-like syntax: \d, non-greedy, leftmost-first
  opts.set_log_errors(false);
  opts.set_max_mem(64 << 20);  // room for long trust lists
  return opts;
}

Result<std::unique_ptr<RE2>> compilePattern(const std::string& pattern) {
  auto rx = std::make_unique<RE2>(pattern, patternOptions());
  if (!rx->ok()) return fail(rx->error());
  return rx;
}

std::optional<std::string_view> firstMatch(const RE2& rx, std::string_view text) {
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece m;
  if (!rx.Match(input, 0, input.size(), RE2::UNANCHORED, &m, 1)) return std::nullopt;
  // The view points into text and must not outlive it.
  return std::string_view(m.data(), m.size());
}

bool matchesNonEmpty(const RE2& rx, std::string_view text, std::string_view* match) {
  auto m = firstMatch(rx, text);
  // Only the first match is judged: "a*" on "baa" matches empty at the start, so this gives false
  // although "aa" follows.
  if (!m || m->empty()) return false;
  if (match) *match = *m;
  return true;
}

}  // namespace common
