#include "fleet/fleet.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/io.h"
#include "fleet/jetstream.h"
#include "fleet/natslib.h"
#include "fleet/signing.h"
#include "fleet/sodiumlib.h"

namespace fleet {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kBatch = 64;
constexpr size_t kWindow = 256;        // offences published before waiting for their acks
constexpr int64_t kFetchWaitMs = 500;  // also how long stop() may wait for the receiver
constexpr int64_t kPublishWaitMs = 2000;
constexpr int64_t kApiWaitMs = 3000;
constexpr auto kPollConnection = milliseconds(100);
constexpr auto kRecheckEvery = std::chrono::seconds(30);
constexpr auto kDeliverWait = milliseconds(250);           // well inside kFetchWaitMs
constexpr auto kProgressEvery = std::chrono::seconds(10);  // well inside the consumer's ack wait

// With a callback the library's first connect goes on in the background.
void connectedLater(natsConnection*, void*) {}

// The tail of a drop's Warn: the drops of its cause since the last one.
std::string unlogged(const Guard::Warning& w) {
  if (w.unlogged == 0) return "";
  return " (and " + std::to_string(w.unlogged) + " more since the last such Warn)";
}

// Growing pauses of a thread of ours after a failure.
struct Backoff {
  milliseconds first, cap, next;
  Backoff(milliseconds f, milliseconds c) : first(f), cap(c), next(f) {}
  milliseconds take() {
    const milliseconds now = next;
    next = std::min(next * 2, cap);
    return now;
  }
  void reset() { next = first; }
};

}  // namespace

struct Fleet::State {
  struct Pending {
    Offence offence;
    uint64_t id;  // with idPrefix the message id that lets the server drop a resent copy
  };

  FleetSettings settings;
  const logging::Logger* logger = nullptr;
  Deliver deliver;
  std::string where;               // the URLs for log lines
  std::string idPrefix;            // node and start time
  int64_t epoch = 0;               // the start time, in nanoseconds: the stamps' first half
  std::string sendSubject;         // SUBJECT, or a signing node's SUBJECT.NODE
  std::unique_ptr<SecretKey> key;  // signing only
  bool sodium = false;             // libsodium acquired
  std::shared_ptr<Guard> guard;

  natsOptions* opts = nullptr;
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  natsSubscription* sub = nullptr;  // the receiver thread's
  AckBook acks;

  std::mutex mu;
  std::condition_variable wake;
  std::deque<Pending> buffer;
  uint64_t nextId = 0;
  uint64_t dropped = 0;
  std::shared_ptr<Tally> tally;  // counts()
  bool stopping = false;
  bool ready = false;    // stream and consumer checked on the present connection
  bool recheck = false;  // a publish failed: check stream and consumer again
  bool joined = false;   // the first check succeeded
  bool sendFailing = false, receiveFailing = false;

  std::thread publisher, receiver;

  ~State() {
    if (sodium) sodiumlib::release();
    if (js) closeAckBook(js);
    if (sub) natslib::api().natsSubscription_Destroy(sub);
    if (js) natslib::api().jsCtx_Destroy(js);
    if (nc) natslib::api().natsConnection_Destroy(nc);
    if (opts) natslib::api().natsOptions_Destroy(opts);
  }

  // True when stopping, after at most d.
  bool pause(Clock::duration d) {
    std::unique_lock<std::mutex> hold(mu);
    return wake.wait_for(hold, d, [&] { return stopping; });
  }

  bool isStopping() {
    std::lock_guard<std::mutex> hold(mu);
    return stopping;
  }

  // Health of one direction; the fleet is out of reach while either fails.
  // One Warn when that begins, one Info when it ends.
  void health(bool State::*failing, bool fails, const std::string& why = "") {
    bool warn = false, back = false;
    {
      std::lock_guard<std::mutex> hold(mu);
      if (stopping) return;
      const bool wasDown = sendFailing || receiveFailing;
      this->*failing = fails;
      const bool isDown = sendFailing || receiveFailing;
      warn = !wasDown && isDown;
      back = wasDown && !isDown && joined;
    }
    if (warn)
      logger->Warn("Fleet cannot reach NATS at " + where + " - " + why +
                   " - local blocking goes on, blocks for the fleet are kept until it is back");
    if (back) logger->Info("Fleet reaches NATS at " + where + " again");
  }

  void setReady(bool value) {
    std::lock_guard<std::mutex> hold(mu);
    ready = value;
    if (value) recheck = false;
    wake.notify_all();
  }

  bool needsCheck() {
    std::lock_guard<std::mutex> hold(mu);
    return !ready || recheck;
  }

  common::Status send(const std::vector<Pending>& batch, std::vector<bool>* stored);
  bool handle(natsMsgList& list, int i);
  void publishLoop();
  void receiveLoop();
  common::Status connect();
  common::Status loadKeys();
};

// The guard of what is received, and for a signing node its key and the
// trusted nodes.
common::Status Fleet::State::loadKeys() {
  GuardSettings g;
  g.subject = settings.subject;
  g.perMinute = settings.nodeLimit;
  sendSubject = settings.subject;
  if (settings.signing) {
    if (common::Status loaded = sodiumlib::acquire(); !loaded.ok()) return loaded;
    sodium = true;
    key = std::make_unique<SecretKey>();
    if (common::Status r = loadSecretKey(settings.signKey, *key); !r.ok()) return r;
    common::Result<TrustedNodes> trusted = loadTrustedNodes(settings.nodeKeys);
    if (!trusted.ok()) return common::fail(trusted.error());
    g.signing = true;
    g.trusted = std::move(trusted.value());
    sendSubject = settings.subject + "." + settings.node;
    logger->Debug("Fleet signs as node " + settings.node + " with key " + key->publicText +
                  ", trusting " + std::to_string(g.trusted.size()) + " nodes");
  }
  guard = std::make_shared<Guard>(std::move(g));
  return {};
}

// Publishes the batch without waiting between messages, then waits for the
// server's acknowledgements; stored tells which it confirmed. Fails when
// the server refused one or could not be reached.
common::Status Fleet::State::send(const std::vector<Pending>& batch, std::vector<bool>* stored) {
  {
    std::lock_guard<std::mutex> hold(acks.mu);
    acks.stored.clear();
    acks.error.clear();
  }
  std::string error;
  for (const Pending& p : batch) {
    Offence signedCopy;
    const Offence* offence = &p.offence;
    if (key) {
      signedCopy = p.offence;
      signedCopy.stamp = std::to_string(epoch) + "-" + std::to_string(p.id);
      signedCopy.signature = sign(*key, signedCopy, sendSubject);
      offence = &signedCopy;
    }
    natsMsg* msg = toMessage(*offence, sendSubject);
    if (!msg) {
      error = "cannot build a message";
      break;
    }
    const std::string id = idPrefix + std::to_string(p.id);
    jsPubOptions po;
    natslib::api().jsPubOptions_Init(&po);
    po.MsgId = id.c_str();
    po.ExpectStream = settings.stream.c_str();
    const natsStatus status = natslib::api().js_PublishMsgAsync(js, &msg, &po);
    natslib::api().natsMsg_Destroy(msg);  // no-op when the library took it
    if (status != NATS_OK) {
      error = "publish failed: " + natsText(status);
      break;
    }
  }
  jsPubOptions wait;
  natslib::api().jsPubOptions_Init(&wait);
  wait.MaxWait = kPublishWaitMs;
  if (const natsStatus status = natslib::api().js_PublishAsyncComplete(js, &wait);
      status != NATS_OK) {
    // Forget the unanswered ones; they go again with the same ids, and the
    // server drops a copy it already has.
    natsMsgList pending{};
    if (natslib::api().js_PublishAsyncGetPendingList(&pending, js) == NATS_OK)
      natslib::api().natsMsgList_Destroy(&pending);
    if (error.empty()) error = "no acknowledgement: " + natsText(status);
  }
  std::vector<uint64_t> ids;
  {
    std::lock_guard<std::mutex> hold(acks.mu);
    ids.swap(acks.stored);
    if (error.empty() && !acks.error.empty())
      error = "publish failed: " + common::lowerFirst(acks.error);
  }
  std::sort(ids.begin(), ids.end());
  stored->assign(batch.size(), false);
  bool all = true;
  for (size_t i = 0; i < batch.size(); ++i)
    all &= (*stored)[i] = std::binary_search(ids.begin(), ids.end(), batch[i].id);
  if (error.empty() && !all) error = "publish not acknowledged";
  if (!error.empty()) return common::fail(error);
  return {};
}

void Fleet::State::publishLoop() {
  Backoff backoff(milliseconds(250), milliseconds(5000));
  std::unique_lock<std::mutex> hold(mu);
  for (;;) {
    wake.wait(hold, [&] { return stopping || (ready && !buffer.empty()); });
    if (stopping) return;
    std::vector<Pending> batch;
    while (!buffer.empty() && batch.size() < kWindow) {
      batch.push_back(std::move(buffer.front()));
      buffer.pop_front();
    }
    hold.unlock();
    std::vector<bool> stored;
    const common::Status sent = send(batch, &stored);
    hold.lock();
    // What was not stored goes back to the front, so the order holds;
    // should the buffer have filled up meanwhile, these are the oldest and
    // the first to go.
    for (size_t i = batch.size(); i-- > 0;) {
      if (stored[i]) {
        ++tally->sent;
        continue;
      }
      if (buffer.size() < settings.buffer)
        buffer.push_front(std::move(batch[i]));
      else
        ++dropped;
    }
    if (sent.ok()) {
      backoff.reset();
      const uint64_t n = dropped;
      dropped = 0;
      hold.unlock();
      health(&State::sendFailing, false);
      if (n > 0)
        logger->Warn("Fleet buffer was full - dropped the " + std::to_string(n) +
                     " oldest blocks for the fleet");
      hold.lock();
      continue;
    }
    ready = false;
    recheck = true;
    hold.unlock();
    health(&State::sendFailing, true, sent.error());
    hold.lock();
    wake.wait_for(hold, backoff.take(), [&] { return stopping; });
  }
}

// One received message; false when the fleet stops before it is delivered.
bool Fleet::State::handle(natsMsgList& list, int i) {
  natsMsg* msg = list.Msgs[i];
  common::Result<Offence> received = fromMessage(msg);
  const int64_t now = static_cast<int64_t>(::time(nullptr));
  if (!received.ok()) {
    guard->malformed(now);
    if (const Guard::Warning w = guard->warning(Drop::malformed, now); w.log)
      logger->Warn("Fleet drop message " + sequenceOf(msg) + " of stream " + settings.stream +
                   ": " + received.error() + unlogged(w));
    natslib::api().natsMsg_Term(msg, nullptr);  // never offered again
    return true;
  }
  const Offence& offence = received.value();
  if (offence.node == settings.node) {
    natslib::api().natsMsg_Ack(msg, nullptr);
    return true;
  }
  if (const std::optional<Drop> drop = guard->admit(offence, subjectOf(msg), now)) {
    if (const Guard::Warning w = guard->warning(*drop, now); w.log)
      logger->Warn("Fleet drop message " + sequenceOf(msg) + " of stream " + settings.stream +
                   " from node " + printable(offence.node) + ": " + dropText(*drop) + unlogged(w));
    natslib::api().natsMsg_Term(msg, nullptr);
    return true;
  }
  auto progress = Clock::now();
  bool held = false;
  for (;;) {
    const Clock::time_point deadline = Clock::now() + kDeliverWait;
    if (deliver(offence, deadline)) {
      ++tally->received;
      break;
    }
    if (!held)
      logger->Debug("Fleet holds " + offence.address + " from node " + offence.node +
                    " - no room in the local queue");
    held = true;
    if (pause(deadline - Clock::now())) return false;  // a deliver that did not wait
    // Keep the server from offering this and the rest of the batch again.
    if (Clock::now() - progress >= kProgressEvery) {
      for (int j = i; j < list.Count; ++j) natslib::api().natsMsg_InProgress(list.Msgs[j], nullptr);
      progress = Clock::now();
    }
  }
  logger->Debug("Fleet got " + std::string(kindText(offence.kind)) + " " + offence.address +
                " rule " + logging::quote("fleet:" + offence.node + ":" + offence.rule) +
                " counter " + std::to_string(offence.counter));
  natslib::api().natsMsg_Ack(msg, nullptr);
  return true;
}

void Fleet::State::receiveLoop() {
  Backoff backoff(milliseconds(250), milliseconds(10000));
  natsStatistics* stats = nullptr;
  natslib::api().natsStatistics_Create(&stats);
  auto reconnects = [&] {
    uint64_t in = 0, inBytes = 0, out = 0, outBytes = 0, count = 0;
    if (stats && natslib::api().natsConnection_GetStats(nc, stats) == NATS_OK)
      natslib::api().natsStatistics_GetCounts(stats, &in, &inBytes, &out, &outBytes, &count);
    return count;
  };
  uint64_t seenReconnects = reconnects();
  auto checked = Clock::now();
  while (!isStopping()) {
    if (natslib::api().natsConnection_Status(nc) != NATS_CONN_STATUS_CONNECTED) {
      setReady(false);
      health(&State::receiveFailing, true, "no connection");
      pause(kPollConnection);
      continue;
    }
    // A new connection may lead to another server, or to one that lost its
    // store, and a consumer may be deleted by hand: then both are made anew.
    if (const uint64_t count = reconnects(); count != seenReconnects) {
      seenReconnects = count;
      setReady(false);
    }
    if (!sub || needsCheck() || Clock::now() - checked >= kRecheckEvery) {
      checked = Clock::now();
      if (common::Status bound = bindConsumer(js, settings, knownServers(nc), sub, *logger);
          !bound.ok()) {
        health(&State::receiveFailing, true, bound.error());
        pause(backoff.take());
        continue;
      }
      backoff.reset();
      bool first = false;
      {
        std::lock_guard<std::mutex> hold(mu);
        first = !joined;
        joined = true;
      }
      if (first)
        logger->Info("Fleet joined stream " + settings.stream + " on NATS at " + where +
                     " as node " + settings.node);
      health(&State::receiveFailing, false);
      setReady(true);
    }
    natsMsgList list{};
    jsErrCode code = static_cast<jsErrCode>(0);
    const natsStatus status =
        natslib::api().natsSubscription_Fetch(&list, sub, kBatch, kFetchWaitMs, &code);
    if (status == NATS_OK || status == NATS_TIMEOUT) {
      backoff.reset();
      health(&State::receiveFailing, false);
    }
    if (status == NATS_OK) {
      int i = 0;
      while (i < list.Count && handle(list, i)) ++i;
      // Stopped midway: the rest goes back to the server at once.
      for (int j = i; j < list.Count; ++j) natslib::api().natsMsg_Nak(list.Msgs[j], nullptr);
      natslib::api().natsMsgList_Destroy(&list);
    } else if (status != NATS_TIMEOUT) {
      natslib::api().natsMsgList_Destroy(&list);
      if (natslib::api().natsConnection_Status(nc) == NATS_CONN_STATUS_CONNECTED) {
        health(&State::receiveFailing, true, "fetch failed: " + natsText(status, code));
        setReady(false);
        pause(backoff.take());
      }
    }
  }
  if (stats) natslib::api().natsStatistics_Destroy(stats);
}

// ---------------------------------------------------------------------------

Fleet::Fleet() = default;

Fleet::~Fleet() { stop(); }

namespace {

// "fleet WHAT: STATUS - the client's last error", a failed start's text.
common::Error natsFailure(const std::string& what, natsStatus status) {
  std::string text = "fleet " + what + ": " + natsText(status);
  if (const char* last = natslib::api().nats_GetLastError(nullptr); last && *last)
    text += " - " + std::string(last);
  return common::fail(text);
}

// The servers, the client's name, its time-outs and its reconnects.
common::Status setConnectOptions(natsOptions* opts, const FleetSettings& s,
                                 const std::string& where) {
  const std::vector<std::string> urls = splitUrls(s.url);
  std::vector<const char*> servers;
  for (const std::string& url : urls) servers.push_back(url.c_str());
  natsStatus status =
      natslib::api().natsOptions_SetServers(opts, servers.data(), static_cast<int>(servers.size()));
  if (status != NATS_OK) return natsFailure("url " + logging::quote(where), status);

  const std::string name = "ulvo " + s.node;
  natslib::api().natsOptions_SetName(opts, name.c_str());
  natslib::api().natsOptions_SetTimeout(opts, 2000);
  natslib::api().natsOptions_SetPingInterval(opts,
                                             10000);  // a dead link is noticed within half a minute
  natslib::api().natsOptions_SetMaxPingsOut(opts, 3);
  natslib::api().natsOptions_SetMaxReconnect(opts, -1);
  natslib::api().natsOptions_SetCustomReconnectDelay(opts, reconnectDelay, nullptr);
  // With a callback the first connect goes on in the background instead of
  // blocking start(); the receiver notices the connection by polling.
  natslib::api().natsOptions_SetRetryOnFailedConnect(opts, true, connectedLater, nullptr);
  natslib::api().natsOptions_SetFailRequestsOnDisconnect(opts, true);
  return {};
}

// The credentials and the TLS files, those that are given.
common::Status setSecurityOptions(natsOptions* opts, const FleetSettings& s) {
  natsStatus status = NATS_OK;
  if (!s.credentials.empty()) {
    Credentials creds;
    if (common::Status r = loadCredentials(s.credentials, creds); !r.ok()) return r;
    switch (creds.type) {
      case Credentials::Type::creds:
        status = natslib::api().natsOptions_SetUserCredentialsFromFiles(opts, s.credentials.c_str(),
                                                                        nullptr);
        break;
      case Credentials::Type::token:
        status = natslib::api().natsOptions_SetToken(opts, creds.secret.c_str());
        break;
      case Credentials::Type::user:
        status =
            natslib::api().natsOptions_SetUserInfo(opts, creds.name.c_str(), creds.secret.c_str());
        break;
    }
    if (status != NATS_OK)
      return natsFailure("credentials " + logging::quote(s.credentials), status);
  }
  if (!s.ca.empty() || !s.cert.empty()) {
    if ((status = natslib::api().natsOptions_SetSecure(opts, true)) != NATS_OK)
      return natsFailure("TLS", status);
  }
  if (!s.ca.empty() && (status = natslib::api().natsOptions_LoadCATrustedCertificates(
                            opts, s.ca.c_str())) != NATS_OK)
    return natsFailure("ca " + logging::quote(s.ca), status);
  if (!s.cert.empty() && (status = natslib::api().natsOptions_LoadCertificatesChain(
                              opts, s.cert.c_str(), s.key.c_str())) != NATS_OK)
    return natsFailure("cert " + logging::quote(s.cert), status);
  return {};
}

}  // namespace

// The connection (which may still be on its way) and its JetStream context.
common::Status Fleet::State::connect() {
  natsStatus status = natslib::api().natsConnection_Connect(&nc, opts);
  if (status == NATS_NOT_YET_CONNECTED) {
    std::string why = "not connected at start";
    const char* last = nullptr;
    if (natslib::api().natsConnection_GetLastError(nc, &last) != NATS_OK && last && *last)
      why += " (" + std::string(last) + ")";
    health(&State::receiveFailing, true, why);
  } else if (status != NATS_OK) {
    nc = nullptr;
    return natsFailure("connect to " + where, status);
  }
  jsOptions jo;
  natslib::api().jsOptions_Init(&jo);
  jo.Wait = kApiWaitMs;
  jo.PublishAsync.AckHandler = onPublished;
  jo.PublishAsync.MaxPending = 4 * kWindow;
  if ((status = natslib::api().natsConnection_JetStream(&js, nc, &jo)) != NATS_OK)
    return natsFailure("JetStream", status);
  openAckBook(js, &acks);
  return {};
}

common::Status Fleet::start(const FleetSettings& settings, const logging::Logger& logger,
                            Deliver deliver) {
  stop();
  // Loaded at the first start and kept: the client's threads may outlive a
  // stop, so the library is never unloaded under them.
  if (common::Status loaded = natslib::acquire(); !loaded.ok()) return loaded;
  auto st = std::make_unique<State>();
  st->tally = tally_;
  st->settings = settings;
  st->settings.enable = true;
  if (common::Status r = checkFleetSettings(st->settings); !r.ok()) return r;
  const FleetSettings& s = st->settings;
  st->logger = &logger;
  st->deliver = std::move(deliver);
  st->where = redactedUrls(s.url);
  st->epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  st->idPrefix = s.node + "-" + std::to_string(st->epoch) + "-";
  if (common::Status r = st->loadKeys(); !r.ok()) return r;

  if (natsStatus status = natslib::api().natsOptions_Create(&st->opts); status != NATS_OK)
    return natsFailure("options", status);
  if (common::Status r = setConnectOptions(st->opts, s, st->where); !r.ok()) return r;
  if (common::Status r = setSecurityOptions(st->opts, s); !r.ok()) return r;
  if (common::Status r = st->connect(); !r.ok()) return r;

  {
    std::lock_guard<std::mutex> hold(tally_->mu);
    tally_->guard = st->guard;
  }
  State* state = st.get();
  state->publisher = std::thread([state] { state->publishLoop(); });
  state->receiver = std::thread([state] { state->receiveLoop(); });
  st_ = std::move(st);
  return {};
}

void Fleet::publish(Offence offence) {
  State* st = st_.get();
  if (!st) return;
  offence.node = st->settings.node;
  if (offence.time == 0) offence.time = static_cast<int64_t>(::time(nullptr));
  fit(offence);
  if (common::Status r = checkOffence(offence); !r.ok()) {
    st->logger->Warn("Fleet not publishing " + printable(offence.address) + ": " + r.error());
    return;
  }
  std::lock_guard<std::mutex> hold(st->mu);
  if (st->buffer.size() >= st->settings.buffer) {
    st->buffer.pop_front();
    ++st->dropped;
  }
  st->buffer.push_back({std::move(offence), st->nextId++});
  st->wake.notify_all();
}

bool Fleet::connected() const {
  if (!st_) return false;
  std::lock_guard<std::mutex> hold(st_->mu);
  return st_->ready;
}

Fleet::Counts Fleet::counts() const {
  Counts counts{tally_->sent.load(), tally_->received.load(), {}};
  std::lock_guard<std::mutex> hold(tally_->mu);
  if (tally_->guard) counts.nodes = tally_->guard->figures();
  return counts;
}

void Fleet::stop() {
  if (!st_) return;
  {
    std::lock_guard<std::mutex> hold(st_->mu);
    st_->stopping = true;
    st_->wake.notify_all();
  }
  if (st_->publisher.joinable()) st_->publisher.join();
  if (st_->receiver.joinable()) st_->receiver.join();
  // The last acknowledgements still sit in the library's buffer.
  if (natslib::api().natsConnection_Status(st_->nc) == NATS_CONN_STATUS_CONNECTED)
    natslib::api().natsConnection_FlushTimeout(st_->nc, 1000);
  if (!st_->buffer.empty())
    st_->logger->Warn("Fleet stopped with " + std::to_string(st_->buffer.size()) +
                      " blocks not sent to the fleet");
  st_.reset();
}

}  // namespace fleet
