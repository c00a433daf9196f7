/*
 * Turns the texts of durations, schedules and ports into numbers and back, and picks the schedule
 * step and the policy for an offence. parseSchedule and parsePorts cut their text with pieces and
 * give nullopt at the first bad piece, so a caller never gets part of a list. Both reach their
 * numbers through digits, and kUnits serves reading and writing alike.
 */
#include "common/policy.h"

#include <algorithm>
#include <charconv>

namespace common {

namespace {

struct Unit {
  char suffix;
  int64_t seconds;
};
// Largest first, because durationText takes the first unit that divides evenly: 86400 gives "1d",
// not "24h", while 90 falls through to "90s".
constexpr Unit kUnits[] = {{'w', 604800}, {'d', 86400}, {'h', 3600}, {'m', 60}, {'s', 1}};

// Splits on any of the separator characters, skipping empty pieces.
std::vector<std::string_view> pieces(std::string_view text, std::string_view separators) {
  std::vector<std::string_view> out;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find_first_of(separators, at);
    if (end == std::string_view::npos) end = text.size();
    if (end > at) out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// Signs are refused up front since from_chars would take a "-"; comparing end refuses trailing
// characters, as in "5x".
bool digits(std::string_view text, int64_t* n) {
  if (text.empty() || text.front() == '+' || text.front() == '-') return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *n);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::optional<int64_t> parseDuration(std::string_view text) {
  if (text == "forever") return kForever;
  int64_t unit = 1;
  if (!text.empty())
    for (const Unit& u : kUnits)
      if (text.back() == u.suffix) {
        unit = u.seconds;
        text.remove_suffix(1);
        break;
      }
  int64_t n = 0;
  if (!digits(text, &n) || n <= 0) return std::nullopt;
  int64_t seconds = 0;
  // Refuses a product past 64 bits, and one equal to kForever, which only the word "forever" may
  // give.
  if (__builtin_mul_overflow(n, unit, &seconds) || seconds == kForever) return std::nullopt;
  return seconds;
}

std::string durationText(int64_t seconds) {
  if (seconds == kForever) return "forever";
  for (const Unit& u : kUnits)
    if (seconds > 0 && seconds % u.seconds == 0)
      return std::to_string(seconds / u.seconds) + u.suffix;
  return std::to_string(seconds) + "s";
}

std::optional<std::vector<int64_t>> parseSchedule(std::string_view text) {
  std::vector<int64_t> steps;
  for (std::string_view piece : pieces(text, " \t\r\n")) {
    std::optional<int64_t> d = parseDuration(piece);
    if (!d) return std::nullopt;
    steps.push_back(*d);
  }
  if (steps.empty()) return std::nullopt;
  return steps;
}

std::string scheduleText(const std::vector<int64_t>& steps) {
  std::string s;
  for (int64_t step : steps) s += (s.empty() ? "" : " ") + durationText(step);
  return s;
}

std::optional<std::vector<uint16_t>> parsePorts(std::string_view text) {
  std::vector<uint16_t> ports;
  for (std::string_view piece : pieces(text, ", \t")) {
    int64_t n = 0;
    if (!digits(piece, &n) || n < 1 || n > 65535) return std::nullopt;
    ports.push_back(static_cast<uint16_t>(n));
  }
  // unique drops only neighbours, so sorting comes first; the limit counts what is left, so
  // repeats cost nothing.
  std::sort(ports.begin(), ports.end());
  ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
  if (ports.empty() || ports.size() > kMaxPorts) return std::nullopt;
  return ports;
}

std::string portsText(const std::vector<uint16_t>& ports) {
  std::string s;
  for (uint16_t p : ports) s += (s.empty() ? "" : ",") + std::to_string(p);
  return s;
}

size_t stepIndex(const std::vector<int64_t>& steps, int64_t counter) {
  // Without this, size() - 1 below would wrap for an empty schedule.
  if (steps.empty()) return 0;
  // A counter below one (a hand-edited file) took the week, the last step.
  if (counter < 1) return steps.size() - 1;
  return static_cast<size_t>(std::min<int64_t>(counter, static_cast<int64_t>(steps.size())) - 1);
}

// The reference points into policies and is valid only as long as that entry is.
const RulePolicy& policyFor(const Policies& policies, std::string_view rule) {
  auto it = policies.byRule.find(rule);
  return it == policies.byRule.end() ? policies.global : it->second;
}

}  // namespace common
