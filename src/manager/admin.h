// The blocker's calls for the other threads (Calls): the control socket's
// queries and requests and the reload's new trust lists, each posted to
// the blocker thread as a task and answered there. The requests that
// change the offender table run in the blocker's own order: the table
// change, a save that covers it, the log line, then the firewall command.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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
  int64_t count = 0;  // unbanAll: the blocks lifted
};

// Lifts the block of ip now. The record stays with its counter, so a
// repeat offender still escalates. notBlocked, notFound: nothing changed.
// peer names who asked, for the log line.
AdminResult unban(Blocker& b, const std::string& ip, const std::string& peer);

// Lifts every block at once: each blocked record stays, unblocked, with
// its counter; one save, one Info line, then the firewall made afresh and
// empty (its own rules for trusted networks back), which costs one flush
// however many blocks there were. Nothing blocked: done with count 0 and
// nothing changed.
AdminResult unbanAll(Blocker& b, const std::string& peer);

// Removes the record of ip, lifting its block first when it has one: the
// next offence starts again at one hour.
AdminResult forget(Blocker& b, const std::string& ip, const std::string& peer);

// After new trust lists: lifts the block of every record whose source they
// now trust (trustedNow), keeping the record as unblocked; one Info line
// each. A failed save leaves every block as it was (logged as Error).
void liftTrusted(Blocker& b);

// The counters' share of a decided report, and the report's own hook.
void noteHandled(Blocker& b, const common::Report& report, common::Outcome outcome);

// The figures status and metrics show, copied on the blocker thread.
struct Figures {
  Counters counters;
  int64_t recordsTotal = 0;
  int64_t recordsBlocked = 0;
  std::map<std::string, int64_t> listPackets;  // Firewall::listPackets
};

// A record as the table holds it, with its key.
using Entry = std::pair<std::string, IPRecord>;

// The blocker as the other threads reach it. Each call posts a task to
// the blocker thread, which runs it between two reports (tasks go first)
// and hands its answer to done on that thread: done must be quick, it
// passes the value on. A caller that cannot wait for ever bounds its own
// wait; the task owns what it touches, so one that runs after the caller
// gave up is harmless. Nothing outside the manager reads or changes the
// blocker's state but through these.
class Calls {
 public:
  Calls() = default;  // reaches no blocker: a call is never answered
  Calls(common::ReportQueue& queue, Blocker& blocker) : queue_(&queue), blocker_(&blocker) {}
  explicit operator bool() const { return queue_ != nullptr; }

  void figures(std::function<void(Figures)> done) const;
  // Every record, or the blocked ones only, in the table's order.
  void records(bool blockedOnly, std::function<void(std::vector<Entry>)> done) const;
  void record(std::string key, std::function<void(std::optional<Entry>)> done) const;
  // unban and forget above, on the blocker thread.
  void unban(std::string ip, std::string peer, std::function<void(AdminResult)> done) const;
  void forget(std::string ip, std::string peer, std::function<void(AdminResult)> done) const;
  void unbanAll(std::string peer, std::function<void(AdminResult)> done) const;
  // New trust lists, and the fleet's servers when given, for the reports
  // decided from now on; the blocks they now trust are lifted (liftTrusted)
  // before done.
  void trust(TrustPatterns trust, std::optional<std::vector<std::string>> servers,
             std::function<void()> done) const;
  // A step on the firewall the blocker owns (the block lists' sets), in
  // its order with the blocks and the firewall's repair.
  void firewall(std::function<firewall::Result(firewall::Firewall&)> step,
                std::function<void(firewall::Result)> done) const;
  // A new block policy for the reports decided from now on; the blocks in
  // force keep the ends and ports they were given.
  void policies(common::Policies policies, std::function<void()> done) const;
  // What the watching rules would have blocked, by source.
  void watched(std::function<void(std::vector<std::pair<std::string, Watched>>)> done) const;

 private:
  void post(std::function<void(Blocker&)> task) const;

  common::ReportQueue* queue_ = nullptr;
  Blocker* blocker_ = nullptr;
};

}  // namespace manager
