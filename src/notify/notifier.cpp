/*
 * Queues events per target and sends them from one worker thread. post files an event in the lane
 * of each target that wants it, as part of a digest or, for AbuseIPDB, as a report of its own. The
 * worker's loop wakes when a lane is due; sendDue takes one message out, deliver sends it, and
 * finish counts it, keeps it for a retry or drops it. mu_ guards the lanes but is free during
 * deliver, so a slow target does not hold up post. stop ends the worker first and then flushes
 * what is pending on its caller's thread.
 */
#include "notify/notifier.h"

#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <deque>
#include <optional>

#include "common/utf8.h"

namespace notify {

namespace {

using Clock = std::chrono::steady_clock;

// Messages a minute when the target names no rate limit.
int64_t defaultRate(Kind kind) {
  switch (kind) {
    case Kind::webhook: return 20;
    case Kind::mail: return 4;
    case Kind::abuseipdb: return 30;
  }
  return 10;
}

std::string hostName() {
  // Zeroed and filled to one byte less than its size, so the name is terminated even if it is cut.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "localhost";
  return buf;
}

int64_t wallNow() { return static_cast<int64_t>(time(nullptr)); }

// An AbuseIPDB target takes only block and test, whatever its mask says. EventType values are used
// as bits of the mask.
bool wants(const Target& t, EventType type) {
  if (t.kind == Kind::abuseipdb && type != EventType::block && type != EventType::test)
    return false;
  return (t.eventMask & static_cast<uint32_t>(type)) != 0;
}

const char* kindName(Kind k) {
  switch (k) {
    case Kind::webhook: return "webhook";
    case Kind::mail: return "mail";
    case Kind::abuseipdb: return "abuseipdb";
  }
  return "?";
}

}  // namespace

// What one message is waiting for: its attempts so far and when it is due.
struct Notifier::Outgoing {
  Message message;
  // Failed sends so far; finish raises it after each failure.
  int64_t attempts = 0;
  Clock::time_point due{};
};

// One target's state, under mu_.
struct Notifier::Lane {
  Target target;
  TargetCounts counts;
  // Digests: per event type, the count and the first few.
  std::map<EventType, Message> digests;
  std::deque<Event> reports;                // abuse reports, one by one
  std::optional<Outgoing> retry;            // a failed message waiting for its next try
  bool busy = false;                        // a send of this lane is under way
  Clock::time_point nextSend{};             // the rate limit's next slot
  std::map<std::string, int64_t> reported;  // abuse: address -> when
  int64_t day = 0, today = 0;               // abuse: the UTC day and its reports
  // Cleared when the day changes, so the limit's warning is logged once a day.
  bool limitSaid = false;

  std::chrono::milliseconds spacing() const {
    // 20 a minute gives 3000 ms, 4 gives 15000. A RateLimit above 60000 divides down to 0, no gap
    // at all.
    const int64_t rate = target.RateLimit > 0 ? target.RateLimit : defaultRate(target.kind);
    return std::chrono::milliseconds(60000 / std::max<int64_t>(rate, 1));
  }
  bool hasWork() const { return retry || !digests.empty() || !reports.empty(); }
};

std::vector<Target> enabledTargets(const std::vector<Target>& all) {
  std::vector<Target> out;
  for (const Target& t : all)
    if (t.Enable) out.push_back(t);
  return out;
}

Notifier::Notifier(const logging::Logger& logger, Options options)
    : logger_(logger), options_(std::move(options)) {
  if (options_.node.empty()) options_.node = hostName();
}

common::Result<std::unique_ptr<Notifier>> Notifier::start(std::vector<Target> targets,
                                                          const logging::Logger& logger,
                                                          Options options) {
  std::unique_ptr<Notifier> n(new Notifier(logger, std::move(options)));
  // Before the thread starts, so on failure the notifier is destroyed with no worker to join.
  if (common::Status s = n->apply(std::move(targets)); !s.ok()) return common::fail(s.error());
  // The raw pointer stays good when the unique_ptr is moved, and the destructor joins the thread
  // through stop.
  n->thread_ = std::thread([p = n.get()] { p->run(); });
  return n;
}

Notifier::~Notifier() {
  stop();
  if (curl_) releaseCurl();
}

common::Status Notifier::needCurl(const std::vector<Target>& targets) {
  const bool need = std::any_of(targets.begin(), targets.end(),
                                [](const Target& t) { return t.kind != Kind::mail; });
  // curl_ keeps this to one acquire, paired with the one release in the destructor.
  if (need && !curl_) {
    if (common::Status s = acquireCurl(); !s.ok())
      return common::fail("Notifications - " + s.error());
    curl_ = true;
  }
  // Kept until the notifier ends: a test send may be under way on a
  // control thread when a reload drops the last target that needed it.
  return {};
}

common::Status Notifier::apply(std::vector<Target> targets) {
  targets = enabledTargets(targets);
  // Done before the lanes are touched, so a failure leaves the old targets at work.
  if (common::Status s = needCurl(targets); !s.ok()) return s;
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<Lane>> next;
  for (Target& t : targets) {
    // A lane matched by name and kind carries its counts, pending events, retry and rate slot
    // through a reload; only the settings are replaced. Other lanes go, with what they held,
    // though a send under way keeps its own shared_ptr until finish.
    auto old = std::find_if(lanes_.begin(), lanes_.end(), [&](const auto& l) {
      return l->target.Name == t.Name && l->target.kind == t.kind;
    });
    std::shared_ptr<Lane> lane = old != lanes_.end() ? *old : std::make_shared<Lane>();
    lane->counts.name = t.Name;
    lane->counts.kind = kindName(t.kind);
    // Moves t away, so its name and kind must be read before this.
    lane->target = std::move(t);
    next.push_back(std::move(lane));
  }
  lanes_ = std::move(next);
  wake_.notify_all();
  return {};
}

void Notifier::post(Event event) {
  if (event.time == 0) event.time = wallNow();
  std::lock_guard lock(mu_);
  for (const auto& lane : lanes_) {
    if (!wants(lane->target, event.type)) continue;
    if (lane->target.kind == Kind::abuseipdb) {
      // A full queue turns away the newest report; those already in it keep their turn.
      if (lane->reports.size() >= kMaxPendingReports) {
        ++lane->counts.dropped;
        continue;
      }
      lane->reports.push_back(event);
      continue;
    }
    // One open digest per event type. It grows until sendDue takes it, so events that come while
    // the lane waits for its slot travel together.
    auto [it, fresh] = lane->digests.try_emplace(event.type);
    Message& m = it->second;
    if (fresh) {
      m.type = event.type;
      m.time = event.time;
      // A Message starts at count 1; the digest starts at 0 because this event is counted below.
      m.count = 0;
    }
    ++m.count;
    if (m.events.size() < kDigestListed) m.events.push_back(event);
  }
  wake_.notify_all();
}

std::vector<TargetCounts> Notifier::counts() const {
  std::lock_guard lock(mu_);
  std::vector<TargetCounts> out;
  for (const auto& lane : lanes_) {
    TargetCounts c = lane->counts;
    // Pending counts events, not messages, and leaves out a message under way or waiting for a
    // retry.
    c.pending = static_cast<int64_t>(lane->reports.size());
    for (const auto& [type, m] : lane->digests) c.pending += static_cast<int64_t>(m.count);
    out.push_back(std::move(c));
  }
  return out;
}

// Blocks until the send is over, so callers must not hold mu_.
Answer Notifier::deliver(const Target& t, const Message& m) {
  std::chrono::seconds timeout(t.Timeout > 0 ? t.Timeout : 10);
  // flushUntil_ is set only for stop's last turn. The timeout then shrinks to the time left,
  // rounded up and at least 1 s: 2.3 s left with a Timeout of 10 gives 3 s.
  if (flushUntil_ != Clock::time_point{})
    timeout = std::clamp(std::chrono::ceil<std::chrono::seconds>(flushUntil_ - Clock::now()),
                         std::chrono::seconds(1), timeout);
  if (t.kind == Kind::mail)
    return sendmail(t.Sendmail, t.To, mailText(t, m, options_.node), timeout);
  HttpPost r;
  r.caFile = t.CaFile;
  r.timeoutSeconds = static_cast<long>(timeout.count());
  // stop sets this flag when its deadline has passed, to end a request under way.
  r.abort = &abort_;
  if (t.kind == Kind::abuseipdb) {
    r.headers = {"Key: " + t.secret, "Accept: application/json"};
    // A test looks up the loopback address instead of reporting one, so no address is accused by
    // it.
    if (m.type == EventType::test) {
      r.url = t.BaseUrl + "/api/v2/check?ipAddress=127.0.0.1";
      r.get = true;
    } else {
      r.url = t.BaseUrl + "/api/v2/report";
      r.body = abuseForm(t, m.events.front());
      r.headers.push_back("Content-Type: application/x-www-form-urlencoded");
    }
    // Qualified, since the member Notifier::post hides the free function.
    return notify::post(r);
  }
  const Body body = webhookBody(t, m, options_.node);
  r.url = t.Url;
  r.body = body.text;
  r.headers.push_back("Content-Type: " + body.contentType);
  if (t.Format == "ntfy") {
    r.headers.push_back("Title: " + headerSafe("ulvo: " + std::string(eventName(m.type))));
    r.headers.push_back("Tags: ulvo");
  }
  if (!t.secret.empty())
    r.headers.push_back((t.TokenHeader.empty() ? "Authorization: Bearer " : t.TokenHeader + ": ") +
                        t.secret);
  return notify::post(r);
}

common::Result<Answer> Notifier::test(const std::string& name) {
  // A copy, so that the send can run without the lock while apply changes the lanes.
  Target t;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(lanes_.begin(), lanes_.end(),
                           [&](const auto& l) { return l->target.Name == name; });
    if (it == lanes_.end()) return common::fail("no notify target \"" + name + "\" is enabled");
    t = (*it)->target;
  }
  Event e;
  e.type = EventType::test;
  e.time = wallNow();
  e.text = "ulvoctl notify-test";
  Message m{EventType::test, e.time, 1, {e}};
  // Sent at once, past the lane's queue, rate limit and retries.
  Answer a = deliver(t, m);
  std::lock_guard lock(mu_);
  // Looked up again by name, as a reload during the send may have removed the lane.
  for (const auto& lane : lanes_)
    if (lane->target.Name == name) {
      lane->counts.last = a.text;
      if (a.ok) ++lane->counts.sent;
    }
  return a;
}

void Notifier::stop(std::chrono::milliseconds deadline) {
  {
    std::lock_guard lock(mu_);
    // Makes a second call, such as the destructor's after an explicit stop, return at once.
    if (!thread_.joinable()) return;
    stopping_ = true;
    wake_.notify_all();
  }
  // A send under way (a fatal error's, perhaps) may finish within the
  // deadline; past it, it is ended.
  const auto until = Clock::now() + deadline;
  {
    std::unique_lock lock(mu_);
    // A thread's join has no timeout, so ended_ and exited_ provide one.
    if (!exited_.wait_until(lock, until, [this] { return ended_; })) abort_ = true;
  }
  thread_.join();
  // Left set, it would end the requests of the flush as well.
  abort_ = false;
  // One last turn for what is pending (a fatal error's event among it),
  // whatever the rate limits, within the deadline.
  flushUntil_ = std::max(until, Clock::now() + std::chrono::milliseconds(100));
  // The worker has ended, so only this thread calls sendDue now. The flush has about 100 ms even
  // when the wait above used up the deadline.
  while (Clock::now() < flushUntil_ && sendDue(Clock::now(), true)) {
  }
  flushUntil_ = {};
}

// Call with mu_ held. At most 60 s ahead; waking too early does no harm, as sendDue and pollSilent
// check the clock themselves.
Clock::time_point Notifier::nextWake() const {
  Clock::time_point next = Clock::now() + std::chrono::seconds(60);
  if (options_.silentRules) next = std::min(next, nextSilentPoll_);
  for (const auto& lane : lanes_) {
    if (lane->busy || !lane->hasWork()) continue;
    Clock::time_point due = lane->nextSend;
    if (lane->retry) due = std::max(due, lane->retry->due);
    next = std::min(next, due);
  }
  return next;
}

void Notifier::run() {
  loop();
  std::lock_guard lock(mu_);
  ended_ = true;
  exited_.notify_all();
}

void Notifier::loop() {
  for (;;) {
    {
      std::unique_lock lock(mu_);
      wake_.wait_until(lock, nextWake());
      if (stopping_) return;
    }
    pollSilent();
    // Reads the clock anew for each message and looks at stopping_ in between, so a stop need not
    // wait for the whole backlog.
    while (sendDue(Clock::now(), false)) {
      std::lock_guard lock(mu_);
      if (stopping_) return;
    }
  }
}

// One message of the first lane that has one due, sent; false when none was.
bool Notifier::sendDue(Clock::time_point now, bool flush) {
  // Keeps the lane alive across the unlocked send, so that finish can use it even if apply drops
  // it meanwhile.
  std::shared_ptr<Lane> lane;
  Outgoing out;
  Target target;
  {
    std::lock_guard lock(mu_);
    for (const auto& l : lanes_) {
      if (l->busy || !l->hasWork()) continue;
      if (flush && l->retry && l->retry->attempts > 0 && l->digests.empty() && l->reports.empty())
        continue;  // tried already; the stop gives it no more turns
      if (!flush && now < l->nextSend) continue;
      if (l->retry && (flush || now >= l->retry->due)) {
        out = std::move(*l->retry);
        l->retry.reset();
      } else if (!l->digests.empty()) {
        // Map order: the lowest event type goes first, not the oldest digest.
        auto first = l->digests.begin();
        out.message = std::move(first->second);
        l->digests.erase(first);
        if (out.message.count > 1) l->counts.batched += static_cast<int64_t>(out.message.count);
      } else if (!l->reports.empty()) {
        Event e = std::move(l->reports.front());
        l->reports.pop_front();
        // Whole days since the epoch by the event's own time: 86399 is day 0, 86400 is day 1.
        const int64_t day = e.time / 86400;
        if (day != l->day) l->day = day, l->today = 0, l->limitSaid = false;
        auto seen = l->reported.find(e.ip);
        // Returning true without moving nextSend lets the caller take the next report at once, so
        // a skipped repeat uses up no slot.
        if (seen != l->reported.end() && e.time - seen->second < kAbuseRepeatSeconds) {
          ++l->counts.skipped;
          return true;
        }
        const int64_t limit = l->target.DailyLimit > 0 ? l->target.DailyLimit : kAbuseDailyLimit;
        if (l->today >= limit) {
          ++l->counts.dropped;
          if (!l->limitSaid)
            logger_.Warn("Notify target " + logging::quote(l->target.Name) + ": daily limit of " +
                         std::to_string(limit) +
                         " reports reached, further reports dropped until tomorrow (UTC)");
          l->limitSaid = true;
          return true;
        }
        // Counted before the send, so a report that fails still uses its share of the day. Its
        // retries come from l->retry and are not counted or checked for repeats again.
        ++l->today;
        l->reported[e.ip] = e.time;
        // The entries erased are too old to hold back a repeat, so the sweep only saves memory.
        if (l->reported.size() > 4 * kMaxPendingReports)
          std::erase_if(l->reported,
                        [&](const auto& kv) { return e.time - kv.second >= kAbuseRepeatSeconds; });
        // Braced values are evaluated left to right, so type and time are read before e is moved.
        out.message = Message{e.type, e.time, 1, {std::move(e)}};
      } else {
        continue;
      }
      l->busy = true;
      // The gap runs from the start of a send, and a failed send uses its slot too.
      l->nextSend = now + l->spacing();
      lane = l;
      target = l->target;
      break;
    }
  }
  if (!lane) return false;
  const Answer a = deliver(target, out.message);
  finish(*lane, std::move(out), a);
  return true;
}

void Notifier::finish(Lane& lane, Outgoing out, const Answer& a) {
  std::lock_guard lock(mu_);
  lane.busy = false;
  lane.counts.last = a.text;
  if (a.ok) {
    // A digest counts as one message here, while dropped and batched count its events.
    ++lane.counts.sent;
    return;
  }
  ++out.attempts;
  // With Retries at 3, failures one to three wait for another try and the fourth drops the
  // message. During a stop nothing is put back.
  if (a.retry && out.attempts <= lane.target.Retries && !stopping_) {
    ++lane.counts.retried;
    // 1, 2, 4 times the backoff and so on, held at 128 times from the eighth failure.
    const auto wait = options_.backoff * (int64_t{1} << std::min<int64_t>(out.attempts - 1, 7));
    out.due = Clock::now() + wait;
    lane.retry = std::move(out);
    return;
  }
  lane.counts.dropped += static_cast<int64_t>(out.message.count);
  logger_.Warn("Notify target " + logging::quote(lane.target.Name) + ": dropped a " +
               eventName(out.message.type) + " message after " + std::to_string(out.attempts) +
               (out.attempts == 1 ? " attempt: " : " attempts: ") + common::printableText(a.text));
}

void Notifier::pollSilent() {
  if (!options_.silentRules || Clock::now() < nextSilentPoll_) return;
  nextSilentPoll_ = Clock::now() + options_.silentPoll;
  const std::map<std::string, std::string> now = options_.silentRules();
  for (const auto& [rule, source] : now) {
    // insert tells whether the rule is new, so one that stays silent is told once, not at each
    // poll.
    if (!silentSaid_.insert(rule).second) continue;
    Event e;
    e.type = EventType::silent;
    e.rule = rule;
    e.text = source;
    // post takes mu_, so pollSilent must be called without it.
    post(std::move(e));
  }
  // A rule no longer listed is forgotten, so its next silence is told anew.
  std::erase_if(silentSaid_, [&](const std::string& r) { return !now.count(r); });
}

}  // namespace notify
