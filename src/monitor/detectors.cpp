#include "monitor/detectors.h"

#include <unistd.h>

#include <chrono>
#include <optional>
#include <set>
#include <utility>

#include "common/text.h"
#include "monitor/honeypot.h"
#include "monitor/logmonitor.h"
#include "monitor/source.h"
#include "monitor/windowstore.h"

namespace monitor {

struct Detectors::Running {
  std::string name;  // quoted
  std::optional<conf::HoneypotRule> honeypot;
  std::optional<conf::LogfileRule> logRule;  // with the source it reads
  std::string sourceSaid;                    // which, for a rule that names two
  std::shared_ptr<RuleHealth> health = std::make_shared<RuleHealth>();
  WindowKeep keep;      // a log rule's counts in the detectors' store
  std::string key;      // once started
  bool shared = false;  // a log rule: read by the reader of its source, no thread of its own
  // A honeypot's (its thread's); a log rule has none, its reader has one.
  std::unique_ptr<common::Stop> stop;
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
  // Two enabled rules named ssh get logfile0:ssh and logfile1:ssh. Disabled ones do not count, so
  // disabling the first gives the second the key logfile0:ssh.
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
  if (all.empty()) return;
  if (common::Status saved = windows_.save(); !saved.ok())
    logger_.Warn("Findtime counts not kept over the restart: " + saved.error());
}

// Every stop is asked for first, so the threads end side by side.
void Detectors::stopAll(std::vector<std::unique_ptr<Running>>& rules) {
  for (auto& r : rules)
    if (r->stop) r->stop->request();
  for (auto& r : rules)
    if (r->shared) readers_.leave(r->key);
  for (auto& r : rules)
    if (r->thread.joinable()) r->thread.join();
}

// The enabled rules of a configuration, each with its key, in document
// order (honeypots first).
struct Detectors::Wanted {
  std::vector<std::string> keys;
  std::vector<std::unique_ptr<Running>> rules;
};

Detectors::Wanted Detectors::wanted(const conf::Config& cfg) {
  Wanted w;
  std::vector<std::pair<std::string, const conf::HoneypotRule*>> honeypots;
  std::vector<std::pair<std::string, const conf::LogfileRule*>> logRules;
  addWanted(cfg.Honeypot, "honeypot", honeypots);
  addWanted(cfg.LogMonitor, "logfile", logRules);
  for (const auto& [key, rule] : honeypots) {
    w.keys.push_back(key);
    w.rules.push_back(std::make_unique<Running>());
    w.rules.back()->name = common::quoted(rule->Name);
    w.rules.back()->honeypot = *rule;
  }
  for (const auto& [key, rule] : logRules) {
    w.keys.push_back(key);
    w.rules.push_back(std::make_unique<Running>());
    w.rules.back()->name = common::quoted(rule->Name);
    SourceChoice chosen = chooseSource(*rule);
    w.rules.back()->health->source = sourceText(chosen.rule);
    w.rules.back()->logRule = std::move(chosen.rule);
    w.rules.back()->sourceSaid = std::move(chosen.said);
  }
  return w;
}

void Detectors::compare(const Wanted& w, std::set<std::string>& kept,
                        std::set<std::string>& changed) const {
  for (size_t i = 0; i < w.keys.size(); ++i) {
    auto it = rules_.find(w.keys[i]);
    if (it == rules_.end()) continue;
    (it->second->runs(*w.rules[i]) ? kept : changed).insert(w.keys[i]);
  }
}

Listeners::~Listeners() { closeAll(); }

Listeners::Listeners(Listeners&& other) noexcept : byKey_(std::move(other.byKey_)) {
  other.byKey_.clear();
}

Listeners& Listeners::operator=(Listeners&& other) noexcept {
  if (this != &other) {
    closeAll();
    byKey_ = std::move(other.byKey_);
    other.byKey_.clear();
  }
  return *this;
}

void Listeners::closeAll() {
  for (auto& [key, listener] : byKey_)
    if (listener.ok()) ::close(listener.value());
  byKey_.clear();
}

void Listeners::put(std::string key, common::Result<int> listener) {
  byKey_.insert_or_assign(std::move(key), std::move(listener));
}

std::optional<common::Result<int>> Listeners::take(const std::string& key) {
  auto it = byKey_.find(key);
  if (it == byKey_.end()) return std::nullopt;
  std::optional<common::Result<int>> got(std::move(it->second));
  byKey_.erase(it);
  return got;
}

namespace {

// The port of a bind ("host:port", "[v6]:port", ":port").
std::string portOf(const std::string& bind) {
  const size_t colon = bind.rfind(':');
  return colon == std::string::npos ? bind : bind.substr(colon + 1);
}

}  // namespace

Listeners Detectors::prepare(const conf::Config& cfg) const {
  const Wanted w = wanted(cfg);
  std::set<std::string> kept, changed, held;
  compare(w, kept, changed);
  for (const auto& [key, r] : rules_)
    if (r->honeypot) held.insert(portOf(r->honeypot->Bind));
  Listeners ready;
  for (size_t i = 0; i < w.keys.size(); ++i) {
    const std::optional<conf::HoneypotRule>& honeypot = w.rules[i]->honeypot;
    if (!honeypot || kept.count(w.keys[i]) || held.count(portOf(honeypot->Bind))) continue;
    ready.put(w.keys[i], launchHoneypot(*honeypot, logger_));
  }
  return ready;
}

bool Detectors::start(const std::string& key, std::unique_ptr<Running> r, bool restart, bool fatal,
                      Listeners& ready, DetectorChanges& changes) {
  if (r->honeypot) {
    std::optional<common::Result<int>> opened = ready.take(key);
    common::Result<int> listener =
        opened ? std::move(*opened) : launchHoneypot(*r->honeypot, logger_);
    if (!listener.ok()) {
      if (fatal) {
        changes.fatal = listener.error();
        return false;
      }
      logger_.Error(listener.error());
      changes.errors.push_back(listener.error());
      if (restart) changes.stopped.push_back(r->name);
      return true;
    }
    Running* p = r.get();
    p->stop = std::make_unique<common::Stop>();
    p->thread = std::thread([this, p, fd = listener.value()] {
      std::string failed = serveListener(*p->honeypot, fd, queue_, logger_, *p->stop);
      if (failed.empty()) return;
      if (failed_)
        failed_(failed);
      else
        logger_.Error(failed);
      // Then the stop, so that the thread stays ours to join.
      while (!p->stop->waitFor(std::chrono::hours(1))) {
      }
    });
  } else {
    r->keep = WindowKeep{&windows_, windowIdentity(key, *r->logRule)};
    r->shared = true;
    readers_.join(key, *r->logRule, r->health.get(), r->keep);
  }
  (restart ? changes.restarted : changes.started).push_back(r->name);
  r->key = key;
  rules_[key] = std::move(r);
  return true;
}

DetectorChanges Detectors::apply(const conf::Config& cfg, bool fatal, Listeners ready) {
  if (!windowsLoaded_ && !cfg.Common.DataFile.empty()) {
    windowsLoaded_ = true;
    const std::string& db = cfg.Common.DataFile;
    const size_t slash = db.rfind('/');
    windows_.load(
        (slash == std::string::npos ? std::string() : db.substr(0, slash + 1)) + kWindowStateFile,
        time(nullptr), logger_);
  }
  Wanted w = wanted(cfg);
  for (const auto& r : w.rules)
    if (!r->sourceSaid.empty()) logger_.Info(r->sourceSaid);
  DetectorChanges changes;
  std::set<std::string> kept, changed;
  compare(w, kept, changed);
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

  for (size_t i = 0; i < w.keys.size(); ++i) {
    if (kept.count(w.keys[i])) continue;
    if (!start(w.keys[i], std::move(w.rules[i]), changed.count(w.keys[i]) > 0, fatal, ready,
               changes))
      break;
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
