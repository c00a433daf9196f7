#include "manager/admin.h"

namespace manager {

namespace {

// peer: who asked through the control socket, or "fleet node NAME".
std::string fromControl(const std::string& peer) {
  if (peer.rfind("fleet node ", 0) == 0) return " on request from " + peer;
  return " on request from the control socket (" + peer + ")";
}

// The firewall's part, last; a rule it cannot delete goes with the next
// flush of the chain, as the reseter's do.
AdminResult unblockRule(Blocker& b, const std::string& ip) {
  if (firewall::Result r = b.rt.firewall->unblock(ip); !r.ok()) {
    // A firewall another tool flushed holds no rule to delete: rebuilt
    // without this record, the unblock is done.
    Repair repair = repairFirewall(b);
    if (!repair.fatal.empty()) {
      b.logger->Error(repair.fatal);
      return {AdminOutcome::done, repair.fatal};
    }
    if (!repair.found.empty()) return {AdminOutcome::done, ""};
    std::string error = "Error by executing unblock command for " + ip + " " + r.error();
    b.logger->Error(error);
    return {AdminOutcome::done, error};
  }
  return {AdminOutcome::done, ""};
}

}  // namespace

AdminResult unban(Blocker& b, const std::string& ip, const std::string& peer) {
  auto it = b.table.find(ip);
  if (it == b.table.end()) return {AdminOutcome::notFound, ""};
  IPRecord& rec = it->second;
  if (!rec.blocked) return {AdminOutcome::notBlocked, ""};
  rec.blocked = false;
  if (common::Status saved = save(b, "Control"); !saved.ok()) {
    rec.blocked = true;  // the file still says so
    b.logger->Error(saved.error());
    return {AdminOutcome::failed, saved.error()};
  }
  ++countsFor(b.counters, rule(rec), false).unblocks;
  b.logger->Info("Unblock ip " + ip + " " + hostname(rec) + fromControl(peer));
  return unblockRule(b, ip);
}

AdminResult forget(Blocker& b, const std::string& ip, const std::string& peer) {
  auto it = b.table.find(ip);
  if (it == b.table.end()) return {AdminOutcome::notFound, ""};
  IPRecord rec = std::move(it->second);
  b.table.erase(it);
  if (common::Status saved = save(b, "Control"); !saved.ok()) {
    b.table.emplace(ip, std::move(rec));  // the file still has it
    b.logger->Error(saved.error());
    return {AdminOutcome::failed, saved.error()};
  }
  if (rec.blocked) {
    ++countsFor(b.counters, rule(rec), false).unblocks;
    b.logger->Info("Unblock ip " + ip + " " + hostname(rec) + fromControl(peer));
  }
  b.logger->Info("Remove ip " + ip + " " + hostname(rec) + " from database" + fromControl(peer));
  if (!rec.blocked) return {AdminOutcome::done, ""};
  return unblockRule(b, ip);
}

void noteHandled(Blocker& b, const common::Report& report, common::Outcome outcome) {
  if (report.unban) return;  // counted as an unblock where it lifted one
  const bool detector = report.origin != common::Origin::control;
  RuleCounts& rule = countsFor(b.counters, shownRule(report), detector);
  ++rule.offences;
  switch (outcome) {
    case common::Outcome::blocked: ++rule.blocks; break;
    case common::Outcome::trusted: ++b.counters.trustedSkips; break;
    case common::Outcome::dropped: ++b.counters.droppedReports; break;
    case common::Outcome::alreadyBlocked: break;
  }
  if (report.handled) report.handled(outcome);
}

}  // namespace manager
