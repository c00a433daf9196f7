/*
 * Turns each control request into a reply, mostly by asking the blocker for a copy of its data and
 * rendering that copy afterwards on the server's thread. A request method returns a Deadline,
 * which says when to give up and what to tell the client then; an empty one goes with a request
 * that is answered without waiting. Slow work, a reload or a notify test, gets a thread that the
 * handler later joins. The closures left waiting own what they use, by copy or by a shared pointer
 * to the handler, since they can run after the request is gone.
 */
#include "control/handler.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "common/address.h"
#include "common/text.h"
#include "control/render.h"
#include "manager/admin.h"

namespace control {

namespace {

using Clock = std::chrono::steady_clock;

// The table's key for an address argument: its one text, or a recorded
// IPv6 network as it is written.
std::string tableKey(const std::string& text) {
  return common::canonicalAddress(text).value_or(text);
}

// The rule names the table keeps are quoted; people read them without.
std::string unquote(const std::string& s) {
  // The length test comes first because front() and back() are undefined on an empty string, and
  // because a lone quote is both first and last character and would otherwise be cut to nothing.
  // Only the outer pair goes; quotes inside stay as they are.
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
  return s;
}

// forgetAfter: the forget delay in force. A permanent block is never
// forgotten, nor any block before its end.
RecordInfo recordInfo(const manager::Entry& entry, int64_t forgetAfter) {
  const std::string& ip = entry.first;
  const manager::IPRecord& r = entry.second;
  const int64_t end = manager::blockEndOf(r);
  int64_t forgetAt = 0;
  // A very long forget delay can push the sum past the range of int64_t. The wrapped value would
  // be a time in the distant past, so it is replaced by the latest time there is.
  if (__builtin_add_overflow(r.lastts, forgetAfter, &forgetAt)) forgetAt = INT64_MAX;
  // For example, with lastts 1000 and a delay of 600 the record goes at 1600. If it is blocked
  // until 5000 that becomes 5000, while a block ending at 1200 leaves it at 1600.
  if (r.blocked) forgetAt = std::max(forgetAt, end);
  return RecordInfo{ip,
                    r.counter,
                    r.blocked,
                    end,
                    forgetAt,
                    unquote(manager::rule(r)),
                    manager::hostname(r),
                    manager::firstdt(r),
                    manager::lastdt(r)};
}

using Snapshot = manager::Figures;

// The reload threads: each is joined once it has answered, at the next
// reload or when the handler goes (waiting for one still running).
class ReloadThreads {
 public:
  ReloadThreads() = default;
  ReloadThreads(const ReloadThreads&) = delete;
  ReloadThreads& operator=(const ReloadThreads&) = delete;
  ~ReloadThreads() {
    // This waits for as long as the slowest job takes. A job must not own the object that holds
    // this one: if it dropped the last reference, this destructor would run on the job's own
    // thread and try to join itself.
    std::lock_guard<std::mutex> hold(mu_);
    for (Job& job : jobs_) job.thread.join();
  }

  // Starts fn at once, even while earlier jobs still run, so jobs can overlap and nothing here
  // puts them in order. An exception must not leave fn, as it would end the process.
  void run(std::function<void()> fn) {
    std::lock_guard<std::mutex> hold(mu_);
    for (auto it = jobs_.begin(); it != jobs_.end();) {
      // A job still running is passed over, so the caller, which is the server's thread, does not
      // wait for it here. It is looked at again on the next run or joined by the destructor.
      if (!it->done->load()) {
        ++it;
        continue;
      }
      // The flag is the last thing a job sets, so this join returns almost immediately. It has to
      // come before the erase: destroying a std::thread that is still joinable terminates the
      // process.
      it->thread.join();
      it = jobs_.erase(it);
    }
    // The thread and the list entry share the flag, so the thread can set it without a reference
    // to the entry or to this object.
    auto done = std::make_shared<std::atomic<bool>>(false);
    jobs_.push_back(Job{std::thread([fn = std::move(fn), done] {
                          fn();
                          done->store(true);
                        }),
                        done});
  }

 private:
  struct Job {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::list<Job> jobs_;
};

const char* outcomeText(common::Outcome o) {
  return o == common::Outcome::blocked          ? "blocked"
         : o == common::Outcome::alreadyBlocked ? "already blocked"
         : o == common::Outcome::trusted        ? "trusted"
         : o == common::Outcome::watched        ? "watched"
                                                : "dropped";
}

// Must be owned by a shared_ptr, as makeHandlers does: status, metrics and lists call
// shared_from_this, which throws when there is no such owner.
class DaemonHandler : public std::enable_shared_from_this<DaemonHandler> {
 public:
  explicit DaemonHandler(const DaemonContext& c) : ctx_(c) {}

  Deadline operator()(const Request& req, const Answer& answer) {
    switch (req.command) {
      case Command::status: return status(req, answer);
      case Command::list: return list(req, answer);
      case Command::show: return show(req, answer);
      case Command::unban: return unban(req, answer);
      case Command::forget: return forget(req, answer);
      case Command::ban: return ban(req, answer);
      case Command::metrics: return metrics(answer);
      case Command::reload: return reload(answer);
      case Command::lists: return lists(req, answer);
      case Command::notifyTest: return notifyTest(req.target, answer);
    }
    // The switch has no default, so a compiler can warn when a command is added without a case.
    // This line is reached only by a value that is none of the listed enumerators.
    answer.send(errorReply("unknown command"));
    return Deadline{};
  }

  // The same text for a caller that waits on its own thread. The task owns
  // what it touches, so one that runs after the wait gave up is harmless.
  common::Result<std::string> metricsNow() {
    // The promise sits behind a shared_ptr for two reasons: a std::function needs a callable that
    // can be copied, which a promise cannot, and a late answer still needs a promise to set after
    // this call has returned.
    auto copied = std::make_shared<std::promise<Snapshot>>();
    std::future<Snapshot> copy = copied->get_future();
    ctx_.blocker.figures([copied](Snapshot s) { copied->set_value(std::move(s)); });
    if (copy.wait_for(ctx_.answerTimeout) != std::future_status::ready) return common::fail(busy());
    // The text is built on the calling thread, so statusInfo can run here while the server's
    // thread runs it or handles a ban. That is why manualRules_ needs its mutex, and why the
    // functions in ctx_ must bear calls from several threads.
    return metricsText(copy.get());
  }

 private:
  // Asks the blocker (call gets the function its answer goes to); the
  // answer goes back to the server's thread, where finish turns it into the
  // reply. Without an answer within answerTimeout the client gets `late`;
  // the call may still be answered later: it owns everything it touches.
  template <class T, class Call, class Finish>
  Deadline onBlocker(const Answer& answer, Call call, Finish finish, std::string late) {
    // T is named by each caller, as it cannot be deduced from a lambda. The value is put in a
    // shared_ptr so that the closure given to make stays copyable even when finish moves the value
    // out; finish can therefore be run only once for each answer.
    call([answer, finish = std::move(finish)](T got) {
      auto value = std::make_shared<T>(std::move(got));
      answer.make([value, finish] { return finish(std::move(*value)); });
    });
    // The time starts once the call has been handed over. These closures hold no handler, so a
    // finish that uses the handler has to capture its own shared pointer, as status does with
    // self.
    return Deadline{Clock::now() + ctx_.answerTimeout, [late = std::move(late)] {
                      return Late{errorReply(late), {}};
                    }};
  }

  std::string busy() const {
    return "the blocker did not answer within " + seconds(ctx_.answerTimeout) + " s";
  }
  static std::string seconds(std::chrono::milliseconds d) {
    // duration_cast drops the fraction, so a timeout of 1500 ms is reported as 1 s and one below a
    // second as 0 s.
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
  }
  static std::string peerText(const Peer& p) {
    return "uid " + std::to_string(p.uid) + " pid " + std::to_string(p.pid);
  }

  // Gives status, metrics and lists the same call for onBlocker. The closure carries its own copy
  // of the blocker handle, not this.
  auto figures() const {
    return [blocker = ctx_.blocker](std::function<void(Snapshot)> done) {
      blocker.figures(std::move(done));
    };
  }

  static std::vector<FleetNodeStatus> fleetNodes(const fleet::Fleet::Counts& counts) {
    std::vector<FleetNodeStatus> out;
    for (const fleet::NodeFigures& f : counts.nodes) {
      FleetNodeStatus n{f.node, f.lastMessage, f.accepted, {}};
      // The index is cast straight to fleet::Drop, so the enumerators have to run from 0 to kDrops
      // - 1 without gaps. Reasons with a count of 0 are left out for a node, unlike in
      // metricsText.
      for (size_t i = 0; i < fleet::kDrops; ++i)
        if (f.dropped[i] > 0)
          n.dropped.emplace_back(fleet::dropLabel(static_cast<fleet::Drop>(i)), f.dropped[i]);
      out.push_back(std::move(n));
    }
    return out;
  }

  // Joins the blocker's snapshot with figures read now, such as the queue length and the fleet
  // counts. The two can be slightly apart in time, as the snapshot was taken earlier on the
  // blocker's side.
  StatusInfo statusInfo(const Snapshot& snap) {
    StatusInfo s;
    s.version = ULVO_VERSION;
    s.pid = getpid();
    s.startTime = ctx_.startTime;
    s.uptimeSeconds = time(nullptr) - ctx_.startTime;
    // Holding this pointer to the end keeps one configuration for the whole reply. The loops below
    // keep references into it, and a reload may put another in its place meanwhile.
    const std::shared_ptr<const conf::Config> config = ctx_.config();
    s.firewallMode = config->Settings.FirewallMode;
    s.recordsTotal = snap.recordsTotal;
    s.recordsBlocked = snap.recordsBlocked;
    s.queueLength = static_cast<int64_t>(ctx_.queue->size());
    s.queueHighWater = static_cast<int64_t>(ctx_.queue->highWater());
    s.queueCapacity = static_cast<int64_t>(ctx_.queue->capacity());
    s.lastReseterPass = snap.counters.lastReseterPass;
    if (ctx_.notifyCounts)
      for (const notify::TargetCounts& c : ctx_.notifyCounts())
        s.notify.push_back({c.name, c.kind, c.sent, c.batched, c.retried, c.dropped, c.skipped,
                            c.pending, c.last});
    if (ctx_.fleetCounts) s.fleetNodes = fleetNodes(ctx_.fleetCounts());

    // The configured rules in document order, then any other rule a report
    // or a lifted block has named since start.
    std::set<std::string> listed;
    // Appends one rule, with zero counts if the snapshot has none for it. Counters are keyed by
    // the quoted name, so the lookup and the listed set both use that form, while the reply gets
    // the plain one. Two configured rules of the same name would each show the full counts.
    auto add = [&](const std::string& name, const char* kind, bool enabled) {
      RuleStatus r{name, kind, enabled, 0, 0, 0};
      auto it = snap.counters.byRule.find(common::quoted(name));
      if (it != snap.counters.byRule.end()) {
        r = RuleStatus{
            name, kind, enabled, it->second.offences, it->second.blocks, it->second.unblocks};
        r.watched = it->second.watched;
      }
      s.rules.push_back(r);
      listed.insert(common::quoted(name));
    };
    for (const conf::HoneypotRule& r : config->Honeypot) add(r.Name, "honeypot", r.Enable);
    const std::vector<std::shared_ptr<const monitor::RuleHealth>> health =
        ctx_.ruleHealth ? ctx_.ruleHealth(*config)
                        : std::vector<std::shared_ptr<const monitor::RuleHealth>>{};
    // Health is matched by position, not by name: ruleHealth is given this same config so that
    // entry i belongs to rule i. A list that is too short or a null entry leaves the rule without
    // health figures.
    for (size_t i = 0; i < config->LogMonitor.size(); ++i) {
      const conf::LogfileRule& r = config->LogMonitor[i];
      add(r.Name, "logfile", r.Enable);
      const monitor::RuleHealth* h = i < health.size() ? health[i].get() : nullptr;
      if (!h) continue;
      // This is the entry add has just appended, so nothing may be pushed to s.rules between that
      // call and this line.
      RuleStatus& st = s.rules.back();
      st.health = true;
      // The monitors may be counting while this reads. Relaxed loads give whole values but no
      // order between them, so the figures of one rule need not belong to the same moment.
      st.linesRead = h->linesRead.load(std::memory_order_relaxed);
      st.linesMatched = h->linesMatched.load(std::memory_order_relaxed);
      st.addressesQueued = h->addressesQueued.load(std::memory_order_relaxed);
      st.lastMatch = h->lastMatch.load(std::memory_order_relaxed);
      st.readsPerInterval = h->readsPerInterval.load(std::memory_order_relaxed);
      st.silentSince = h->silentSince.load(std::memory_order_relaxed);
      st.source = h->source;
    }
    for (const auto& [quoted, counts] : snap.counters.byRule) {
      if (listed.count(quoted)) continue;
      // add does not take mu_, so it may be called under the lock. A function that locks mu_ must
      // not be called from here, since the mutex is not recursive.
      std::lock_guard<std::mutex> hold(mu_);
      add(unquote(quoted), manualRules_.count(quoted) ? "manual" : "other", true);
    }
    return s;
  }

  Deadline status(const Request& req, const Answer& answer) {
    const bool json = req.json;
    // The reply is built after this method has returned, and self keeps the handler alive until
    // then. The json flag is copied for the same reason: the closure must not refer to req.
    auto self = shared_from_this();
    return onBlocker<Snapshot>(
        answer, figures(),
        [self, json](Snapshot snap) { return okReply(renderStatus(self->statusInfo(snap), json)); },
        busy());
  }

  Deadline metrics(const Answer& answer) {
    auto self = shared_from_this();
    return onBlocker<Snapshot>(
        answer, figures(), [self](Snapshot snap) { return okReply(self->metricsText(snap)); },
        busy());
  }

  std::string metricsText(const Snapshot& snap) {
    Metrics m;
    m.status = statusInfo(snap);
    m.trustedSkips = snap.counters.trustedSkips;
    m.droppedReports = snap.counters.droppedReports;
    m.hostnameLookup = snap.counters.lookupSeconds;
    m.databaseSave = snap.counters.saveSeconds;
    m.firewallBlocked = snap.counters.firewallBlocked;
    m.firewallBlockedAfterRepair = snap.counters.firewallBlockedAfterRepair;
    m.firewallFailed = snap.counters.firewallFailed;
    m.firewallRepairs = snap.counters.firewallRepairs;
    // The braces set the totals to zero, which is what is reported when there is no fleet. With a
    // fleet, the nodes are summed for each reason: 3 on one node and 4 on another give 7.
    std::array<int64_t, fleet::kDrops> dropped{};
    m.blocksByStep = snap.counters.blocksByStep;
    m.watchedByStep = snap.counters.watchedByStep;
    if (ctx_.fleetCounts) {
      const fleet::Fleet::Counts fleet = ctx_.fleetCounts();
      m.fleetSent = fleet.sent;
      m.fleetReceived = fleet.received;
      for (const fleet::NodeFigures& n : fleet.nodes)
        for (size_t i = 0; i < fleet::kDrops; ++i) dropped[i] += n.dropped[i];
    }
    // Every reason is listed, also those at 0, so the set of fleet drop figures stays the same
    // from one reading to the next.
    for (size_t i = 0; i < fleet::kDrops; ++i)
      m.fleetDropped.emplace_back(fleet::dropLabel(static_cast<fleet::Drop>(i)), dropped[i]);
    m.lists = listInfo(snap);
    return renderMetrics(m);
  }

  // Joins the two sources by list name. A list the snapshot has no packet count for keeps the
  // value it came with from ctx_.lists.
  std::vector<ListInfo> listInfo(const Snapshot& snap) const {
    std::vector<ListInfo> lists = ctx_.lists ? ctx_.lists() : std::vector<ListInfo>{};
    for (ListInfo& l : lists)
      if (auto it = snap.listPackets.find(l.name); it != snap.listPackets.end())
        l.packets = it->second;
    return lists;
  }

  // The packets come with the blocker's figures, from the firewall it owns.
  Deadline lists(const Request& req, const Answer& answer) {
    const bool json = req.json;
    auto self = shared_from_this();
    return onBlocker<Snapshot>(
        answer, figures(),
        [self, json](Snapshot snap) { return okReply(renderLists(self->listInfo(snap), json)); },
        busy());
  }

  // The records are copied on the blocker thread, sorted and rendered on
  // the server's.
  int64_t forgetAfter() const {
    // The default applies both when no config function is set and when it returns null. Callers
    // read the delay before asking the blocker, so a reply uses the one in force when the request
    // came in.
    if (!ctx_.config) return common::kDefaultForget;
    std::shared_ptr<const conf::Config> cfg = ctx_.config();
    return cfg ? conf::policiesOf(*cfg).forgetAfter : common::kDefaultForget;
  }

  Deadline watched(const Request& req, const Answer& answer) {
    const bool json = req.json;
    using List = std::vector<std::pair<std::string, manager::Watched>>;
    return onBlocker<List>(
        answer, [blocker = ctx_.blocker](auto done) { blocker.watched(std::move(done)); },
        [json](List list) {
          std::vector<WatchedInfo> infos;
          infos.reserve(list.size());
          for (const auto& [ip, w] : list)
            infos.push_back({ip, w.count, w.end, unquote(w.rule), w.host, w.lastts});
          return okReply(renderWatched(std::move(infos), json));
        },
        busy());
  }

  Deadline list(const Request& req, const Answer& answer) {
    // A request for watched addresses is a separate listing from another table, so blockedOnly has
    // no effect on it.
    if (req.watched) return watched(req, answer);
    const bool blockedOnly = req.blockedOnly, json = req.json;
    const int64_t forget = forgetAfter();
    return onBlocker<std::vector<manager::Entry>>(
        answer,
        [blocker = ctx_.blocker, blockedOnly](auto done) {
          blocker.records(blockedOnly, std::move(done));
        },
        [json, forget](std::vector<manager::Entry> entries) {
          std::vector<RecordInfo> records;
          records.reserve(entries.size());
          for (const manager::Entry& e : entries) records.push_back(recordInfo(e, forget));
          sortByAddress(records);
          return okReply(renderRecords(records, json));
        },
        busy());
  }

  Deadline show(const Request& req, const Answer& answer) {
    const std::string ip = tableKey(req.address);
    const bool json = req.json;
    // The lists are asked first, on the calling thread, and the result travels with the closure.
    // An address can be on a list without having a record, so a missing record alone does not mean
    // it was not found.
    std::vector<ListHolding> holding = ctx_.listed ? ctx_.listed(ip) : std::vector<ListHolding>{};
    const int64_t forget = forgetAfter();
    return onBlocker<std::optional<manager::Entry>>(
        answer, [blocker = ctx_.blocker, ip](auto done) { blocker.record(ip, std::move(done)); },
        [ip, json, holding, forget](std::optional<manager::Entry> entry) {
          if (!entry && holding.empty()) return errorReply(ip + ": not found");
          // With no list holding the address, the line above has already dealt with a missing
          // entry, so entry is set here. Changing the order of these two tests would dereference
          // an empty optional.
          if (holding.empty()) return okReply(renderRecord(recordInfo(*entry, forget), json));
          const RecordInfo record = entry ? recordInfo(*entry, forget) : RecordInfo{};
          return okReply(renderShown(ip, entry ? &record : nullptr, holding, json));
        },
        busy());
  }

  // unban and forget: the table change on the blocker thread, in its order.
  // then: told once the change is done, or at the time-out.
  using Change = void (manager::Calls::*)(std::string, std::string,
                                          std::function<void(manager::AdminResult)>) const;
  Deadline change(const Request& req, const Answer& answer, Change fn, const char* doneText,
                  std::function<void()> then = nullptr) {
    const std::string ip = tableKey(req.address);
    const std::string peer = peerText(req.peer);
    const bool json = req.json;
    // The answer and the timeout can come at the same moment on different threads. Both copies of
    // tell share this flag, and exchange lets only the first one call then, so a fleet is told
    // once.
    auto told = std::make_shared<std::atomic<bool>>(false);
    auto tell = [then, told] {
      if (then && !told->exchange(true)) then();
    };
    Deadline deadline = onBlocker<manager::AdminResult>(
        answer,
        [blocker = ctx_.blocker, ip, peer, fn, tell](auto done) {
          (blocker.*fn)(ip, peer, [done = std::move(done), tell](manager::AdminResult r) {
            // Called whatever the outcome, so also when the address was not found here or the
            // change failed. It comes before done, so then has run before the client's answer is
            // passed on.
            tell();
            done(std::move(r));
          });
        },
        [ip, json, doneText](manager::AdminResult r) {
          switch (r.outcome) {
            case manager::AdminOutcome::notFound: return errorReply(ip + ": not found");
            case manager::AdminOutcome::failed:
              return errorReply(ip + ": nothing changed: " + r.error);
            case manager::AdminOutcome::notBlocked:
              return okReply(renderOutcome(ip, "not blocked", json));
            case manager::AdminOutcome::done: break;
          }
          // The outcome done with an error text means that the database was changed but a later
          // step failed. The client gets an error, worded so that it is clear which part took
          // effect.
          if (!r.error.empty())
            return errorReply(ip + ": " + doneText + " in the database, but " + r.error);
          return okReply(renderOutcome(ip, doneText, json));
        },
        busy() + "; the request may still be carried out");
    // The old function is moved into the capture before the new one is assigned over it. On a
    // timeout then is told as well, although the change on this host is still open; if it
    // completes later, tell does nothing more.
    deadline.then = [late = std::move(deadline.then), tell] {
      tell();
      return late();
    };
    return deadline;
  }

  // With --fleet the unban goes to every host of the fleet too, whether or
  // not this one had the address blocked.
  Deadline unban(const Request& req, const Answer& answer) {
    if (req.all) return unbanAll(req, answer);
    // The setting is read for each request, so a reload that turns the fleet on or off takes
    // effect at the next unban. The address is left untouched here when the request is refused.
    if (req.fleet && (!ctx_.fleetUnban || !ctx_.config()->Settings.Fleet.enable)) {
      answer.send(errorReply("unban --fleet: this daemon shares no blocks with a fleet"));
      return Deadline{};
    }
    // Without --fleet this stays empty, and tell in change then has nothing to call.
    std::function<void()> then;
    if (req.fleet)
      then = [fleetUnban = ctx_.fleetUnban, ip = tableKey(req.address)] { fleetUnban(ip); };
    return change(req, answer, &manager::Calls::unban, "unblocked", std::move(then));
  }

  Deadline unbanAll(const Request& req, const Answer& answer) {
    const bool json = req.json;
    return onBlocker<manager::AdminResult>(
        answer,
        [blocker = ctx_.blocker, peer = peerText(req.peer)](auto done) {
          blocker.unbanAll(peer, std::move(done));
        },
        [json](manager::AdminResult r) {
          if (r.outcome == manager::AdminOutcome::failed)
            return errorReply("nothing changed: " + r.error);
          if (!r.error.empty())
            return errorReply(std::to_string(r.count) + " unblocked in the database, but " +
                              r.error);
          return okReply(renderUnblockedCount(r.count, json));
        },
        busy() + "; the request may still be carried out");
  }

  Deadline forget(const Request& req, const Answer& answer) {
    return change(req, answer, &manager::Calls::forget, "forgotten");
  }

  // As a detector reports: on the queue, behind the reports before it.
  // A full queue is waited for, bounded; the place it takes is one a
  // detector would otherwise have had, as with any report.
  Deadline ban(const Request& req, const Answer& answer) {
    // The blocker takes such a rule for one of the fleet's and would never
    // publish the block, and a fleet unban could lift it.
    if (req.rule.rfind("fleet:", 0) == 0) {
      // The search from position 0 can match only at the very start: fleet:a is refused, while
      // myfleet:a is accepted.
      answer.send(errorReply("ban: rule names beginning with fleet: are kept for the fleet"));
      return Deadline{};
    }
    const std::string quoted = common::quoted(req.rule);
    {
      // The counters keep as many; later names are counted together.
      std::lock_guard<std::mutex> hold(mu_);
      // Once the set is full, a new name is still banned under but not remembered, and status
      // shows it as "other" instead of "manual". A name recorded for a ban that later fails does
      // not show up, because status goes by the counters.
      if (manualRules_.size() < manager::kMaxOtherNames) manualRules_.insert(quoted);
    }
    const std::string address = req.address;
    const bool json = req.json, wait = req.wait;
    common::Report report{address, req.rule, common::Origin::control};
    report.duration = req.duration;
    if (wait)
      report.handled = [answer, address, json](common::Outcome o) {
        answer.send(okReply(renderOutcome(address, outcomeText(o), json)));
      };

    // When it is queued: at once, or on the blocker thread as it takes a
    // report. Then the decision is waited for (--wait) or it is answered.
    struct Queued {
      // Guards at, which may be written on the blocker thread and read by the server's when the
      // deadline passes.
      std::mutex mu;
      Clock::time_point at{};
    };
    auto queued = std::make_shared<Queued>();
    auto onQueued = [queued, answer, address, json, wait] {
      {
        std::lock_guard<std::mutex> hold(queued->mu);
        // The time allowed for a decision counts from here, not from the request, so a long wait
        // for a free place does not use it up.
        queued->at = Clock::now();
      }
      if (!wait) answer.send(okReply(renderOutcome(address, "queued", json)));
    };
    // A ticket of 0 is taken below to mean that the report is queued already. onQueued may run
    // before this call returns, so it cannot use the ticket.
    const uint64_t ticket = ctx_.queue->putWhenFree(std::move(report), onQueued);

    // A plain pointer is captured, so the closure does not keep the queue alive: the queue must
    // outlast any deadline still pending.
    common::ReportQueue* queue = ctx_.queue;
    const std::chrono::milliseconds banWait = ctx_.banWait;
    const std::string full =
        "the queue is full (" + std::to_string(queue->capacity()) + " reports waiting); try again";
    const std::string undecided =
        address + ": queued, but not decided within " + seconds(banWait) + " s";
    auto then = [queue, ticket, full, undecided, queued, wait, banWait]() -> Late {
      // If the withdrawal succeeds, the report never got a place and is gone, so trying again
      // cannot ban twice. If it fails, the report was queued in the meantime and the client must
      // not be told that the queue is full.
      if (ticket && queue->withdraw(ticket)) return Late{errorReply(full), {}};
      if (!wait) return Late{};  // its answer is on its way
      Clock::time_point decideBy;
      {
        std::lock_guard<std::mutex> hold(queued->mu);
        decideBy = queued->at + banWait;
      }
      // No reply yet, only a new time. With an answerTimeout of 5 s and a banWait of 10 s, a
      // report queued after 3 s is checked at 5 s, put off to 13 s, and then reported as
      // undecided.
      if (Clock::now() < decideBy) return Late{std::nullopt, decideBy};
      return Late{errorReply(undecided), {}};
    };
    // Three cases: still waiting for a place, so the first limit is answerTimeout; queued and
    // answered at once, so there is nothing to wait for; queued with --wait, so only the decision
    // is timed.
    if (ticket) return Deadline{Clock::now() + ctx_.answerTimeout, then};
    if (!wait) return Deadline{};
    return Deadline{Clock::now() + banWait, then};
  }

  // The reload runs on a thread of its own, not the server's: it waits for
  // the detectors it stops. The thread owns what it uses (never the
  // handler, which joins it).
  Deadline reload(const Answer& answer) {
    if (!ctx_.reload) {
      answer.send(errorReply("reload: this daemon cannot reload"));
      return Deadline{};
    }
    reloads_.run([reload = ctx_.reload, answer] {
      DaemonContext::Reloaded r = reload();
      answer.send(r.ok ? okReply(std::move(r.text)) : errorReply(std::move(r.text)));
    });
    // Passing this time does not stop the thread. It runs on, and is joined by a later run or when
    // the handler goes.
    return Deadline{Clock::now() + ctx_.reloadTimeout,
                    [late = "the reload did not finish within " + seconds(ctx_.reloadTimeout) +
                            " s; it may still be carried out"] {
                      return Late{errorReply(late), {}};
                    }};
  }

  // Like reload, on a thread of its own: the target may take its timeout.
  Deadline notifyTest(const std::string& target, const Answer& answer) {
    if (!ctx_.notifyTest) {
      answer.send(errorReply("notify-test: this daemon has no notify targets"));
      return Deadline{};
    }
    reloads_.run([test = ctx_.notifyTest, target, answer] {
      common::Result<notify::Answer> r = test(target);
      // Two kinds of failure are told apart: the test itself could not give a result, or the
      // target gave an answer that was not a success, in which case its name and text are passed
      // on.
      if (!r.ok())
        answer.send(errorReply("notify-test: " + r.error()));
      else if (!r->ok)
        answer.send(errorReply("notify-test: " + target + ": " + r->text));
      else
        answer.send(okReply(target + ": " + r->text + "\n"));
    });
    return Deadline{
        Clock::now() + ctx_.notifyTestTimeout,
        [late = "notify-test: no answer within " + seconds(ctx_.notifyTestTimeout) + " s"] {
          return Late{errorReply(late), {}};
        }};
  }

  // A constant copy, never changed after construction, which is why its members are read without
  // mu_.
  const DaemonContext ctx_;
  // Guards manualRules_ only; ReloadThreads has a mutex of its own.
  std::mutex mu_;
  std::set<std::string> manualRules_;  // quoted names that ban has used
  ReloadThreads reloads_;              // last: joined before the rest goes
};

}  // namespace

// Only the control function is kept. It holds the shared pointer itself, so the handler lives on
// after the metrics function is dropped.
Handler makeHandler(const DaemonContext& context) { return makeHandlers(context).control; }

// Both functions share one handler, so the metrics text knows the rule names that ban has
// recorded. The handler goes when the last copy of either function, and any answer still holding
// it, is gone.
Handlers makeHandlers(const DaemonContext& context) {
  auto handler = std::make_shared<DaemonHandler>(context);
  return Handlers{
      [handler](const Request& req, const Answer& answer) { return (*handler)(req, answer); },
      [handler] { return handler->metricsNow(); }};
}

}  // namespace control
