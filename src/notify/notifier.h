// The notifier: one sender thread of its own tells the configured targets
// what happened. post() never waits on a target: it only adds the event to
// the target's pending events under a short lock (a bounded amount per
// target, counted when more must go), and the thread sends what is due.
// Each target sends at most its rate limit of messages a minute; events of
// one type that come faster are batched into one digest ("412 addresses
// blocked in the last minute: …"). A failed send is tried again after a
// backoff that doubles, a bounded number of times, then dropped with one
// Warn. Abuse reports are never batched: one per address, at most one per
// address in 15 minutes and the daily limit a day, as the service wants.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "logging/logging.h"
#include "notify/format.h"
#include "notify/settings.h"
#include "notify/transport.h"

namespace notify {

// What a target did since start (or since it came with a reload).
struct TargetCounts {
  std::string name;
  std::string kind;
  int64_t sent = 0;     // messages delivered
  int64_t batched = 0;  // events that went in a digest
  int64_t retried = 0;  // sends tried again
  int64_t dropped = 0;  // events given up: failed sends, beyond the pending bound or a limit
  int64_t skipped = 0;  // abuse reports left out under the 15-minute rule
  int64_t pending = 0;  // events waiting now
  std::string last;     // the latest answer: "HTTP 200", an error
};

// Pending events a target keeps at most for sends one by one (abuse
// reports); digests keep a count and their first kDigestListed.
inline constexpr size_t kMaxPendingReports = 1000;
inline constexpr int64_t kAbuseRepeatSeconds = 15 * 60;
inline constexpr int64_t kAbuseDailyLimit = 1000;

struct Options {
  std::string node;                         // this host's name; empty: gethostname
  std::chrono::milliseconds backoff{5000};  // the first retry's wait
  // The log rules that read nothing now, by name, with what they read;
  // polled every silentPoll for "silent" events. Empty: none.
  std::function<std::map<std::string, std::string>()> silentRules;
  std::chrono::milliseconds silentPoll{30000};
};

// The targets of a configuration that are enabled.
std::vector<Target> enabledTargets(const std::vector<Target>& all);

class Notifier {
 public:
  // Loads libcurl when a target needs it: fails naming its package.
  static common::Result<std::unique_ptr<Notifier>> start(std::vector<Target> targets,
                                                         const logging::Logger& logger,
                                                         Options options = {});
  ~Notifier();  // stop()
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Hands an event to every target that wants it; never waits on a send.
  void post(Event event);
  // A reload's targets: those of an old name keep their counts and what
  // they had pending; libcurl is loaded or let go as they need.
  common::Status apply(std::vector<Target> targets);
  // ulvoctl notify-test: a test message to the target now, from the
  // caller's thread, whatever its rate limit; gives the answer. An abuse
  // target checks its key with a look-up of 127.0.0.1 rather than
  // reporting anyone.
  common::Result<Answer> test(const std::string& name);
  std::vector<TargetCounts> counts() const;
  // Sends what is pending once more, within deadline, then ends the thread.
  void stop(std::chrono::milliseconds deadline = std::chrono::milliseconds(3000));

 private:
  struct Lane;
  struct Outgoing;
  Notifier(const logging::Logger& logger, Options options);
  void run();
  void loop();
  bool sendDue(std::chrono::steady_clock::time_point now, bool flush);
  std::chrono::steady_clock::time_point nextWake() const;
  void pollSilent();
  Answer deliver(const Target& t, const Message& m);
  void finish(Lane& lane, Outgoing out, const Answer& a);
  common::Status needCurl(const std::vector<Target>& targets);

  const logging::Logger& logger_;
  Options options_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable exited_;            // the thread's loop has ended
  bool ended_ = false;                        // under mu_
  std::vector<std::shared_ptr<Lane>> lanes_;  // under mu_
  bool stopping_ = false;                     // under mu_
  std::atomic<bool> abort_{false};            // ends a send under way: set by stop
  // The end of stop's last turn, when one is under way: no send lasts past it.
  std::chrono::steady_clock::time_point flushUntil_{};
  bool curl_ = false;                 // libcurl acquired
  std::set<std::string> silentSaid_;  // sender thread's
  std::chrono::steady_clock::time_point nextSilentPoll_{};
  std::thread thread_;
};

}  // namespace notify
