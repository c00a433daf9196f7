/*
 * Turns the fleet's settings and offences into calls on the NATS library, and the library's
 * answers back into plain results. bindConsumer() checks the stream first, then the consumer that
 * lives in it, and renews the pull subscription only when one of them was made anew. Offences
 * travel wholly in message headers, written by toMessage() and read back by fromMessage().
 * Acknowledgements come through onPublished(), which finds the book of its context in a map shared
 * by the whole process under booksLock; a book must be opened before it can note anything and
 * closed before it is freed.
 */
#include "fleet/jetstream.h"

#include <time.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <map>
#include <random>
#include <string_view>

#include "common/io.h"
#include "fleet/natslib.h"

namespace fleet {

namespace {

constexpr int64_t kSecond = 1000000000;  // JetStream durations are nanoseconds
// The stream keeps what the daemon keeps: fourteen days, and a size that a
// fleet under heavy attack cannot push beyond (oldest go first).
constexpr int64_t kMaxAge = 14 * 86400 * kSecond;
constexpr int64_t kMaxBytes = 64 << 20;
constexpr int32_t kMaxMsgSize = 4096;
// A copy resent with the same Nats-Msg-Id within these two minutes is dropped by the server; a
// later one is stored again.
constexpr int64_t kDuplicateWindow = 120 * kSecond;
// A new node's consumer starts this far back: the shortest block time, so
// it gets the offenders whose first block would still be running.
constexpr int64_t kNewNodeLookBack = 3600;
// A message neither acknowledged nor terminated within this time is offered again.
constexpr int64_t kAckWait = 30 * kSecond;
constexpr int64_t kMaxAckPending = 1000;

// Node names hold letters, digits, '-' and '.'; consumer names may not hold
// '.', and '_' is not in node names, so this is one to one.
std::string durableName(const std::string& node) {
  // For example, web-1.eu becomes web-1_eu.
  std::string name = node;
  std::replace(name.begin(), name.end(), '.', '_');
  return name;
}

// Guards the map and also the use of a book found in it: onPublished() holds it until it has
// finished writing, so once closeAckBook() returns no callback still touches that book.
std::mutex booksLock;
std::map<jsCtx*, AckBook*>& books() {
  // Never freed, so that a library thread calling late while the process exits still finds a live
  // map.
  static auto* open = new std::map<jsCtx*, AckBook*>;
  return *open;
}

}  // namespace

std::string natsText(natsStatus status, jsErrCode code) {
  std::string text = natslib::api().natsStatus_GetText(status);
  if (code != 0) text += " (JetStream error " + std::to_string(static_cast<int>(code)) + ")";
  return common::lowerFirst(text);
}

namespace {

// Whether a stream's subjects hold the nodes' own, SUBJECT.>.
bool hasNodeSubjects(const jsStreamInfo* si, const std::string& wildcard) {
  for (int i = 0; si && si->Config && i < si->Config->SubjectsLen; ++i)
    if (wildcard == si->Config->Subjects[i]) return true;
  return false;
}

// A signing fleet's stream made before it signed gets the nodes' subjects.
common::Status addNodeSubjects(jsCtx* js, const FleetSettings& s, jsStreamInfo* si,
                               const logging::Logger& logger) {
  // Does nothing when the wildcard is already there, so it can run on every check of the stream.
  const std::string wildcard = s.subject + ".>";
  if (!si || !si->Config || hasNodeSubjects(si, wildcard)) return {};
  // An update replaces the whole subject list, so the present subjects are carried over and the
  // wildcard is added to them.
  std::vector<const char*> subjects(si->Config->Subjects,
                                    si->Config->Subjects + si->Config->SubjectsLen);
  subjects.push_back(wildcard.c_str());
  // A shallow copy that keeps the stream's other settings as the server has them. Its pointers
  // lead into si, subjects and wildcard, which must all live until the update returns; si is freed
  // by the caller.
  jsStreamConfig sc = *si->Config;
  sc.Subjects = subjects.data();
  sc.SubjectsLen = static_cast<int>(subjects.size());
  jsStreamInfo* updated = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  const natsStatus status = natslib::api().js_UpdateStream(&updated, js, &sc, nullptr, &code);
  if (updated) natslib::api().jsStreamInfo_Destroy(updated);
  if (status != NATS_OK)
    return common::fail("cannot add subject " + wildcard + " to stream " + s.stream + ": " +
                        natsText(status, code));
  logger.Info("Fleet added the nodes' subjects " + wildcard + " to stream " + s.stream);
  return {};
}

// The stream, made when missing (fresh then).
common::Status ensureStream(jsCtx* js, const FleetSettings& s, int servers,
                            const logging::Logger& logger, bool* fresh) {
  jsErrCode code = static_cast<jsErrCode>(0);
  jsStreamInfo* si = nullptr;
  natsStatus status = natslib::api().js_GetStreamInfo(&si, js, s.stream.c_str(), nullptr, &code);
  // The stream was there, so fresh stays as it is even when subjects are added, and the
  // subscription is not renewed for it.
  if (status == NATS_OK && s.signing) {
    common::Status added = addNodeSubjects(js, s, si, logger);
    natslib::api().jsStreamInfo_Destroy(si);
    return added;
  }
  if (si) natslib::api().jsStreamInfo_Destroy(si);
  if (status == NATS_NOT_FOUND) {
    jsStreamConfig sc;
    natslib::api().jsStreamConfig_Init(&sc);
    const std::string wildcard = s.subject + ".>";
    const char* subjects[] = {s.subject.c_str(), wildcard.c_str()};
    sc.Name = s.stream.c_str();
    sc.Description = "ulvo fleet offences";
    sc.Subjects = subjects;
    sc.SubjectsLen = s.signing ? 2 : 1;
    // Three copies survive the loss of any one server of a cluster.
    sc.Replicas = servers >= 3 ? 3 : 1;
    // Messages stay until age or size removes them, not until one consumer has acknowledged them,
    // since each node reads the same stream for itself.
    sc.Retention = js_LimitsPolicy;
    sc.MaxAge = kMaxAge;
    sc.MaxBytes = kMaxBytes;
    sc.MaxMsgSize = kMaxMsgSize;
    // A full stream gives up its oldest offences rather than refuse new ones.
    sc.Discard = js_DiscardOld;
    sc.Storage = js_FileStorage;
    sc.Duplicates = kDuplicateWindow;
    code = static_cast<jsErrCode>(0);
    status = natslib::api().js_AddStream(&si, js, &sc, nullptr, &code);
    if (si) natslib::api().jsStreamInfo_Destroy(si);
    if (status != NATS_OK)
      return common::fail("cannot create stream " + s.stream + ": " + natsText(status, code));
    logger.Info("Fleet created stream " + s.stream + " for subject " + s.subject);
    if (sc.Replicas > 1) logger.Debug("Fleet stream " + s.stream + " kept on 3 servers");
    *fresh = true;
  } else if (status != NATS_OK) {
    return common::fail("stream " + s.stream + ": " + natsText(status, code));
  }
  return {};
}

// The subjects a node's consumer reads: a signing fleet's all of the
// stream's (the bare subject and every node's own), else the bare subject.
std::string consumerFilter(const FleetSettings& s) { return s.signing ? "" : s.subject; }

// This node's durable consumer, made when missing (fresh then). One that
// reads other subjects (the fleet began or stopped signing) is made anew.
common::Status ensureConsumer(jsCtx* js, const FleetSettings& s, const std::string& durable,
                              bool* fresh) {
  jsConsumerInfo* ci = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus status =
      natslib::api().js_GetConsumerInfo(&ci, js, s.stream.c_str(), durable.c_str(), nullptr, &code);
  const std::string filter = consumerFilter(s);
  // A consumer without a filter may report null, which counts as the empty filter of a signing
  // fleet; otherwise it would be made anew on every check.
  const bool otherFilter = status == NATS_OK && ci && ci->Config &&
                           filter != (ci->Config->FilterSubject ? ci->Config->FilterSubject : "");
  // Only after the comparison, as FilterSubject points into ci.
  if (ci) natslib::api().jsConsumerInfo_Destroy(ci);
  if (otherFilter) {
    // The read position goes with the old consumer, so its successor starts an hour back like a
    // new node's. The outcome is not looked at here; the status set next leads into the creation
    // below.
    natslib::api().js_DeleteConsumer(js, s.stream.c_str(), durable.c_str(), nullptr, &code);
    status = NATS_NOT_FOUND;
  }
  if (status == NATS_NOT_FOUND) {
    const std::string description = "ulvo node " + s.node;
    jsConsumerConfig cc;
    natslib::api().jsConsumerConfig_Init(&cc);
    cc.Durable = durable.c_str();
    cc.Description = description.c_str();
    cc.DeliverPolicy = js_DeliverByStartTime;
    // At 1,000,000 seconds the consumer starts at 996,400, given in nanoseconds.
    cc.OptStartTime = (static_cast<int64_t>(::time(nullptr)) - kNewNodeLookBack) * kSecond;
    cc.AckPolicy = js_AckExplicit;
    cc.AckWait = kAckWait;
    cc.MaxAckPending = kMaxAckPending;
    // Null leaves the consumer unfiltered, so it reads every subject of the stream.
    cc.FilterSubject = filter.empty() ? nullptr : filter.c_str();
    code = static_cast<jsErrCode>(0);
    status = natslib::api().js_AddConsumer(&ci, js, s.stream.c_str(), &cc, nullptr, &code);
    if (ci) natslib::api().jsConsumerInfo_Destroy(ci);
    if (status != NATS_OK)
      return common::fail("cannot create consumer " + durable + ": " + natsText(status, code));
    *fresh = true;
  } else if (status != NATS_OK) {
    return common::fail("consumer " + durable + ": " + natsText(status, code));
  }
  return {};
}

}  // namespace

common::Status bindConsumer(jsCtx* js, const FleetSettings& s, int servers, natsSubscription*& sub,
                            const logging::Logger& logger) {
  bool fresh = false;
  if (common::Status r = ensureStream(js, s, servers, logger, &fresh); !r.ok()) return r;
  const std::string durable = durableName(s.node);
  if (common::Status r = ensureConsumer(js, s, durable, &fresh); !r.ok()) return r;

  // A stream or consumer just made has nothing to do with what the old subscription was bound to,
  // so that one is replaced. After a failed bind sub is null, which makes the next call try again
  // even when nothing is fresh.
  if (sub && !fresh) return {};
  if (sub) natslib::api().natsSubscription_Destroy(sub);
  sub = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  jsSubOptions so;
  natslib::api().jsSubOptions_Init(&so);
  // Naming both binds to the consumer made above, rather than letting the library create one with
  // settings of its own.
  so.Stream = s.stream.c_str();
  so.Consumer = durable.c_str();
  const std::string subject = s.signing ? s.subject + ".>" : s.subject;
  natsStatus status = natslib::api().js_PullSubscribe(&sub, js, subject.c_str(), durable.c_str(),
                                                      nullptr, &so, &code);
  if (status != NATS_OK) {
    sub = nullptr;
    return common::fail("cannot bind consumer " + durable + ": " + natsText(status, code));
  }
  return {};
}

// The caller owns the message returned. One that could take only part of its headers is destroyed,
// so no incomplete offence is sent.
natsMsg* toMessage(const Offence& offence, const std::string& subject) {
  natsMsg* msg = nullptr;
  if (natslib::api().natsMsg_Create(&msg, subject.c_str(), nullptr, nullptr, 0) != NATS_OK)
    return nullptr;
  for (const auto& [key, value] : encode(offence)) {
    if (natslib::api().natsMsgHeader_Set(msg, key, value.c_str()) != NATS_OK) {
      natslib::api().natsMsg_Destroy(msg);
      return nullptr;
    }
  }
  return msg;
}

common::Result<Offence> fromMessage(natsMsg* msg) {
  Message message;
  // A negative length would turn into a huge size_t, hence the floor of 0.
  message.body = static_cast<size_t>(std::max(natslib::api().natsMsg_GetDataLength(msg), 0));
  const char** keys = nullptr;
  int count = 0;
  const natsStatus s = natslib::api().natsMsgHeader_Keys(msg, &keys, &count);
  // A message without headers is no library error: it goes on with none, and decode() judges it.
  if (s != NATS_OK && s != NATS_NOT_FOUND) return common::fail("headers: " + natsText(s));
  for (int k = 0; k < count; ++k) {
    const char** values = nullptr;
    int n = 0;
    if (natslib::api().natsMsgHeader_Values(msg, keys[k], &values, &n) != NATS_OK) continue;
    // All values of a repeated header are kept, so decode() is given the repetition too.
    std::vector<std::string>& into = message.headers[keys[k]];
    for (int v = 0; v < n; ++v) into.emplace_back(values[v]);
    // Only the array is ours to free; the strings belong to the message and were copied above. The
    // same holds for keys.
    free(static_cast<void*>(values));
  }
  free(static_cast<void*>(keys));
  return decode(message);
}

// Here the caller owns the strings as well as the array. On failure the count is 0, for which
// ensureStream() settles on one copy.
int knownServers(natsConnection* nc) {
  char** servers = nullptr;
  int count = 0;
  if (natslib::api().natsConnection_GetServers(nc, &servers, &count) != NATS_OK) return 0;
  for (int i = 0; i < count; ++i) free(servers[i]);
  free(static_cast<void*>(servers));
  return count;
}

std::string subjectOf(natsMsg* msg) {
  const char* subject = natslib::api().natsMsg_GetSubject(msg);
  return subject ? subject : "";
}

std::string sequenceOf(natsMsg* msg) {
  std::string seq = "?";
  jsMsgMetaData* meta = nullptr;
  if (natslib::api().natsMsg_GetMetaData(&meta, msg) == NATS_OK) {
    seq = std::to_string(meta->Sequence.Stream);
    natslib::api().jsMsgMetaData_Destroy(meta);
  }
  return seq;
}

int64_t reconnectDelay(natsConnection*, int attempts, void*) {
  thread_local std::minstd_rand rng(std::random_device{}());
  // Attempt 1 gives 250 ms and a wait of 125 to 250; attempt 3 gives 1000 and 500 to 1000; from
  // attempt 7 on, 16000 is cut to 10000 and the wait is 5000 to 10000. The clamp also keeps the
  // shift from going negative or too far.
  const int step = std::clamp(attempts - 1, 0, 6);
  const int64_t full = std::min<int64_t>(250LL << step, 10000);
  return full / 2 + static_cast<int64_t>(rng() % static_cast<uint64_t>(full / 2 + 1));
}

// The book stays the caller's and must live until closeAckBook() has returned for the same
// context.
void openAckBook(jsCtx* js, AckBook* book) {
  std::lock_guard<std::mutex> hold(booksLock);
  books()[js] = book;
}

// Waits for a callback that is writing to a book. Do not call it holding a book's mu:
// onPublished() takes booksLock first and mu second, and the opposite order can deadlock.
void closeAckBook(jsCtx* js) {
  std::lock_guard<std::mutex> hold(booksLock);
  books().erase(js);
}

void onPublished(jsCtx* js, natsMsg* msg, jsPubAck* ack, jsPubAckErr* failure, void*) {
  {
    std::lock_guard<std::mutex> hold(booksLock);
    auto it = books().find(js);
    if (it != books().end()) {
      AckBook& book = *it->second;
      std::lock_guard<std::mutex> noting(book.mu);
      const char* id = nullptr;
      if (ack && !failure && natslib::api().natsMsgHeader_Get(msg, "Nats-Msg-Id", &id) == NATS_OK) {
        // The id ends in the message number after the last '-'.
        const std::string_view text(id);
        uint64_t number = 0;
        // Node names may hold '-' themselves, so the last one counts: an id ending in -17-42 gives
        // 42. Without a dash the whole id is read, and an id that yields no number is not noted.
        const size_t dash = text.rfind('-');
        const std::string_view digits = text.substr(dash == std::string_view::npos ? 0 : dash + 1);
        if (std::from_chars(digits.data(), digits.data() + digits.size(), number).ec == std::errc())
          book.stored.push_back(number);
      } else if (failure && book.error.empty()) {
        // Copied into the book, because the library frees the failure once this callback returns.
        book.error = failure->ErrText && *failure->ErrText
                         ? failure->ErrText
                         : natslib::api().natsStatus_GetText(failure->Err);
      }
    }
  }
  // The callback owns the message whatever the outcome, so it is destroyed even when no book is
  // open.
  natslib::api().natsMsg_Destroy(msg);
}

}  // namespace fleet
