// Block policy: how long the blocks of a rule last (a schedule of
// durations, the last one repeating), whether it blocks or only watches,
// and the ports its blocks cover. The texts as config.xml and ulvoctl
// write them: durations "90s 10m 1h 1d 1w" or "forever", ports "22,80".
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/mode.h"

namespace common {

// A duration or an end that never comes.
inline constexpr int64_t kForever = INT64_MAX;

// Seconds of "N", "Ns", "Nm", "Nh", "Nd", "Nw" (N > 0) or kForever for
// "forever"; nullopt for anything else.
std::optional<int64_t> parseDuration(std::string_view text);
// The shortest text parseDuration reads back: "10m", "1d", "90s", "forever".
std::string durationText(int64_t seconds);

// Durations separated by blanks, at least one.
std::optional<std::vector<int64_t>> parseSchedule(std::string_view text);
std::string scheduleText(const std::vector<int64_t>& steps);

// Ports 1 - 65535 separated by ",", one to kMaxPorts of them (what one
// iptables multiport match takes); sorted, each once.
inline constexpr size_t kMaxPorts = 15;
std::optional<std::vector<uint16_t>> parsePorts(std::string_view text);
std::string portsText(const std::vector<uint16_t>& ports);

// The schedule of a configuration without one: an hour, a day, a week.
inline const std::vector<int64_t>& defaultSchedule() {
  static const std::vector<int64_t> steps{3600, 86400, 604800};
  return steps;
}
// Records are forgotten this long after their latest offence by default.
inline constexpr int64_t kDefaultForget = 1209600;

// The step of a schedule an offence with this counter gets: the counter's
// own, the last one past the end or for a counter below one.
size_t stepIndex(const std::vector<int64_t>& steps, int64_t counter);

struct RulePolicy {
  std::vector<int64_t> schedule = defaultSchedule();
  WatchMode mode = WatchMode::block;
  std::vector<uint16_t> ports;  // empty: every port
};

// The policy of every rule by its bare name; a name not there (a fleet
// report, ulvoctl ban) gets global.
struct Policies {
  RulePolicy global;
  std::map<std::string, RulePolicy, std::less<>> byRule;
  int64_t forgetAfter = kDefaultForget;
  bool trustOwnAddresses = true;  // the host's interface addresses are never blocked
};

const RulePolicy& policyFor(const Policies& policies, std::string_view rule);

}  // namespace common
