#include "monitor/detectors.h"

#include <chrono>
#include <optional>
#include <set>
#include <tuple>
#include <utility>

#include "common/text.h"
#include "monitor/honeypot.h"
#include "monitor/logmonitor.h"

namespace monitor {

bool sameRule(const conf::HoneypotRule& a, const conf::HoneypotRule& b) {
  return std::tie(a.Name, a.Bind, a.Enable) == std::tie(b.Name, b.Bind, b.Enable);
}

bool sameRule(const conf::LogfileRule& a, const conf::LogfileRule& b) {
  auto fields = [](const conf::LogfileRule& r) {
    return std::tie(r.Name, r.LogPath, r.Error, r.Exclude, r.IP, r.TimesMax, r.Interval, r.Enable,
                    r.FindTime, r.Journal, r.JournalDir, r.IPv6Prefix, r.Filter);
  };
  return fields(a) == fields(b);
}

struct Detectors::Running {
  std::string name;  // quoted
  std::optional<conf::HoneypotRule> honeypot;
  std::optional<conf::LogfileRule> logRule;
  std::shared_ptr<RuleHealth> health = std::make_shared<RuleHealth>();
  common::Stop stop;
  std::thread thread;

  bool runs(const Running& wanted) const {
    if (honeypot) return wanted.honeypot && sameRule(*honeypot, *wanted.honeypot);
    return wanted.logRule && sameRule(*logRule, *wanted.logRule);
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

Detectors::Detectors(common::ReportQueue& queue, const logging::Logger& logger, Failed failed)
    : queue_(queue), logger_(logger), failed_(std::move(failed)) {}

Detectors::~Detectors() { stop(); }

void Detectors::stop() {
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

// The rules cfg enables, each with its key.
std::vector<std::unique_ptr<Detectors::Running>> Detectors::wantedOf(
    const conf::Config& cfg, std::vector<std::string>& keys) {
  std::vector<std::unique_ptr<Running>> wanted;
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
  return wanted;
}

// Starts the rule's thread; gives the listen error of a honeypot, else "".
std::string Detectors::launch(Running& rule) {
  Running* r = &rule;
  if (!r->honeypot) {
    r->thread = std::thread(
        [this, r] { runLogMonitor(*r->logRule, queue_, logger_, r->stop, r->health.get()); });
    return "";
  }
  common::Result<int> listener = launchHoneypot(*r->honeypot, logger_);
  if (!listener.ok()) return listener.error();
  r->thread = std::thread([this, r, fd = listener.value()] {
    std::string failed = serveListener(*r->honeypot, fd, queue_, logger_, r->stop);
    if (failed.empty()) return;
    if (failed_)
      failed_(failed);
    else
      logger_.Error(failed);
    // Then the stop, so that the thread stays ours to join.
    while (!r->stop.waitFor(std::chrono::hours(1))) {
    }
  });
  return "";
}

DetectorChanges Detectors::apply(const conf::Config& cfg, bool fatal) {
  std::vector<std::string> keys;
  std::vector<std::unique_ptr<Running>> wanted = wantedOf(cfg, keys);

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
    if (std::string error = launch(*r); !error.empty()) {
      if (fatal) {
        changes.fatal = error;
        break;
      }
      logger_.Error(error);
      changes.errors.push_back(error);
      if (restart) changes.stopped.push_back(r->name);
      continue;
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
