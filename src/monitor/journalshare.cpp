#include "monitor/journalshare.h"

#include <algorithm>
#include <map>

#include "logging/contract.h"

namespace monitor {

namespace {

// Loaded rules come with their matches parsed; a rule made by hand may not.
common::Result<common::JournalMatches> matchesOf(const conf::LogfileRule& rule) {
  if (!rule.JournalMatches.empty()) return rule.JournalMatches;
  return common::parseJournalMatches(rule.Journal);
}

}  // namespace

// The entries of one run, read from the journal while the same rules
// select them; the first entry that other rules select is held for the
// next run (its message stays valid, the journal not being read on).
class SharedJournal::Run : public LineSource {
 public:
  explicit Run(SharedJournal& share) : share_(share) {}

  // Starts the next run; false at the end of what the journal holds.
  bool begin() {
    if (!held_ && !fetch()) return false;
    rules_ = heldRules_;
    return true;
  }
  const std::vector<size_t>& rules() const { return rules_; }

  bool next(std::string_view& message) override {
    if (!held_ && !fetch()) return false;
    if (heldRules_ != rules_) return false;
    message = held_message_;
    held_ = false;
    return true;
  }

 private:
  // Reads on to the next entry some rule selects.
  bool fetch() {
    std::string_view message;
    while (!ended_) {
      if (!share_.journal_.next(message)) {
        ended_ = true;
        break;
      }
      share_.selects(heldRules_);
      if (heldRules_.empty()) continue;
      held_message_ = message;
      held_ = true;
      return true;
    }
    return false;
  }

  SharedJournal& share_;
  std::vector<size_t> rules_, heldRules_;
  std::string_view held_message_;
  bool held_ = false, ended_ = false;
};

SharedJournal::SharedJournal(std::string directory, const logging::Logger& logger, Clock now)
    : directory_(std::move(directory)), logger_(logger), now_(std::move(now)) {}

void SharedJournal::reconfigure(
    const std::vector<std::pair<std::string, const conf::LogfileRule*>>& rules, bool follows,
    int64_t interval) {
  follows_ = follows;
  interval_ = interval;
  std::vector<Rule> next;
  for (const auto& [key, rule] : rules) {
    auto old =
        std::find_if(rules_.begin(), rules_.end(), [&](const Rule& r) { return r.key == key; });
    Rule r = old != rules_.end() ? std::move(*old) : Rule{};
    r.key = key;
    r.interval = rule->Interval;
    common::Result<common::JournalMatches> m = matchesOf(*rule);
    r.error = m.error();
    r.matches = m.ok() ? std::move(m).value() : common::JournalMatches{};
    r.source = m.ok() ? common::journalDescription(r.matches, rule->JournalDir)
                      : "journal " + rule->Journal;
    next.push_back(std::move(r));
  }
  rules_ = std::move(next);

  common::JournalMatches combined;
  terms_.clear();
  selecting_ = 0;
  sameForAll_ = true;
  const Rule* first = nullptr;
  for (Rule& r : rules_) {
    if (!r.error.empty()) continue;
    ++selecting_;
    sameForAll_ = sameForAll_ && (!first || first->matches == r.matches);
    if (!first) first = &r;
    r.alternatives.clear();
    for (const std::vector<std::string>& alt : r.matches) {
      if (std::find(combined.begin(), combined.end(), alt) == combined.end())
        combined.push_back(alt);
      std::map<std::string, std::vector<size_t>> byField;
      for (const std::string& term : alt) {
        const size_t at = terms_.emplace(term, terms_.size()).first->second;
        byField[term.substr(0, term.find('='))].push_back(at);
      }
      auto& groups = r.alternatives.emplace_back();
      for (auto& [field, places] : byField) groups.push_back(std::move(places));
    }
  }
  holds_.assign(terms_.size(), 0);
  if (combined == combined_) return;
  combined_ = std::move(combined);
  // A failed change closes the journal; the next pass opens it again at the place.
  if (state_ != JournalState::opening && selecting_ > 0) (void)journal_.rematch(combined_);
}

// The rules (by place) whose matches select the entry at hand.
void SharedJournal::selects(std::vector<size_t>& rules) {
  rules.clear();
  if (sameForAll_) {
    for (size_t i = 0; i < rules_.size(); ++i)
      if (rules_[i].error.empty()) rules.push_back(i);
    return;
  }
  std::fill(holds_.begin(), holds_.end(), 0);
  journal_.fields([this](std::string_view field) {
    if (auto it = terms_.find(field); it != terms_.end()) holds_[it->second] = 1;
  });
  auto any = [this](const std::vector<size_t>& places) {
    return std::any_of(places.begin(), places.end(), [this](size_t t) { return holds_[t] != 0; });
  };
  for (size_t i = 0; i < rules_.size(); ++i) {
    for (const auto& alt : rules_[i].alternatives) {
      if (!std::all_of(alt.begin(), alt.end(), any)) continue;
      rules.push_back(i);
      break;
    }
  }
}

int SharedJournal::wake() {
  return follows_ && state_ != JournalState::opening ? journal_.changes() : -1;
}

int64_t SharedJournal::step(const TakeRun& take) {
  // A rule whose matches cannot be had says so as it would alone.
  const int64_t t = now_();
  for (Rule& r : rules_) {
    if (r.error.empty() || t < r.nextWarn) continue;
    r.nextWarn = t + r.interval;
    logger_.Warn(contract::kFailedOpenLogfile + r.source + ": " + r.error);
  }
  if (state_ == JournalState::opening) {
    open();
  } else {
    pass(take);
  }
  return interval_;
}

void SharedJournal::open() {
  if (selecting_ == 0) return;
  common::Status opened = journal_.open(combined_, directory_);
  if (!opened.ok()) {
    const int64_t t = now_();
    for (Rule& r : rules_) {
      if (!r.error.empty() || t < r.nextWarn) continue;
      r.nextWarn = t + r.interval;
      logger_.Warn(contract::kFailedOpenLogfile + r.source + ": " + opened.error());
    }
    return;
  }
  state_ = JournalState::following;
  sayNotice();
}

// Rules that joined since say that they read, and every rule the notice once.
void SharedJournal::sayNotice() {
  if (std::string n = journal_.takeNotice(); !n.empty()) notice_ = std::move(n);
  for (Rule& r : rules_) {
    if (!r.error.empty()) continue;
    // The reader is at the tail, or where the others are: nothing to skip.
    if (!r.open) logger_.Info(contract::kOpenLogfile + r.source);
    r.open = true;
    if (notice_.empty() || r.noticed) continue;
    r.noticed = true;
    logger_.Warn("Logfile " + r.source + ": " + notice_);
  }
}

void SharedJournal::pass(const TakeRun& take) {
  if (selecting_ == 0) return;
  sayNotice();
  common::Result<bool> restarted = journal_.beginPass();
  sayNotice();
  if (!restarted.ok()) {
    for (const Rule& r : rules_)
      if (r.error.empty())
        logger_.Warn("Failed read logfile " + r.source + ": " + restarted.error());
    state_ = JournalState::failed;
  } else if (restarted.value()) {
    for (const Rule& r : rules_)
      if (r.error.empty())
        logger_.Warn("Logfile " + r.source + ": cursor lost, starting again at the tail");
    state_ = JournalState::restarted;
  } else {
    state_ = JournalState::following;
  }
  // A failed pass reads nothing.
  Run run(*this);
  while (run.begin()) take(run, run.rules());
}

}  // namespace monitor
