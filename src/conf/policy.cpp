// The block policy of a configuration: its texts checked, read into
// common::Policies, and shown.
#include <string_view>

#include "conf/conf.h"
#include "conf/decode.h"
#include "logging/logging.h"

namespace conf {

namespace {

// Builds the one form of message the checks here share: the place, the text quoted as trimmed, and
// what would be accepted.
common::Status invalid(const std::string& where, const std::string& text, const char* want) {
  return common::fail("Invalid configuration. " + where + " is " + logging::quote(text) + " - " +
                      want);
}

constexpr const char* kWantTimes = "use durations such as 10m 1h 1d 1w or forever";
constexpr const char* kWantMode = "use block or watch";
constexpr const char* kWantPorts = "use ports such as 22 or 80,443";

// Each text of a rule's policy, checked; where names the rule.
common::Status checkRuleText(const RulePolicyText& p, const std::string& where) {
  // Trimmed copies, so that a text of nothing but white space counts as not given and passes.
  const std::string times(trimSpace(p.BlockTimes)), mode(trimSpace(p.Mode)),
      ports(trimSpace(p.Ports));
  if (!times.empty() && !common::parseSchedule(times))
    return invalid(where + " <blocktimes>", times, kWantTimes);
  if (!mode.empty() && !common::parseWatchMode(mode))
    return invalid(where + " <mode>", mode, kWantMode);
  if (!ports.empty() && !common::parsePorts(ports))
    return invalid(where + " <ports>", ports, kWantPorts);
  return common::Status::success();
}

// Starts from a copy of the global policy and replaces just the parts whose text parses. With a
// global 10m in block mode, a rule that gives only the mode watch gets 10m in watch mode. A text
// that does not parse is passed over silently, so errors have to be reported by checkPolicies
// beforehand.
common::RulePolicy ruleOf(const common::RulePolicy& global, const RulePolicyText& p) {
  common::RulePolicy r = global;
  if (auto steps = common::parseSchedule(trimSpace(p.BlockTimes))) r.schedule = *steps;
  if (auto mode = common::parseWatchMode(trimSpace(p.Mode))) r.mode = *mode;
  if (auto ports = common::parsePorts(trimSpace(p.Ports))) r.ports = *ports;
  return r;
}

// An empty port list stands for every port and is shown as "all".
std::string policyLine(const std::string& head, const common::RulePolicy& p) {
  return head + ": block times " + common::scheduleText(p.schedule) + ", mode " +
         common::watchModeText(p.mode) + ", ports " +
         (p.ports.empty() ? std::string("all") : common::portsText(p.ports));
}

}  // namespace

// Goes through the settings, then the honeypot rules, then the log-file rules, and returns the
// first failure only.
common::Status checkPolicies(const Config& cfg) {
  const Settings& s = cfg.Settings;
  const std::string times(trimSpace(s.BlockTimes)), forget(trimSpace(s.ForgetAfter)),
      own(trimSpace(s.OwnAddresses));
  const std::string mode(trimSpace(s.BlockMode));
  if (!times.empty() && !common::parseSchedule(times))
    return invalid("Setting <block><times>", times, kWantTimes);
  if (!mode.empty() && !common::parseWatchMode(mode))
    return invalid("Setting <block><mode>", mode, kWantMode);
  if (!forget.empty()) {
    std::optional<int64_t> d = common::parseDuration(forget);
    if (!d) return invalid("Setting <block><forget>", forget, kWantTimes);
  }
  // Only takes the parsed word; its value is not used, as the check asks just whether the word is
  // known.
  bool on = true;
  if (!own.empty() && !boolWord(own, &on))
    return invalid("Setting <block><ownaddresses>", own, "use true or false");
  // Disabled rules are checked too, although policiesOf leaves them out, so a mistake shows before
  // the rule is switched on.
  for (const HoneypotRule& r : cfg.Honeypot)
    if (common::Status c = checkRuleText(r.Policy, "Honeypot rule " + logging::quote(r.Name));
        !c.ok())
      return c;
  for (const LogfileRule& r : cfg.LogMonitor)
    if (common::Status c = checkRuleText(r.Policy, "Log-file rule " + logging::quote(r.Name));
        !c.ok())
      return c;
  return common::Status::success();
}

// Begins with the defaults of common::Policies; a setting that is not given leaves its default in
// place.
common::Policies policiesOf(const Config& cfg) {
  const Settings& s = cfg.Settings;
  common::Policies p;
  // Must be done before the rules are added, because each rule's policy starts from p.global. The
  // settings have no text for ports, hence the empty one.
  p.global = ruleOf(p.global, {s.BlockTimes, s.BlockMode, ""});
  if (auto forget = common::parseDuration(trimSpace(s.ForgetAfter))) p.forgetAfter = *forget;
  bool own = true;
  // own is copied only when boolWord accepts the text, so its initial value does not replace the
  // default.
  if (boolWord(trimSpace(s.OwnAddresses), &own)) p.trustOwnAddresses = own;
  // The first rule of a name decides, as the detectors report by name.
  for (const HoneypotRule& r : cfg.Honeypot)
    if (r.Enable) p.byRule.emplace(r.Name, ruleOf(p.global, r.Policy));
  // emplace keeps an entry that is already there, so an enabled honeypot rule wins over a log-file
  // rule of the same name. A disabled rule does not take the name: the next enabled one of that
  // name does.
  for (const LogfileRule& r : cfg.LogMonitor)
    if (r.Enable) p.byRule.emplace(r.Name, ruleOf(p.global, r.Policy));
  return p;
}

// Looks at the texts and not at the policy they lead to, so writing out a default value counts as
// giving a policy, and so does a text in a disabled rule.
bool givesPolicy(const Config& cfg) {
  const Settings& s = cfg.Settings;
  const auto given = [](const RulePolicyText& p) {
    return !p.BlockTimes.empty() || !p.Mode.empty() || !p.Ports.empty();
  };
  if (!s.BlockTimes.empty() || !s.ForgetAfter.empty() || !s.BlockMode.empty() ||
      !s.OwnAddresses.empty())
    return true;
  for (const HoneypotRule& r : cfg.Honeypot)
    if (given(r.Policy)) return true;
  for (const LogfileRule& r : cfg.LogMonitor)
    if (given(r.Policy)) return true;
  return false;
}

// Works out each rule's policy again instead of reading byRule, so disabled rules and later rules
// of a repeated name get their line as well.
std::vector<std::string> policyLines(const Config& cfg) {
  const common::Policies p = policiesOf(cfg);
  std::vector<std::string> lines;
  lines.push_back(policyLine("block policy", p.global) + ", forget after " +
                  common::durationText(p.forgetAfter) + ", own addresses " +
                  (p.trustOwnAddresses ? "trusted" : "not trusted"));
  for (const HoneypotRule& r : cfg.Honeypot)
    lines.push_back(
        policyLine("honeypot rule " + logging::quote(r.Name), ruleOf(p.global, r.Policy)));
  for (const LogfileRule& r : cfg.LogMonitor)
    lines.push_back(
        policyLine("log-file rule " + logging::quote(r.Name), ruleOf(p.global, r.Policy)));
  return lines;
}

}  // namespace conf
