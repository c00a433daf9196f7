// The running detectors: one thread per enabled honeypot, each with a stop
// of its own, and one per log file or journal for the log rules on it
// (monitor/readers.h), brought in line with a configuration by
// apply. A rule whose settings did not change keeps its thread, and so its
// place in its log and its counts; a changed one is stopped and started
// afresh, a removed or disabled one stopped, a new or enabled one started.
// Rules are matched by kind and name (the n-th of a repeated name with the
// n-th). Whether a rule runs as it did is conf::sameRule's, read off the
// settings table, once a rule that names two sources has the one it reads
// (monitor/source.h): a rule whose choice changed is restarted.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/queue.h"
#include "common/result.h"
#include "common/stop.h"
#include "conf/conf.h"
#include "logging/logging.h"
#include "monitor/logmonitor.h"
#include "monitor/readers.h"
#include "monitor/windowstore.h"

namespace monitor {

// What apply did, by quoted rule name, each list in document order.
struct DetectorChanges {
  std::vector<std::string> started, stopped, restarted;
  std::vector<std::string> errors;  // honeypots that could not listen: the Error texts
  std::string fatal;                // start-up: the Fatal text of a honeypot that could not listen
  bool any() const { return !started.empty() || !stopped.empty() || !restarted.empty(); }
};

// Listening sockets prepare opened for the honeypots the next apply
// starts, by rule key: the socket, or the Error text of a listen that
// failed. Those apply does not take are closed with it.
class Listeners {
 public:
  Listeners() = default;
  ~Listeners();
  Listeners(Listeners&& other) noexcept;
  Listeners& operator=(Listeners&& other) noexcept;
  Listeners(const Listeners&) = delete;
  Listeners& operator=(const Listeners&) = delete;

  void put(std::string key, common::Result<int> listener);
  // The one opened for key, taken out; nullopt when none was.
  std::optional<common::Result<int>> take(const std::string& key);

 private:
  void closeAll();
  std::map<std::string, common::Result<int>> byKey_;
};

class Detectors {
 public:
  // failed: told, on the rule's thread, the Fatal text of a honeypot
  // whose accept failed (its thread then waits for its stop); empty:
  // logged as an Error.
  using Failed = std::function<void(const std::string& fatal)>;
  Detectors(common::ReportQueue& queue, const logging::Logger& logger, Failed failed = nullptr);
  ~Detectors();  // stop()
  // Stops every rule and waits for its thread; then writes the counts of
  // the rules with findtime beside the database (monitor/windowstore.h),
  // which the first apply read. A failed write is a Warn.
  void stop();
  Detectors(const Detectors&) = delete;
  Detectors& operator=(const Detectors&) = delete;

  // The first phase of a reload: opens the listening sockets of the
  // honeypots apply(cfg) will start, changing nothing that runs. A honeypot
  // on the port of one that runs now is left to apply, which opens it once
  // that one has stopped.
  Listeners prepare(const conf::Config& cfg) const;

  // Stops what must stop (and waits for it), then starts what must start,
  // with the sockets of ready where prepare opened them. A honeypot that
  // cannot listen is left out and named in errors (each logged as Error),
  // unless fatal is set (start-up): then apply returns at once with its
  // Fatal text in fatal, the rules started before it running. One caller
  // at a time, prepare included.
  DetectorChanges apply(const conf::Config& cfg, bool fatal = false, Listeners ready = {});

  size_t running() const { return rules_.size(); }

  // The health of each log rule of cfg, in its order: that of the rule
  // running under its name, null for one that does not run. Any thread.
  std::vector<std::shared_ptr<const RuleHealth>> health(const conf::Config& cfg) const;

 private:
  struct Running;
  struct Wanted;
  static Wanted wanted(const conf::Config& cfg);
  // The keys of wanted that run as they do now, and of those that run
  // otherwise now.
  void compare(const Wanted& w, std::set<std::string>& kept, std::set<std::string>& changed) const;
  void stopAll(std::vector<std::unique_ptr<Running>>& rules);
  // False when fatal is set and the rule could not start (changes.fatal).
  bool start(const std::string& key, std::unique_ptr<Running> r, bool restart, bool fatal,
             Listeners& ready, DetectorChanges& changes);

  common::ReportQueue& queue_;
  const logging::Logger& logger_;
  const Failed failed_;
  std::map<std::string, std::unique_ptr<Running>> rules_;  // by kind, name and repeat
  WindowStore windows_;
  bool windowsLoaded_ = false;
  LogReaders readers_{queue_, logger_};  // after windows_: its rules give their counts back there
  mutable std::mutex healthMu_;
  std::map<std::string, std::shared_ptr<const RuleHealth>> health_;  // under healthMu_, by key
};

}  // namespace monitor
