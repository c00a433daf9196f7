// One log rule's side of reading its source, whoever reads it (the rule's
// own follower, or the reader it shares with the other rules on its file):
// its patterns, its window with the counts kept in the detectors' store,
// its health and its silence. It judges the counts of each pass it is
// given, as the rule run alone would.
#pragma once

#include <memory>
#include <optional>

#include "common/queue.h"
#include "conf/conf.h"
#include "logging/logging.h"
#include "monitor/logmonitor.h"
#include "monitor/window.h"
#include "monitor/windowstore.h"

namespace monitor {

class RuleRun {
 public:
  // rule: with the one source it reads (monitor/source.h). Says that the
  // rule starts; a rule with a window takes its counts from keep's store.
  RuleRun(conf::LogfileRule rule, common::ReportQueue& queue, const logging::Logger& logger,
          Clock now, RuleHealth* health, const WindowKeep* keep);
  ~RuleRun();  // a window's counts go back to the store
  RuleRun(const RuleRun&) = delete;
  RuleRun& operator=(const RuleRun&) = delete;

  const conf::LogfileRule& rule() const { return rule_; }  // its name quoted
  const LinePatterns& patterns() const { return pats_; }
  // Has a window, so decides at every read; else counts each interval's
  // lines on their own.
  bool follows() const { return window_.has_value(); }
  RuleHealth* health() const { return health_; }

  // Queues what the counts of a pass bring to TimesMax, and keeps the health.
  void judge(const CountTable& counts, const LastAddresses& last, const PassTotals& totals);
  // Says a rule that has read nothing for its silentafter.
  void checkSilence();

 private:
  class Silence;
  conf::LogfileRule rule_;
  const std::string caught_;  // bare, as the reports carry it
  const common::Origin origin_;
  common::ReportQueue& queue_;
  const logging::Logger& logger_;
  const Clock now_;
  RuleHealth* health_;
  LinePatterns pats_;
  std::optional<FindWindow> window_;
  WindowKeep keep_;
  std::unique_ptr<Silence> silence_;
};

}  // namespace monitor
