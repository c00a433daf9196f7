/*
 * Runs one rule over the counts its reader hands it. The constructor compiles the patterns and,
 * for a rule that counts over a window, takes back the counts kept in the store. Each judge() then
 * queues the addresses that reach the limit, notes whether lines were read and updates the health
 * figures. checkSilence() is called apart from it, as silence shows only with passing time. The
 * destructor returns the window's counts to the store.
 */
#include "monitor/rulerun.h"

#include <ctime>

#include "common/text.h"
#include "logging/contract.h"
#include "monitor/source.h"

namespace monitor {

// Says once that a rule has read nothing for its silentafter (from its
// start, or from its last read), and once that it reads again: a rule on
// the wrong source protects nothing, and nothing else would tell.
class RuleRun::Silence {
 public:
  Silence(const conf::LogfileRule& rule, const Clock& now, const logging::Logger& logger,
          RuleHealth* health)
      : name_(rule.Name),
        source_(sourceText(rule)),
        after_(conf::silentAfter(rule)),
        now_(now),
        logger_(logger),
        health_(health),
        lastRead_(now()),
        lastReadEpoch_(time(nullptr)) {}

  void read(int64_t lines) {
    // An empty pass must not move the last read, or silence would never build up.
    if (lines == 0) return;
    lastRead_ = now_();
    lastReadEpoch_ = time(nullptr);
    if (!silent_) return;
    silent_ = false;
    if (health_) health_->silentSince.store(0, std::memory_order_relaxed);
    logger_.Info("Rule " + name_ + " reads again from " + source_);
  }

  void check() {
    // With silentafter 600 and a last read at 1000, the first check at 1600 or later warns;
    // silent_ then holds back repeats until read() sees a line. Zero or less turns the warning
    // off.
    if (silent_ || after_ <= 0 || now_() - lastRead_ < after_) return;
    silent_ = true;
    if (health_) health_->silentSince.store(lastReadEpoch_, std::memory_order_relaxed);
    logger_.Warn("Rule " + name_ + " has read nothing from " + source_ + " for " +
                 std::to_string(after_) +
                 " seconds (<silentafter>): check that the service logs there");
  }

 private:
  const std::string name_, source_;
  const int64_t after_;
  // Refers to the RuleRun's own clock, so that must outlive this object and stay in place.
  const Clock& now_;
  const logging::Logger& logger_;
  RuleHealth* health_;
  // The first, on the clock handed in, measures the wait; the second, in epoch seconds, is what
  // health shows.
  int64_t lastRead_, lastReadEpoch_;
  bool silent_ = false;
};

RuleRun::RuleRun(conf::LogfileRule rule, common::ReportQueue& queue, const logging::Logger& logger,
                 Clock now, RuleHealth* health, const WindowKeep* keep)
    : caught_(rule.Name),
      origin_(rule.Journal.empty() ? common::Origin::logfile : common::Origin::journal),
      queue_(queue),
      logger_(logger),
      now_(std::move(now)),
      health_(health) {
  // caught_ already holds the unquoted name, which goes with the queued addresses; log lines use
  // the quoted one.
  rule.Name = common::quoted(rule.Name);
  logger.Info(contract::kLaunchLogmonitor + rule.Name + contract::kErrorPatern + rule.Error +
              contract::kBadIPPaternShown + rule.IP + "\"");
  pats_ = compilePatterns(rule);
  if (countsOverWindow(rule.FindTime, rule.Interval)) window_.emplace(rule.FindTime, rule.TimesMax);
  if (window_ && keep && keep->store) {
    keep_ = *keep;
    window_->restore(keep_.store->take(keep_.id, rule.FindTime, time(nullptr)), now_(),
                     time(nullptr));
  }
  // Silence is built from rule_, since rule is empty-handed after the move.
  rule_ = std::move(rule);
  silence_ = std::make_unique<Silence>(rule_, now_, logger_, health_);
}

// The counts go back to the store however the rule ends.
RuleRun::~RuleRun() {
  // The constructor fills keep_ only when there is a window_, so the store alone is tested.
  if (keep_.store)
    keep_.store->put(keep_.id, rule_.FindTime, window_->saved(now_(), time(nullptr)));
}

void RuleRun::judge(const CountTable& counts, const LastAddresses& last, const PassTotals& totals) {
  const int64_t queued =
      window_ ? window_->evaluate(counts, now_(), caught_, origin_, queue_, logger_, &last)
              : evaluate(counts, rule_.TimesMax, caught_, origin_, queue_, logger_, &last);
  silence_->read(totals.read);
  if (!health_) return;
  health_->linesRead.fetch_add(totals.read, std::memory_order_relaxed);
  health_->linesMatched.fetch_add(totals.matched, std::memory_order_relaxed);
  health_->addressesQueued.fetch_add(queued, std::memory_order_relaxed);
  // A pass without a match keeps the earlier time.
  if (totals.matched > 0) health_->lastMatch.store(time(nullptr), std::memory_order_relaxed);
}

void RuleRun::checkSilence() { silence_->check(); }

}  // namespace monitor
