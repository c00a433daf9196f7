// The daemon's side of the control socket: the handler that answers the
// requests. Everything that reads or changes the offender table is a call
// of the blocker (manager/admin.h), answered on its thread and handed back to
// the server's thread; an answer that does not come in time costs the
// client a time-out, never the table a lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/queue.h"
#include "common/result.h"
#include "conf/conf.h"
#include "control/render.h"
#include "control/server.h"
#include "fleet/fleet.h"
#include "manager/admin.h"
#include "monitor/logmonitor.h"
#include "notify/notifier.h"

namespace control {

struct DaemonContext {
  common::ReportQueue* queue = nullptr;
  manager::Calls blocker;  // the blocker's calls, on the same queue
  // The configuration in force (a reload replaces it).
  std::function<std::shared_ptr<const conf::Config>()> config;
  int64_t startTime = 0;                          // seconds since the epoch
  std::chrono::milliseconds answerTimeout{5000};  // for a task on the blocker thread
  std::chrono::milliseconds banWait{30000};       // ban --wait, for the report's decision
  // unban --fleet: publishes the unban to the fleet, while the
  // configuration in force enables one; empty without one.
  std::function<void(const std::string& address)> fleetUnban;
  // The fleet's counts for metrics; empty without one.
  std::function<fleet::Fleet::Counts()> fleetCounts;
  // reload: reads the configuration again and applies it, taking as long
  // as it takes (it runs on a thread the handler owns and joins); ok and
  // what changed, or the error line, at once when a reload runs already.
  // Empty: reload is refused.
  struct Reloaded {
    bool ok = false;
    std::string text;
  };
  std::function<Reloaded()> reload;
  std::chrono::milliseconds reloadTimeout{60000};
  // The health of each rule of the given configuration's LogMonitor, in
  // its order, kept by the rule's monitor; null for a rule that does not
  // run. Empty: none known.
  std::function<std::vector<std::shared_ptr<const monitor::RuleHealth>>(const conf::Config&)>
      ruleHealth;
  // The block lists (packets left 0: the blocker's figures give them), and
  // those holding an address; empty: no lists.
  std::function<std::vector<ListInfo>()> lists;
  std::function<std::vector<ListHolding>(const std::string& address)> listed;
  // The notify targets' counts, and notify-test: a test message to the
  // target named, answered once the target answered (on a thread the
  // handler owns, like reload). Empty: no notifier.
  std::function<std::vector<notify::TargetCounts>()> notifyCounts;
  std::function<common::Result<notify::Answer>(const std::string& target)> notifyTest;
  std::chrono::milliseconds notifyTestTimeout{60000};
};

Handler makeHandler(const DaemonContext& context);

// The metrics text as the metrics request answers it, for the HTTP
// listener (metrics/http.h): the figures are copied on the blocker thread
// as for the request, the text is rendered on the calling thread, which
// waits for the copy at most answerTimeout.
using MetricsText = std::function<common::Result<std::string>()>;
struct Handlers {
  Handler control;
  MetricsText metrics;
};
// One handler state behind both: names that ban used are kinds in both.
Handlers makeHandlers(const DaemonContext& context);

}  // namespace control
