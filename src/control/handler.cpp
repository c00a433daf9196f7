#include "control/handler.h"

#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "common/address.h"
#include "control/render.h"
#include "manager/admin.h"

namespace control {

ControlSettings controlSettings(const myconfig::Settings& settings) {
  return ControlSettings{settings.ControlSocket.value_or(kDefaultSocket), settings.ControlGroup};
}

std::string controlMessage(const ControlSettings& settings) {
  if (settings.socket.empty()) return "Control socket off";
  std::string m = "Control socket " + myloger::quote(settings.socket);
  if (!settings.group.empty()) m += " group " + myloger::quote(settings.group);
  return m;
}

bool validControlAddress(std::string_view text) {
  return common::canonicalAddress(text) || common::isFirewallSource(text);
}

namespace {

using Clock = std::chrono::steady_clock;

// The table's key for an address argument: its one text, or a recorded
// IPv6 network as it is written.
std::string tableKey(const std::string& text) {
  return common::canonicalAddress(text).value_or(text);
}

// The rule names the table keeps are quoted; people read them without.
std::string unquote(const std::string& s) {
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
  return s;
}

RecordInfo recordInfo(const std::string& ip, const manager::IPRecord& r) {
  return RecordInfo{ip,
                    r.counter,
                    r.blocked,
                    manager::blockEnd(r.lastts, r.counter),
                    manager::forgetTime(r.lastts),
                    unquote(manager::rule(r)),
                    manager::hostname(r),
                    manager::firstdt(r),
                    manager::lastdt(r)};
}

// The blocker's figures, copied on its thread.
struct Snapshot {
  manager::Counters counters;
  int64_t recordsTotal = 0;
  int64_t recordsBlocked = 0;
};

template <class T>
struct Mailbox {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<T> value;
  void deliver(T v) {
    std::lock_guard<std::mutex> hold(mu);
    value = std::move(v);
    cv.notify_all();
  }
  std::optional<T> await(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> hold(mu);
    if (!cv.wait_for(hold, timeout, [&] { return value.has_value(); })) return std::nullopt;
    return std::move(value);
  }
};

class DaemonHandler {
 public:
  explicit DaemonHandler(const DaemonContext& c) : ctx_(c) {}

  Reply operator()(const Request& req) {
    switch (req.command) {
      case Command::status: return status(req);
      case Command::list: return list(req);
      case Command::show: return show(req);
      case Command::unban: return unban(req);
      case Command::forget: return forget(req);
      case Command::ban: return ban(req);
      case Command::metrics: return metrics();
    }
    return errorReply("unknown command");
  }

 private:
  // Runs fn(blocker) on the blocker thread; nullopt when no answer came in
  // time. The task may still run later: it owns everything it touches.
  template <class T, class Fn>
  std::optional<T> onBlocker(Fn fn) {
    auto box = std::make_shared<Mailbox<T>>();
    manager::Blocker* b = ctx_.blocker;
    ctx_.queue->post([box, b, fn = std::move(fn)] { box->deliver(fn(*b)); });
    return box->await(ctx_.answerTimeout);
  }

  std::string busy() const {
    return "the blocker did not answer within " + seconds(ctx_.answerTimeout) + " s";
  }
  static std::string seconds(std::chrono::milliseconds d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
  }
  static std::string peerText(const Peer& p) {
    return "uid " + std::to_string(p.uid) + " pid " + std::to_string(p.pid);
  }

  std::optional<Snapshot> snapshot() {
    return onBlocker<Snapshot>([](manager::Blocker& b) {
      Snapshot s{b.counters, static_cast<int64_t>(b.table.size()), 0};
      for (const auto& [ip, rec] : b.table) s.recordsBlocked += rec.blocked;
      return s;
    });
  }

  StatusInfo statusInfo(const Snapshot& snap) {
    StatusInfo s;
    s.version = ULVO_VERSION;
    s.pid = getpid();
    s.startTime = ctx_.startTime;
    s.uptimeSeconds = time(nullptr) - ctx_.startTime;
    s.firewallMode = "iptables";
    s.recordsTotal = snap.recordsTotal;
    s.recordsBlocked = snap.recordsBlocked;
    s.queueLength = static_cast<int64_t>(ctx_.queue->size());
    s.queueHighWater = static_cast<int64_t>(ctx_.queue->highWater());
    s.queueCapacity = static_cast<int64_t>(ctx_.queue->capacity());
    s.lastReseterPass = snap.counters.lastReseterPass;

    // The configured rules in document order, then any other rule a report
    // or a lifted block has named since start.
    std::set<std::string> listed;
    auto add = [&](const std::string& name, const char* kind, bool enabled) {
      RuleStatus r{name, kind, enabled, 0, 0, 0};
      auto it = snap.counters.byRule.find(myloger::quote(name));
      if (it != snap.counters.byRule.end())
        r = RuleStatus{
            name, kind, enabled, it->second.offences, it->second.blocks, it->second.unblocks};
      s.rules.push_back(r);
      listed.insert(myloger::quote(name));
    };
    for (const myconfig::HoneypotRule& r : ctx_.config->Honeypot) add(r.Name, "honeypot", r.Enable);
    for (const myconfig::LogfileRule& r : ctx_.config->LogMonitor) add(r.Name, "logfile", r.Enable);
    for (const auto& [quoted, counts] : snap.counters.byRule) {
      if (listed.count(quoted)) continue;
      std::lock_guard<std::mutex> hold(mu_);
      add(unquote(quoted), manualRules_.count(quoted) ? "manual" : "other", true);
    }
    return s;
  }

  Reply status(const Request& req) {
    std::optional<Snapshot> snap = snapshot();
    if (!snap) return errorReply(busy());
    return okReply(renderStatus(statusInfo(*snap), req.json));
  }

  Reply metrics() {
    std::optional<Snapshot> snap = snapshot();
    if (!snap) return errorReply(busy());
    Metrics m;
    m.status = statusInfo(*snap);
    m.trustedSkips = snap->counters.trustedSkips;
    m.droppedReports = snap->counters.droppedReports;
    m.hostnameLookup = snap->counters.lookupSeconds;
    m.databaseSave = snap->counters.saveSeconds;
    return okReply(renderMetrics(m));
  }

  Reply list(const Request& req) {
    const bool blockedOnly = req.blockedOnly;
    std::optional<std::vector<RecordInfo>> records =
        onBlocker<std::vector<RecordInfo>>([blockedOnly](manager::Blocker& b) {
          std::vector<RecordInfo> v;
          v.reserve(b.table.size());
          for (const auto& [ip, rec] : b.table)
            if (!blockedOnly || rec.blocked) v.push_back(recordInfo(ip, rec));
          return v;
        });
    if (!records) return errorReply(busy());
    sortByAddress(*records);
    return okReply(renderRecords(*records, req.json));
  }

  Reply show(const Request& req) {
    const std::string ip = tableKey(req.address);
    std::optional<std::optional<RecordInfo>> record = onBlocker<std::optional<RecordInfo>>(
        [ip](manager::Blocker& b) -> std::optional<RecordInfo> {
          auto it = b.table.find(ip);
          if (it == b.table.end()) return std::nullopt;
          return recordInfo(it->first, it->second);
        });
    if (!record) return errorReply(busy());
    if (!*record) return errorReply(ip + ": not found");
    return okReply(renderRecord(**record, req.json));
  }

  // unban and forget: the table change on the blocker thread, in its order.
  Reply change(const Request& req,
               manager::AdminResult (*fn)(manager::Blocker&, const std::string&,
                                          const std::string&),
               const char* doneText) {
    const std::string ip = tableKey(req.address);
    const std::string peer = peerText(req.peer);
    std::optional<manager::AdminResult> r = onBlocker<manager::AdminResult>(
        [ip, peer, fn](manager::Blocker& b) { return fn(b, ip, peer); });
    if (!r) return errorReply(busy() + "; the request may still be carried out");
    switch (r->outcome) {
      case manager::AdminOutcome::notFound: return errorReply(ip + ": not found");
      case manager::AdminOutcome::failed: return errorReply(ip + ": nothing changed: " + r->error);
      case manager::AdminOutcome::notBlocked:
        return okReply(renderOutcome(ip, "not blocked", req.json));
      case manager::AdminOutcome::done: break;
    }
    if (!r->error.empty())
      return errorReply(ip + ": " + doneText + " in the database, but " + r->error);
    return okReply(renderOutcome(ip, doneText, req.json));
  }

  // With --fleet the unban goes to every host of the fleet too, whether or
  // not this one had the address blocked.
  Reply unban(const Request& req) {
    if (req.fleet && !ctx_.fleetUnban)
      return errorReply("unban --fleet: this daemon shares no blocks with a fleet");
    Reply reply = change(req, manager::unban, "unblocked");
    if (req.fleet) ctx_.fleetUnban(tableKey(req.address));
    return reply;
  }

  Reply forget(const Request& req) { return change(req, manager::forget, "forgotten"); }

  // As a detector reports: on the queue, behind the reports before it.
  Reply ban(const Request& req) {
    const std::string quoted = myloger::quote(req.rule);
    {
      std::lock_guard<std::mutex> hold(mu_);
      manualRules_.insert(quoted);
    }
    auto box = std::make_shared<Mailbox<common::Outcome>>();
    common::Report report{req.address, req.rule, common::Origin::control};
    if (req.wait) report.handled = [box](common::Outcome o) { box->deliver(o); };

    // A full queue is waited for, bounded; the place it takes is one a
    // detector would otherwise have had, as with any report.
    const Clock::time_point deadline = Clock::now() + ctx_.answerTimeout;
    while (!ctx_.queue->tryPut(report, 0)) {
      if (Clock::now() >= deadline)
        return errorReply("the queue is full (" + std::to_string(ctx_.queue->capacity()) +
                          " reports waiting); try again");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!req.wait) return okReply(renderOutcome(req.address, "queued", req.json));
    std::optional<common::Outcome> o = box->await(ctx_.banWait);
    if (!o)
      return errorReply(req.address + ": queued, but not decided within " + seconds(ctx_.banWait) +
                        " s");
    const char* text = *o == common::Outcome::blocked          ? "blocked"
                       : *o == common::Outcome::alreadyBlocked ? "already blocked"
                       : *o == common::Outcome::trusted        ? "trusted"
                                                               : "dropped";
    return okReply(renderOutcome(req.address, text, req.json));
  }

  const DaemonContext ctx_;
  std::mutex mu_;
  std::set<std::string> manualRules_;  // quoted names that ban has used
};

}  // namespace

Handler makeHandler(const DaemonContext& context) {
  auto handler = std::make_shared<DaemonHandler>(context);
  return [handler](const Request& req) { return (*handler)(req); };
}

}  // namespace control
