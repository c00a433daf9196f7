// Patterns: RE2 in its Perl-like mode, leftmost-first, "^" and "$" only at
// the ends of the searched text. Every part of the system that compiles or
// searches a rule or trust pattern goes through here, so they all agree.
#pragma once

#include <re2/re2.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace common {

// The options every pattern is compiled with.
RE2::Options patternOptions();

// Compiles a pattern, or gives RE2's reason why it does not compile.
Result<std::unique_ptr<RE2>> compilePattern(const std::string& pattern);

// The leftmost-first first match of rx in text, unanchored; nullopt when
// there is none. A match "counts" only when it is not empty: see matchesNonEmpty.
std::optional<std::string_view> firstMatch(const RE2& rx, std::string_view text);

// True when the first match exists and is not empty; *match receives it.
bool matchesNonEmpty(const RE2& rx, std::string_view text, std::string_view* match = nullptr);

}  // namespace common
