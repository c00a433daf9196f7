/*
 * Keeps named block lists in force in the firewall from one background thread. apply records the
 * wanted lists under mu_ and wakes the thread, which first takes out removed lists and then
 * refreshes whichever list is due soonest. A refresh works on a copy of the list's state with the
 * lock released, then merges in what apply changed meanwhile and writes it back under the lock.
 * cv_ serves both the thread's sleep and the callers of settled. The thread uses the object's
 * members, so stop joins it before they go.
 */
#include "blocklist/lists.h"

#include <algorithm>
#include <ctime>

#include "common/curllib.h"
#include "common/text.h"

namespace blocklist {

namespace {

// Warn lines about one refresh's entries; a hostile list gets no more.
constexpr size_t kMaxEntryWarns = 10;

std::string named(const std::string& name) { return "Block list " + logging::quote(name); }

// CA counts as part of the source because fetch sends it with the request, so a new CA alone also
// means a fresh fetch.
bool sameSource(const conf::BlockList& a, const conf::BlockList& b) {
  return a.Source == b.Source && a.CA == b.CA;
}

// Says what was cut, refused or dropped, up to kMaxEntryWarns lines.
void warnEntries(const logging::Logger* logger, const std::string& name, const Parsed& parsed,
                 const CutResult& cut) {
  if (!logger) return;
  size_t said = 0, more = 0;
  const auto say = [&](const Entry& e, const std::string& what) {
    // With 13 entries to report, ten lines are written and the last three only raise more, which
    // gives one closing line.
    if (said++ >= kMaxEntryWarns) return void(++more);
    logger->Warn(named(name) + " line " + std::to_string(e.line) + ": " +
                 common::networkText(e.net) + " " + what);
  };
  for (const Entry& e : parsed.refused)
    say(e, "is wider than /" + std::to_string(e.net.v6 ? kMinPrefix6 : kMinPrefix4) + " - refused");
  for (const Cut& c : cut.cuts)
    say(c.entry, c.dropped ? "lies inside " + c.what + " - dropped"
                           : "holds " + c.what + " - cut out around it");
  if (more > 0) logger->Warn(named(name) + ": " + std::to_string(more) + " more such lines");
}

}  // namespace

Lists::Lists(Env env) : env_(std::move(env)) {}

Lists::~Lists() { stop(); }

int64_t Lists::now() const { return env_.now ? env_.now() : static_cast<int64_t>(time(nullptr)); }

void Lists::apply(const std::vector<conf::BlockList>& lists) {
  std::lock_guard<std::mutex> hold(mu_);
  std::map<std::string, Held> next;
  order_.clear();
  for (const conf::BlockList& l : lists) {
    order_.push_back(l.Name);
    auto it = lists_.find(l.Name);
    if (it == lists_.end()) {
      Held h;
      h.config = l;
      h.status.name = l.Name;
      next.emplace(l.Name, std::move(h));
      continue;
    }
    // networks, has4 and has6 move along even when the source is new, so the old networks stay in
    // force until text from the new source has loaded.
    Held h = std::move(it->second);
    lists_.erase(it);
    if (!sameSource(h.config, l)) {
      // Another source or mode: fetched afresh, not asked conditionally.
      h.copy.reset();
      h.status.nextRefresh = 0;
      h.status.refreshes = h.status.failures = 0;
    } else if (h.config.Watch != l.Watch) {
      // Blocking or watching: the networks in force, whatever the source says.
      h.rewatch = true;
      h.status.nextRefresh = 0;
    } else if (h.config.Refresh != l.Refresh && h.status.lastRefresh > 0) {
      // Counted from the last success: refreshed at 1000 with a new period of 3600, the list is
      // due at 4600, or at once if that has passed.
      h.status.nextRefresh = h.status.lastRefresh + conf::listRefresh(l);
    }
    h.config = l;
    next.emplace(l.Name, std::move(h));
  }
  // What is still in lists_ was not moved to next, so it left the configuration. It is only queued
  // here; the thread makes the firewall call without holding mu_.
  for (auto& [name, h] : lists_) removed_.push_back(name);
  lists_ = std::move(next);
  for (auto& [name, h] : lists_) {
    h.status.source = common::withoutUserInfo(h.config.Source);
    h.status.watch = h.config.Watch;
  }
  // A new thread first waits for mu_, which is held until apply returns. It outlives the last
  // list, because queued removals still need it.
  if (!thread_.joinable() && !lists_.empty()) thread_ = std::thread([this] { run(); });
  cv_.notify_all();
}

void Lists::stop() {
  {
    std::lock_guard<std::mutex> hold(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  // Comes after the join, because the thread sets curl_ without the lock.
  if (curl_) common::curl::release();
  curl_ = false;
}

void Lists::run() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stop_) {
    if (!removed_.empty()) {
      // Taken by value, since apply may change removed_ while the lock is released.
      const std::string name = removed_.back();
      removed_.pop_back();
      if (lists_.count(name)) continue;  // back in the configuration
      lock.unlock();
      if (env_.remove)
        if (common::Status r = env_.remove(name); !r.ok() && env_.logger)
          env_.logger->Warn(named(name) + " could not be removed - " + r.error());
      removeCopy(env_.copyDir, name);
      lock.lock();
      continue;
    }
    // env_.now runs under mu_ here, so a clock given by the caller must not call back into a
    // method that locks it.
    const int64_t t = now();
    auto due = lists_.end();
    for (auto it = lists_.begin(); it != lists_.end(); ++it)
      if (due == lists_.end() || it->second.status.nextRefresh < due->second.status.nextRefresh)
        due = it;
    if (due != lists_.end() && due->second.status.nextRefresh <= t) {
      const std::string name = due->first;
      Held work = due->second;
      lock.unlock();
      refresh(name, std::move(work));
      lock.lock();
      continue;
    }
    // Sleeps 25 seconds when 25 are left, but no more than 60 when the refresh is an hour off, so
    // a clock set forward is noticed within about a minute.
    const int64_t wait =
        due == lists_.end() ? 60 : std::min<int64_t>(60, due->second.status.nextRefresh - t);
    cv_.wait_for(lock, std::chrono::seconds(wait));
  }
}

bool Lists::loadText(Held& work, const Copy& copy, bool fromDisk) {
  const std::string& name = work.config.Name;
  Parsed parsed = parseList(copy.text);
  // Decided before the firewall is touched. Three unreadable lines against two entries and one
  // refused network fail already (3 >= 3), while an empty text has nothing skipped, passes, and
  // empties the sets made earlier.
  if (malformed(parsed)) {
    work.status.error = "not a list: " + std::to_string(parsed.skipped) + " of " +
                        std::to_string(parsed.skipped + parsed.entries.size()) +
                        " lines are no address or network";
    return false;
  }
  std::vector<Keep> keep = loopbackKeeps();
  if (env_.keeps) {
    std::vector<Keep> more = env_.keeps();
    keep.insert(keep.end(), more.begin(), more.end());
  }
  CutResult cut = cutOut(parsed.entries, keep);
  if (!fromDisk) warnEntries(env_.logger, name, parsed, cut);
  normalise(cut.networks);
  std::vector<common::Network> v4, v6;
  for (const common::Network& n : cut.networks) (n.v6 ? v6 : v4).push_back(n);
  for (bool family6 : {false, true}) {
    const std::vector<common::Network>& nets = family6 ? v6 : v4;
    bool& made = family6 ? work.has6 : work.has4;
    // A family without a set gets none for an empty result. Once its set exists, the empty result
    // must still be handed over, or the old networks would stay blocked.
    if (nets.empty() && !made) continue;
    // A failure returns before networks, copy and the counts are replaced, so they go on
    // describing the last full load. made is set per family, so a set created before the other
    // family failed is still remembered.
    if (common::Status r = env_.replace(name, family6, nets, work.config.Watch); !r.ok()) {
      work.status.error = "firewall: " + r.error();
      return false;
    }
    made = true;
  }
  work.networks = std::move(cut.networks);
  work.status.entries = work.networks.size();
  work.status.skipped = parsed.skipped;
  work.status.cut = cut.cuts.size() + parsed.refused.size();
  // Set only once the firewall took the networks, so a rejected text never becomes the base of a
  // conditional fetch.
  work.copy = copy;
  if (env_.logger)
    env_.logger->Debug(named(name) + (fromDisk ? " loaded from its last copy: " : " refreshed: ") +
                       std::to_string(work.status.entries) + " networks, " +
                       std::to_string(parsed.skipped) + " lines skipped");
  return true;
}

// The sets again with the networks in force, in the list's new mode.
void Lists::rewatch(const std::string& name, Held& work) {
  work.rewatch = false;
  std::vector<common::Network> v4, v6;
  for (const common::Network& n : work.networks) (n.v6 ? v6 : v4).push_back(n);
  // A family whose set exists but is empty now is handed over too, so that its mode changes as
  // well.
  for (bool family6 : {false, true})
    if (family6 ? work.has6 : work.has4)
      if (common::Status r = env_.replace(name, family6, family6 ? v6 : v4, work.config.Watch);
          !r.ok() && env_.logger)
        env_.logger->Warn(named(name) + " - firewall: " + r.error());
}

void Lists::refresh(const std::string& name, Held work) {
  // Done before the fetch, so a mode change takes hold even when the download fails.
  if (work.rewatch) rewatch(name, work);
  if (!work.started) {
    work.started = true;
    // A copy that loads also becomes work.copy, which makes the fetch below conditional; a
    // not-modified answer then keeps these networks.
    if (std::optional<Copy> disk = readCopy(env_.copyDir, name))
      if (!loadText(work, *disk, true)) work.status.error.clear();  // the fetch decides
  }
  common::Result<Fetched> got = common::fail("");
  // Acquired once and kept until stop. If that fails, curl_ stays false and the next refresh of a
  // URL source tries again; file sources go on without it.
  if (isUrl(work.config.Source) && !curl_) {
    common::Status loaded = common::curl::acquire();
    curl_ = loaded.ok();
    if (!curl_) got = common::fail(loaded.error());
  }
  if (curl_ || !isUrl(work.config.Source))
    got = fetch(work.config, work.copy ? &*work.copy : nullptr, env_.limits);
  const int64_t t = now();
  // A not-modified answer leaves ok true without a load: it counts as a refresh, but lastChange
  // stays.
  bool ok = got.ok();
  if (!ok) {
    work.status.error = got.error();
  } else if (!got->notModified) {
    ok = loadText(work, got->copy, false);
    if (ok) {
      work.status.lastChange = t;
      if (isUrl(work.config.Source))
        if (common::Status w = writeCopy(env_.copyDir, name, got->copy); !w.ok() && env_.logger)
          env_.logger->Warn(named(name) + " - " + w.error());
    }
  }
  if (ok) {
    work.status.error.clear();
    ++work.status.refreshes;
    work.status.lastRefresh = t;
  } else {
    ++work.status.failures;
    if (env_.logger)
      env_.logger->Warn(named(name) + " refresh failed - " + work.status.error +
                        " - the list in force stays");
  }
  const int64_t period = conf::listRefresh(work.config);
  // After a failure, a period of 3600 is cut to a retry in 600 seconds, while a period of 300
  // stays 300.
  work.status.nextRefresh = t + (ok ? period : std::min(period, kRetryAfter));

  std::lock_guard<std::mutex> hold(mu_);
  auto it = lists_.find(name);
  if (it == lists_.end()) return;  // removed meanwhile: its removal is queued
  // apply may have run during the fetch, and the entry is about to be replaced whole, so its
  // current configuration has to be carried into work first.
  const conf::BlockList config = it->second.config;
  const bool changed = !sameSource(config, work.config);
  work.rewatch = it->second.rewatch || config.Watch != work.config.Watch;
  if (work.rewatch) work.status.nextRefresh = 0;
  if (config.Refresh != work.config.Refresh && ok)
    work.status.nextRefresh = t + conf::listRefresh(config);
  work.config = config;
  work.status.source = common::withoutUserInfo(config.Source);
  work.status.watch = config.Watch;
  // The text just loaded came from the former source. Its networks stay for now, but its copy must
  // not make the first request to the new source conditional.
  if (changed) {
    work.copy.reset();
    work.status.nextRefresh = 0;
  }
  it->second = std::move(work);
  cv_.notify_all();
}

std::vector<Status> Lists::status() const {
  std::lock_guard<std::mutex> hold(mu_);
  std::vector<Status> v;
  for (const std::string& name : order_)
    if (auto it = lists_.find(name); it != lists_.end()) v.push_back(it->second.status);
  return v;
}

std::vector<Holding> Lists::holding(const std::string& address) const {
  std::vector<Holding> found;
  std::optional<common::Address> a = common::parseAddress(address);
  if (!a) return found;
  if (common::isMapped(*a)) a = common::parseAddress(common::addressText(*a));
  const common::Network one{a->v6, a->bytes, a->v6 ? 128 : 32};
  std::lock_guard<std::mutex> hold(mu_);
  for (const std::string& name : order_) {
    auto it = lists_.find(name);
    if (it == lists_.end()) continue;
    // normalise left no overlapping networks within a list, so the first match is the only one.
    for (const common::Network& n : it->second.networks)
      if (common::overlap(n, one)) {
        found.push_back({name, it->second.config.Watch, common::networkText(n)});
        break;
      }
  }
  return found;
}

bool Lists::settled(std::chrono::milliseconds deadline) const {
  std::unique_lock<std::mutex> lock(mu_);
  // True at once when there are no lists. Failures count too, so a true result does not mean that
  // a list is in force.
  return cv_.wait_for(lock, deadline, [this] {
    return std::all_of(lists_.begin(), lists_.end(), [](const auto& l) {
      return l.second.status.refreshes + l.second.status.failures > 0;
    });
  });
}

}  // namespace blocklist
