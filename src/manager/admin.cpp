/*
 * Lifts blocks, erases offender records and counts decided reports, and gives other threads a way
 * to ask for this through the blocker's queue. The free functions work on the Blocker directly and
 * take no lock, so they belong on its own thread; the Calls methods get there by wrapping them in
 * tasks. A request changes the table in memory first, because save writes what the table then
 * holds. If the save fails, the change is put back and the function returns before any count,
 * Unblock line or firewall command.
 */
#include "manager/admin.h"

#include <algorithm>

#include "logging/contract.h"

namespace manager {

namespace {

// peer: who asked through the control socket, or "fleet node NAME".
std::string fromControl(const std::string& peer) {
  // Searching from position 0 makes this a prefix test: "fleet node a" matches, while a peer with
  // those words further in takes the control socket form.
  if (peer.rfind("fleet node ", 0) == 0) return contract::kOnRequestFrom + peer;
  return contract::kFromControlSocket + peer + ")";
}

// The firewall's part, last; a rule it cannot delete goes with the next
// flush of the chain, as the reseter's do.
AdminResult unblockRule(Blocker& b, const std::string& ip,
                        const std::vector<uint16_t>& ports = {}) {
  // Without ports the address is unblocked as a whole; with them, the firewall is asked for those
  // ports alone.
  const firewall::Result r =
      ports.empty() ? b.rt.firewall->unblock(ip) : b.rt.firewall->unblockPorts(ip, ports);
  if (!r.ok()) {
    // A firewall another tool flushed holds no rule to delete: rebuilt
    // without this record, the unblock is done.
    Repair repair = repairFirewall(b);
    // The outcome stays done here, since callers have already changed and saved the table; only
    // the error text tells them that the firewall did not follow.
    if (!repair.fatal.empty()) {
      b.logger->Error(repair.fatal);
      return {AdminOutcome::done, repair.fatal};
    }
    if (!repair.found.empty()) return {AdminOutcome::done, ""};
    std::string error = contract::kUnblockFailed + ip + " " + r.error();
    b.logger->Error(error);
    return {AdminOutcome::done, error};
  }
  return {AdminOutcome::done, ""};
}

}  // namespace

void liftTrusted(Blocker& b) {
  std::vector<std::string> lifted;
  for (auto& [ip, rec] : b.table) {
    // Records already unblocked are passed over, so they get neither a count nor a log line.
    if (!rec.blocked || !trustedNow(b.trust, ip)) continue;
    rec.blocked = false;
    lifted.push_back(ip);
  }
  if (lifted.empty()) return;
  std::sort(lifted.begin(), lifted.end());  // the lines in an order of their own
  // One save covers the whole list, as all the flags are down by now; failing, it puts all of them
  // back.
  if (common::Status saved = save(b, "Reload"); !saved.ok()) {
    for (const std::string& ip : lifted) b.table.at(ip).blocked = true;  // the file still says so
    b.logger->Error(saved.error());
    return;
  }
  for (const std::string& ip : lifted) {
    const IPRecord& rec = b.table.at(ip);
    ++countsFor(b.counters, rule(rec), false).unblocks;
    b.logger->Info("Unblock ip " + ip + " " + hostname(rec) + " - now trusted");
  }
  for (const std::string& ip : lifted) {
    IPRecord& rec = b.table.at(ip);
    // Copied before clearBlockTerms, because unblockRule still needs the ports afterwards. Its
    // result can be dropped: it logs its own failures.
    const std::vector<uint16_t> ports = blockTerms(rec).ports;
    clearBlockTerms(rec);
    (void)unblockRule(b, ip, ports);
  }
}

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
  b.logger->Info(contract::kUnblock + ip + " " + hostname(rec) + fromControl(peer));
  const std::vector<uint16_t> ports = blockTerms(rec).ports;
  clearBlockTerms(rec);
  return unblockRule(b, ip, ports);
}

AdminResult unbanAll(Blocker& b, const std::string& peer) {
  // Pointers into the table: no entry may be added or erased in this function while they are in
  // use.
  std::vector<IPRecord*> lifted;
  for (auto& [ip, rec] : b.table)
    if (rec.blocked) lifted.push_back(&rec);
  if (lifted.empty()) return {AdminOutcome::done, "", 0};
  for (IPRecord* rec : lifted) rec->blocked = false;
  if (common::Status saved = save(b, "Control"); !saved.ok()) {
    for (IPRecord* rec : lifted) rec->blocked = true;  // the file still says so
    b.logger->Error(saved.error());
    return {AdminOutcome::failed, saved.error(), 0};
  }
  for (IPRecord* rec : lifted) {
    ++countsFor(b.counters, rule(*rec), false).unblocks;
    clearBlockTerms(*rec);
  }
  const auto count = static_cast<int64_t>(lifted.size());
  b.logger->Info("Unblock all " + std::to_string(count) + " blocked ips" + fromControl(peer));
  if (firewall::Result r = b.rt.firewall->rebuild(); !r.ok()) {
    std::string error = "Error by emptying the firewall " + r.error();
    b.logger->Error(error);
    // The count is returned even with an error, because these blocks are already lifted in the
    // table and the file.
    return {AdminOutcome::done, error, count};
  }
  return {AdminOutcome::done, "", count};
}

AdminResult forget(Blocker& b, const std::string& ip, const std::string& peer) {
  auto it = b.table.find(ip);
  if (it == b.table.end()) return {AdminOutcome::notFound, ""};
  // Moved out before the erase: the record is needed to restore the entry after a failed save, and
  // later for the log lines and the ports.
  IPRecord rec = std::move(it->second);
  b.table.erase(it);
  if (common::Status saved = save(b, "Control"); !saved.ok()) {
    b.table.emplace(ip, std::move(rec));  // the file still has it
    b.logger->Error(saved.error());
    return {AdminOutcome::failed, saved.error()};
  }
  if (rec.blocked) {
    ++countsFor(b.counters, rule(rec), false).unblocks;
    b.logger->Info(contract::kUnblock + ip + " " + hostname(rec) + fromControl(peer));
  }
  // A record that was blocked gives two lines, the unblock above and then this removal.
  b.logger->Info(contract::kRemove + ip + " " + hostname(rec) + contract::kFromDatabase +
                 fromControl(peer));
  if (!rec.blocked) return {AdminOutcome::done, ""};
  return unblockRule(b, ip, blockTerms(rec).ports);
}

void noteHandled(Blocker& b, const common::Report& report, common::Outcome outcome) {
  if (report.unban) return;  // counted as an unblock where it lifted one
  const bool detector = report.origin != common::Origin::control;
  // From here on, rule is this reference and hides the function rule() used elsewhere.
  RuleCounts& rule = countsFor(b.counters, shownRule(report), detector);
  // Counted whatever the outcome: a report on a trusted source adds one offence to its rule and
  // one to the blocker-wide trustedSkips, but no block.
  ++rule.offences;
  switch (outcome) {
    case common::Outcome::blocked: ++rule.blocks; break;
    case common::Outcome::trusted: ++b.counters.trustedSkips; break;
    case common::Outcome::dropped: ++b.counters.droppedReports; break;
    case common::Outcome::watched: ++rule.watched; break;
    case common::Outcome::alreadyBlocked: break;
  }
  if (report.handled) report.handled(outcome);
}

void Calls::post(std::function<void(Blocker&)> task) const {
  // A default-constructed Calls drops the task here, so done is never run.
  if (!queue_) return;
  // The task holds the Blocker's pointer, not this Calls object, which may be gone by then; the
  // Blocker itself must outlive the queued tasks.
  queue_->post([b = blocker_, task = std::move(task)] { task(*b); });
}

void Calls::firewall(std::function<firewall::Result(firewall::Firewall&)> step,
                     std::function<void(firewall::Result)> done) const {
  post(
      [step = std::move(step), done = std::move(done)](Blocker& b) { done(step(*b.rt.firewall)); });
}

void Calls::figures(std::function<void(Figures)> done) const {
  post([done = std::move(done)](Blocker& b) {
    Figures f{b.counters, static_cast<int64_t>(b.table.size()), 0, b.rt.firewall->listPackets()};
    // A bool adds 0 or 1: three records with two blocked give recordsTotal 3 and recordsBlocked 2.
    for (const auto& [ip, rec] : b.table) f.recordsBlocked += rec.blocked;
    done(std::move(f));
  });
}

void Calls::records(bool blockedOnly, std::function<void(std::vector<Entry>)> done) const {
  post([blockedOnly, done = std::move(done)](Blocker& b) {
    std::vector<Entry> v;
    // Room for the whole table, even when only blocked records are wanted, so the vector never
    // regrows while copying.
    v.reserve(b.table.size());
    for (const auto& [ip, rec] : b.table)
      if (!blockedOnly || rec.blocked) v.emplace_back(ip, rec);
    done(std::move(v));
  });
}

void Calls::record(std::string key, std::function<void(std::optional<Entry>)> done) const {
  post([key = std::move(key), done = std::move(done)](Blocker& b) {
    // The key must match the table's text exactly; no other spelling of an address is tried.
    auto it = b.table.find(key);
    done(it == b.table.end() ? std::nullopt : std::optional<Entry>(Entry(it->first, it->second)));
  });
}

void Calls::unban(std::string ip, std::string peer, std::function<void(AdminResult)> done) const {
  post([ip = std::move(ip), peer = std::move(peer), done = std::move(done)](Blocker& b) {
    // The manager:: prefix is needed: inside a member, plain unban would find Calls::unban and not
    // the free function.
    done(manager::unban(b, ip, peer));
  });
}

void Calls::forget(std::string ip, std::string peer, std::function<void(AdminResult)> done) const {
  post([ip = std::move(ip), peer = std::move(peer), done = std::move(done)](Blocker& b) {
    done(manager::forget(b, ip, peer));
  });
}

void Calls::unbanAll(std::string peer, std::function<void(AdminResult)> done) const {
  post([peer = std::move(peer), done = std::move(done)](Blocker& b) {
    done(manager::unbanAll(b, peer));
  });
}

void Calls::trust(TrustPatterns trust, std::optional<std::vector<std::string>> servers,
                  std::function<void()> done) const {
  post(
      [trust = std::move(trust), servers = std::move(servers), done = std::move(done)](Blocker& b) {
        // Set before liftTrusted, which tests each blocked record against b.trust. This is a copy,
        // since captures are const in a lambda that is not mutable.
        b.trust = trust;
        // Without a value the present addresses stay; an empty list, by contrast, replaces them
        // with none.
        if (servers) b.rt.protectedAddresses = *servers;
        liftTrusted(b);
        // Runs even when liftTrusted could not save, and carries no result: that failure shows
        // only in the log.
        done();
      });
}

void Calls::policies(common::Policies policies, std::function<void()> done) const {
  post([policies = std::move(policies), done = std::move(done)](Blocker& b) {
    b.policies = policies;
    done();
  });
}

void Calls::watched(std::function<void(std::vector<std::pair<std::string, Watched>>)> done) const {
  post([done = std::move(done)](Blocker& b) {
    // Copied into a vector, so that the receiver can pass it to another thread without touching
    // b.watched.
    done(std::vector<std::pair<std::string, Watched>>(b.watched.begin(), b.watched.end()));
  });
}

}  // namespace manager
