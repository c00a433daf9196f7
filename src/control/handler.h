// The daemon's side of the control socket: the handler that answers the
// requests. Everything that reads or changes the offender table runs on
// the blocker thread as a task (manager.h), which hands its answer back to
// the server's thread; an answer that does not come in time costs the
// client a time-out, never the table a lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "common/queue.h"
#include "common/result.h"
#include "control/server.h"
#include "fleet/fleet.h"
#include "manager/manager.h"
#include "myconfig/myconfig.h"

namespace control {

struct DaemonContext {
  common::ReportQueue* queue = nullptr;
  manager::Blocker* blocker = nullptr;  // read and changed only by tasks on the queue
  const myconfig::Config* config = nullptr;
  int64_t startTime = 0;                          // seconds since the epoch
  std::chrono::milliseconds answerTimeout{5000};  // for a task on the blocker thread
  std::chrono::milliseconds banWait{30000};       // ban --wait, for the report's decision
  // unban --fleet: publishes the unban to the fleet; empty without one.
  std::function<void(const std::string& address)> fleetUnban;
  // The fleet's counts for metrics; empty without one.
  std::function<fleet::Fleet::Counts()> fleetCounts;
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
