// What a rule (or the whole daemon) does with an offender it decided to
// block: block it, or only watch, saying what it would have done.
#pragma once

#include <optional>
#include <string_view>

namespace common {

enum class WatchMode { block, watch };

// "block" or "watch"; nullopt for any other word.
inline std::optional<WatchMode> parseWatchMode(std::string_view text) {
  if (text == "block") return WatchMode::block;
  if (text == "watch") return WatchMode::watch;
  return std::nullopt;
}

inline const char* watchModeText(WatchMode mode) {
  return mode == WatchMode::watch ? "watch" : "block";
}

}  // namespace common
