// The administrator's requests through the control socket that change the
// offender table: run on the blocker thread (as tasks, see manager.h) and
// in the blocker's own order: the table change, a save that covers it, the
// log line, then the firewall command.
#pragma once

#include <string>

#include "common/queue.h"
#include "manager/manager.h"

namespace manager {

enum class AdminOutcome { done, notBlocked, notFound, failed };

// error: a failed save (outcome failed: the table is as before and nothing
// else happened) or a failed firewall command (outcome done: the table and
// the file changed; the rule goes with the next flush of the chain). Both
// are logged as Error; the daemon goes on.
struct AdminResult {
  AdminOutcome outcome = AdminOutcome::notFound;
  std::string error;
};

// Lifts the block of ip now. The record stays with its counter, so a
// repeat offender still escalates. notBlocked, notFound: nothing changed.
// peer names who asked, for the log line.
AdminResult unban(Blocker& b, const std::string& ip, const std::string& peer);

// Removes the record of ip, lifting its block first when it has one: the
// next offence starts again at one hour.
AdminResult forget(Blocker& b, const std::string& ip, const std::string& peer);

// The counters' share of a decided report, and the report's own hook.
void noteHandled(Blocker& b, const common::Report& report, common::Outcome outcome);

}  // namespace manager
