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

// The entries of a stretch of the journal (up to kBatch of them), grouped
// by the rules that select them, each group in the journal's order: a
// group is given as one run. An entry that would put a rule counting IPv6
// networks into a second group ends the stretch first, so that the
// address kept for each network is still that of its last line.
class SharedJournal::Batch {
 public:
  static constexpr size_t kBatch = 4096;

  // Reads the next stretch; false once the journal has nothing more.
  bool fill(SharedJournal& share) {
    clear();
    if (held_) {
      held_ = false;
      add(heldRules_, heldText_);
    }
    std::string_view message;
    std::vector<size_t> rules;
    while (entries_ < kBatch && !ended_) {
      if (!share.journal_.next(message)) {
        ended_ = true;
        break;
      }
      share.selects(rules);
      if (rules.empty()) continue;
      if (splits(share, rules)) {
        held_ = true;
        heldRules_ = rules;
        heldText_.assign(message);
        break;
      }
      add(rules, message);
    }
    return entries_ > 0;
  }

  void give(const TakeRun& take) {
    for (Group& g : groups_) {
      Lines lines(g);
      take(lines, g.rules);
    }
  }

 private:
  struct Group {
    std::vector<size_t> rules;
    std::string text;
    std::vector<std::pair<size_t, size_t>> spans;  // of each message in text
  };
  class Lines : public LineSource {
   public:
    explicit Lines(const Group& g) : g_(g) {}
    bool next(std::string_view& line) override {
      if (at_ == g_.spans.size()) return false;
      line = std::string_view(g_.text).substr(g_.spans[at_].first, g_.spans[at_].second);
      ++at_;
      return true;
    }

   private:
    const Group& g_;
    size_t at_ = 0;
  };

  void clear() {
    groups_.clear();
    groupOf_.clear();
    entries_ = 0;
  }

  size_t groupFor(const std::vector<size_t>& rules) {
    for (size_t g = 0; g < groups_.size(); ++g)
      if (groups_[g].rules == rules) return g;
    groups_.push_back(Group{rules, {}, {}});
    return groups_.size() - 1;
  }

  bool splits(const SharedJournal& share, const std::vector<size_t>& rules) const {
    for (size_t i : rules) {
      if (!share.rules_[i].networks) continue;
      auto it = groupOf_.find(i);
      if (it != groupOf_.end() && groups_[it->second].rules != rules) return true;
    }
    return false;
  }

  void add(const std::vector<size_t>& rules, std::string_view message) {
    const size_t g = groupFor(rules);
    for (size_t i : rules) groupOf_.emplace(i, g);
    Group& group = groups_[g];
    group.spans.emplace_back(group.text.size(), message.size());
    group.text.append(message);
    ++entries_;
  }

  std::vector<Group> groups_;
  std::map<size_t, size_t> groupOf_;  // the group each rule is in
  size_t entries_ = 0;
  bool held_ = false, ended_ = false;
  std::vector<size_t> heldRules_;
  std::string heldText_;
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
    const std::string& wanted = key;  // a lambda may not name a structured binding (clang 14)
    auto old =
        std::find_if(rules_.begin(), rules_.end(), [&](const Rule& r) { return r.key == wanted; });
    Rule r = old != rules_.end() ? std::move(*old) : Rule{};
    r.key = key;
    r.interval = rule->Interval;
    r.networks = rule->IPv6Prefix < 128;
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
  Batch batch;
  while (batch.fill(*this)) batch.give(take);
}

}  // namespace monitor
