// The daemon's side of the control socket: its settings from the
// configuration, the address check, and the handler that answers the
// requests. Everything that reads or changes the offender table runs on
// the blocker thread as a task (manager.h) and the handler waits for the
// answer, bounded: a busy blocker costs the client a time-out, never the
// table a lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/queue.h"
#include "control/server.h"
#include "manager/manager.h"
#include "myconfig/myconfig.h"

namespace control {

// The socket path (the default when the configuration names none; empty
// when it turns the socket off) and the group.
ControlSettings controlSettings(const myconfig::Settings& settings);

// The settings line the daemon logs at Debug: Control socket "PATH" [group "GROUP"],
// or Control socket off.
std::string controlMessage(const ControlSettings& settings);

// Every ADDRESS argument passes this before anything else sees it: the
// check the blocker makes before an address may reach the firewall.
bool validControlAddress(std::string_view text);

struct DaemonContext {
  common::ReportQueue* queue = nullptr;
  manager::Blocker* blocker = nullptr;  // read and changed only by tasks on the queue
  const myconfig::Config* config = nullptr;
  int64_t startTime = 0;                          // seconds since the epoch
  std::chrono::milliseconds answerTimeout{5000};  // for a task on the blocker thread
  std::chrono::milliseconds banWait{30000};       // ban --wait, for the report's decision
  // unban --fleet: publishes the unban to the fleet; empty without one.
  std::function<void(const std::string& address)> fleetUnban;
};

Handler makeHandler(const DaemonContext& context);

}  // namespace control
