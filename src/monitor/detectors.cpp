#include "monitor/detectors.h"

#include <optional>
#include <set>
#include <utility>

#include "common/text.h"
#include "monitor/honeypot.h"
#include "monitor/logmonitor.h"

namespace monitor {

struct Detectors::Running {
  std::string name;  // quoted
  std::optional<conf::HoneypotRule> honeypot;
  std::optional<conf::LogfileRule> logRule;
  std::shared_ptr<RuleHealth> health = std::make_shared<RuleHealth>();
  common::Stop stop;
  std::thread thread;

  bool runs(const Running& wanted) const {
    if (honeypot) return wanted.honeypot && conf::sameRule(*honeypot, *wanted.honeypot);
    return wanted.logRule && conf::sameRule(*logRule, *wanted.logRule);
  }
};

namespace {

// The key of each enabled rule: kind, repeat of the name, name.
template <class Rule>
void addWanted(const std::vector<Rule>& rules, const char* kind,
               std::vector<std::pair<std::string, const Rule*>>& wanted) {
  std::map<std::string, int> seen;
  for (const Rule& r : rules) {
    if (!r.Enable) continue;
    wanted.emplace_back(std::string(kind) + std::to_string(seen[r.Name]++) + ":" + r.Name, &r);
  }
}

// The key of every log rule, enabled or not ("" for a disabled one).
std::vector<std::string> logKeys(const std::vector<conf::LogfileRule>& rules) {
  std::vector<std::string> keys;
  std::map<std::string, int> seen;
  for (const conf::LogfileRule& r : rules)
    keys.push_back(r.Enable ? "logfile" + std::to_string(seen[r.Name]++) + ":" + r.Name : "");
  return keys;
}

}  // namespace

Detectors::Detectors(common::ReportQueue& queue, const logging::Logger& logger)
    : queue_(queue), logger_(logger) {}

Detectors::~Detectors() {
  std::vector<std::unique_ptr<Running>> all;
  for (auto& [key, r] : rules_) all.push_back(std::move(r));
  rules_.clear();
  stopAll(all);
}

// Every stop is asked for first, so the threads end side by side.
void Detectors::stopAll(std::vector<std::unique_ptr<Running>>& rules) {
  for (auto& r : rules) r->stop.request();
  for (auto& r : rules)
    if (r->thread.joinable()) r->thread.join();
}

DetectorChanges Detectors::apply(const conf::Config& cfg, bool fatal) {
  std::vector<std::unique_ptr<Running>> wanted;
  std::vector<std::string> keys;
  {
    std::vector<std::pair<std::string, const conf::HoneypotRule*>> honeypots;
    std::vector<std::pair<std::string, const conf::LogfileRule*>> logRules;
    addWanted(cfg.Honeypot, "honeypot", honeypots);
    addWanted(cfg.LogMonitor, "logfile", logRules);
    for (const auto& [key, rule] : honeypots) {
      keys.push_back(key);
      wanted.push_back(std::make_unique<Running>());
      wanted.back()->name = common::quoted(rule->Name);
      wanted.back()->honeypot = *rule;
    }
    for (const auto& [key, rule] : logRules) {
      keys.push_back(key);
      wanted.push_back(std::make_unique<Running>());
      wanted.back()->name = common::quoted(rule->Name);
      wanted.back()->logRule = *rule;
    }
  }

  DetectorChanges changes;
  std::set<std::string> kept, changed;
  for (size_t i = 0; i < keys.size(); ++i) {
    auto it = rules_.find(keys[i]);
    if (it == rules_.end()) continue;
    (it->second->runs(*wanted[i]) ? kept : changed).insert(keys[i]);
  }
  std::vector<std::unique_ptr<Running>> ending;
  for (auto it = rules_.begin(); it != rules_.end();) {
    if (kept.count(it->first)) {
      ++it;
      continue;
    }
    if (!changed.count(it->first)) changes.stopped.push_back(it->second->name);
    ending.push_back(std::move(it->second));
    it = rules_.erase(it);
  }
  stopAll(ending);  // before the new ones start: a honeypot may take over a port

  for (size_t i = 0; i < keys.size(); ++i) {
    if (kept.count(keys[i])) continue;
    Running* r = wanted[i].get();
    const bool restart = changed.count(keys[i]) > 0;
    if (r->honeypot) {
      common::Result<int> listener = launchHoneypot(*r->honeypot, logger_);
      if (!listener.ok()) {
        if (fatal) logger_.Fatal(listener.error());
        logger_.Error(listener.error());
        changes.errors.push_back(listener.error());
        if (restart) changes.stopped.push_back(r->name);
        continue;
      }
      r->thread = std::thread([this, r, fd = listener.value()] {
        std::string failed = serveListener(*r->honeypot, fd, queue_, logger_, r->stop);
        if (!failed.empty()) logger_.Fatal(failed);
      });
    } else {
      r->thread = std::thread(
          [this, r] { runLogMonitor(*r->logRule, queue_, logger_, r->stop, r->health.get()); });
    }
    (restart ? changes.restarted : changes.started).push_back(r->name);
    rules_[keys[i]] = std::move(wanted[i]);
  }

  std::lock_guard<std::mutex> hold(healthMu_);
  health_.clear();
  for (const auto& [key, r] : rules_)
    if (r->logRule) health_[key] = r->health;
  return changes;
}

std::vector<std::shared_ptr<const RuleHealth>> Detectors::health(const conf::Config& cfg) const {
  std::vector<std::shared_ptr<const RuleHealth>> found;
  std::lock_guard<std::mutex> hold(healthMu_);
  for (const std::string& key : logKeys(cfg.LogMonitor)) {
    auto it = health_.find(key);
    found.push_back(it == health_.end() ? nullptr : it->second);
  }
  return found;
}

}  // namespace monitor
