// The running detectors: one thread per enabled honeypot and log rule,
// each with a stop of its own, brought in line with a configuration by
// apply. A rule whose settings did not change keeps its thread, and so its
// place in its log and its counts; a changed one is stopped and started
// afresh, a removed or disabled one stopped, a new or enabled one started.
// Rules are matched by kind and name (the n-th of a repeated name with the
// n-th). Whether a rule runs as it did is conf::sameRule's, read off the
// settings table.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/queue.h"
#include "common/stop.h"
#include "conf/conf.h"
#include "logging/logging.h"
#include "monitor/logmonitor.h"

namespace monitor {

// What apply did, by quoted rule name, each list in document order.
struct DetectorChanges {
  std::vector<std::string> started, stopped, restarted;
  std::vector<std::string> errors;  // honeypots that could not listen: the Error texts
  bool any() const { return !started.empty() || !stopped.empty() || !restarted.empty(); }
};

class Detectors {
 public:
  Detectors(common::ReportQueue& queue, const logging::Logger& logger);
  ~Detectors();  // stops every rule and waits for its thread
  Detectors(const Detectors&) = delete;
  Detectors& operator=(const Detectors&) = delete;

  // Stops what must stop (and waits for it), then starts what must start.
  // A honeypot that cannot listen is left out and named in errors (each
  // logged as Error), unless fatal is set (start-up): then its Fatal ends
  // the process, as a honeypot's failed accept always does. One caller at
  // a time.
  DetectorChanges apply(const conf::Config& cfg, bool fatal = false);

  size_t running() const { return rules_.size(); }

  // The health of each log rule of cfg, in its order: that of the rule
  // running under its name, null for one that does not run. Any thread.
  std::vector<std::shared_ptr<const RuleHealth>> health(const conf::Config& cfg) const;

 private:
  struct Running;
  void stopAll(std::vector<std::unique_ptr<Running>>& rules);

  common::ReportQueue& queue_;
  const logging::Logger& logger_;
  std::map<std::string, std::unique_ptr<Running>> rules_;  // by kind, name and repeat
  mutable std::mutex healthMu_;
  std::map<std::string, std::shared_ptr<const RuleHealth>> health_;  // under healthMu_, by key
};

}  // namespace monitor
