#include "fleet/fleet.h"

#include <arpa/inet.h>
#include <nats/nats.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "common/address.h"
#include "common/io.h"
#include "common/text.h"

namespace fleet {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* kDefaultUrl = "nats://127.0.0.1:4222";

// Field bounds: a message whose field is longer is refused as oversized.
constexpr size_t kMaxAddress = INET6_ADDRSTRLEN - 1;
constexpr size_t kMaxRule = 128;
constexpr size_t kMaxNode = 64;
constexpr size_t kMaxNumber = 19;  // digits of INT64_MAX
constexpr size_t kMaxKind = 5;
constexpr int kMaxHeaders = 16;

constexpr const char* kHeaderKind = "Ulvo-Kind";
constexpr const char* kHeaderAddress = "Ulvo-Address";
constexpr const char* kHeaderRule = "Ulvo-Rule";
constexpr const char* kHeaderNode = "Ulvo-Node";
constexpr const char* kHeaderTime = "Ulvo-Time";
constexpr const char* kHeaderCounter = "Ulvo-Counter";

constexpr int64_t kSecond = 1000000000;  // JetStream durations are nanoseconds
// The stream keeps what the daemon keeps: fourteen days, and a size that a
// fleet under heavy attack cannot push beyond (oldest go first).
constexpr int64_t kMaxAge = 14 * 86400 * kSecond;
constexpr int64_t kMaxBytes = 64 << 20;
constexpr int32_t kMaxMsgSize = 4096;
constexpr int64_t kDuplicateWindow = 120 * kSecond;
// A new node's consumer starts this far back: the shortest block time, so
// it gets the offenders whose first block would still be running.
constexpr int64_t kNewNodeLookBack = 3600;
constexpr int64_t kAckWait = 30 * kSecond;
constexpr int64_t kMaxAckPending = 1000;

constexpr int kBatch = 64;
constexpr size_t kWindow = 256;        // offences published before waiting for their acks
constexpr int64_t kFetchWaitMs = 500;  // also how long stop() may wait for the receiver
constexpr int64_t kPublishWaitMs = 2000;
constexpr int64_t kApiWaitMs = 3000;
constexpr auto kPollConnection = milliseconds(100);
constexpr auto kRecheckEvery = std::chrono::seconds(30);
constexpr auto kRetryDeliver = milliseconds(20);
constexpr auto kProgressEvery = std::chrono::seconds(10);  // well inside kAckWait

const char* kindText(Kind kind) { return kind == Kind::block ? "block" : "unban"; }

// A field's text as a log line may show it: printable ASCII, at most 64
// bytes. Received fields are anybody's text.
std::string printable(std::string_view text) {
  std::string out;
  for (char c : text.substr(0, 64)) out += (c >= 0x20 && c < 0x7f) ? c : '?';
  if (text.size() > 64) out += "...";
  return myloger::quote(out);
}

std::string trim(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  return std::string(text.substr(b, e - b));
}

std::vector<std::string> splitUrls(const std::string& urls) {
  std::vector<std::string> out;
  std::stringstream in(urls);
  std::string part;
  while (std::getline(in, part, ',')) out.push_back(trim(part));
  return out;
}

// The URLs without any user or password in them, for log lines.
std::string redactedUrls(const std::string& urls) {
  std::string out;
  for (const std::string& url : splitUrls(urls)) {
    std::string shown = url;
    const size_t scheme = shown.find("://");
    const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    const size_t at = shown.find('@', start);
    if (at != std::string::npos) shown.erase(start, at + 1 - start);
    if (!out.empty()) out += ",";
    out += shown;
  }
  return out;
}

bool isNodeName(std::string_view node) {
  if (node.empty() || node.size() > kMaxNode) return false;
  return std::all_of(node.begin(), node.end(), [](char c) {
    return isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.';
  });
}

// Stream and consumer names may not hold '.', wildcards or blanks.
bool isStreamName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
  });
}

bool isSubject(std::string_view subject) {
  if (subject.empty() || subject.size() > 128) return false;
  size_t token = 0;
  for (char c : subject) {
    if (c == '.') {
      if (token == 0) return false;
      token = 0;
    } else if (isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') {
      ++token;
    } else {
      return false;
    }
  }
  return token > 0;
}

// Node names hold letters, digits, '-' and '.'; consumer names may not hold
// '.', and '_' is not in node names, so this is one to one.
std::string durableName(const std::string& node) {
  std::string name = node;
  std::replace(name.begin(), name.end(), '.', '_');
  return name;
}

std::string natsText(natsStatus status, jsErrCode code = static_cast<jsErrCode>(0)) {
  std::string text = natsStatus_GetText(status);
  if (code != 0) text += " (JetStream error " + std::to_string(static_cast<int>(code)) + ")";
  return common::lowerFirst(text);
}

// ---------------------------------------------------------------------------
// Credentials

struct Credentials {
  enum class Type { creds, token, user } type = Type::token;
  std::string name;
  std::string secret;
  ~Credentials() {
    explicit_bzero(name.data(), name.size());
    explicit_bzero(secret.data(), secret.size());
  }
};

// A secret file must be a regular file that only its owner can reach.
std::string checkPrivateFile(const std::string& path, const char* what) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0)
    return std::string("fleet ") + what + " " + myloger::quote(path) + ": " +
           common::errorText(errno);
  if (!S_ISREG(st.st_mode))
    return std::string("fleet ") + what + " " + myloger::quote(path) + " is not a regular file";
  if (st.st_mode & 077) {
    char mode[8];
    snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return std::string("fleet ") + what + " " + myloger::quote(path) + " has mode " + mode +
           " - it must not be accessible to group or others (chmod 600)";
  }
  return "";
}

std::string checkReadableFile(const std::string& path, const char* what) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || access(path.c_str(), R_OK) != 0)
    return std::string("fleet ") + what + " " + myloger::quote(path) + ": " +
           common::errorText(errno);
  if (!S_ISREG(st.st_mode))
    return std::string("fleet ") + what + " " + myloger::quote(path) + " is not a regular file";
  return "";
}

// Reads the credentials file. The errors name the file and the expected
// form, never a line of it.
std::string loadCredentials(const std::string& path, Credentials* creds) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "fleet credentials " + myloger::quote(path) + ": " + common::errorText(errno);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string bad = "fleet credentials " + myloger::quote(path) +
                          " must be a NATS .creds file or hold one line \"token TOKEN\" or "
                          "\"user NAME PASSWORD\"";
  if (content.size() > 65536) {
    explicit_bzero(content.data(), content.size());
    return bad;
  }
  if (content.find("-----BEGIN NATS USER JWT-----") != std::string::npos) {
    explicit_bzero(content.data(), content.size());
    creds->type = Credentials::Type::creds;
    return "";
  }
  std::string line;
  int lines = 0;
  size_t pos = 0;
  while (pos < content.size()) {
    size_t end = content.find('\n', pos);
    if (end == std::string::npos) end = content.size();
    std::string_view l(content.data() + pos, end - pos);
    pos = end + 1;
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    const std::string t = trim(l);
    if (t.empty() || t[0] == '#') continue;
    ++lines;
    line = std::string(l);
  }
  explicit_bzero(content.data(), content.size());
  std::string error;
  if (lines != 1) {
    error = bad;
  } else if (line.rfind("token ", 0) == 0 && line.size() > 6) {
    creds->type = Credentials::Type::token;
    creds->secret = line.substr(6);
  } else if (line.rfind("user ", 0) == 0) {
    const size_t blank = line.find(' ', 5);
    if (blank == std::string::npos || blank == 5 || blank + 1 >= line.size()) {
      error = bad;
    } else {
      creds->type = Credentials::Type::user;
      creds->name = line.substr(5, blank - 5);
      creds->secret = line.substr(blank + 1);
    }
  } else {
    error = bad;
  }
  explicit_bzero(line.data(), line.size());
  return error;
}

// ---------------------------------------------------------------------------
// Addresses

// The canonical text of an address, and whether it may be blocked at all.
struct Address {
  std::string text;  // empty: not a plain address
  bool blockable = false;
};

bool blockableV4(uint32_t a) {
  const uint32_t top = a >> 24;
  if (top == 0 || top == 127) return false;  // this network, loopback
  if ((a >> 28) == 0xE) return false;        // multicast
  return a != 0xFFFFFFFFu;                   // broadcast
}

Address parseAddress(const std::string& text) {
  Address out;
  if (text.size() > kMaxAddress) return out;
  const std::optional<common::Address> a = common::parseAddress(text);
  if (!a) return out;
  out.text = common::systemText(*a);
  if (!a->v6 || common::isMapped(*a)) {
    const unsigned char* b = a->bytes.data() + (a->v6 ? 12 : 0);
    out.blockable = blockableV4(uint32_t(b[0]) << 24 | b[1] << 16 | b[2] << 8 | b[3]);
  } else {
    out.blockable = common::isBlockable(out.text);
  }
  return out;
}

bool isRuleByte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 0x20 && u != 0x7f && c != '"' && c != '\\';
}

// ---------------------------------------------------------------------------
// Messages

// One header of a received message: present once, at most max bytes.
std::string headerField(natsMsg* msg, const char* key, size_t max, std::string* out) {
  const char** values = nullptr;
  int count = 0;
  const natsStatus s = natsMsgHeader_Values(msg, key, &values, &count);
  if (s == NATS_NOT_FOUND) return std::string("no header ") + key;
  if (s != NATS_OK) return std::string("header ") + key + ": " + natsText(s);
  std::string error;
  if (count != 1) {
    error = std::string("header ") + key + " given " + std::to_string(count) + " times";
  } else {
    const size_t len = strlen(values[0]);
    if (len > max)
      error = std::string("header ") + key + " of " + std::to_string(len) + " bytes (at most " +
              std::to_string(max) + ")";
    else
      *out = values[0];
  }
  free(static_cast<void*>(values));
  return error;
}

bool parseNumber(const std::string& text, int64_t* value) {
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
  return ec == std::errc() && end == text.data() + text.size();
}

// The offence a received message carries, or why it is refused.
std::string fromMessage(natsMsg* msg, Offence* offence) {
  if (const int body = natsMsg_GetDataLength(msg); body != 0)
    return "a body of " + std::to_string(body) + " bytes where none is expected";
  const char** keys = nullptr;
  int count = 0;
  const natsStatus s = natsMsgHeader_Keys(msg, &keys, &count);
  if (s == NATS_NOT_FOUND) return "no headers";
  if (s != NATS_OK) return "headers: " + natsText(s);
  free(static_cast<void*>(keys));
  if (count > kMaxHeaders)
    return std::to_string(count) + " headers (at most " + std::to_string(kMaxHeaders) + ")";

  std::string kind, time, counter;
  for (auto [key, max, out] :
       {std::tuple{kHeaderKind, kMaxKind, &kind}, std::tuple{kHeaderNode, kMaxNode, &offence->node},
        std::tuple{kHeaderAddress, kMaxAddress, &offence->address},
        std::tuple{kHeaderRule, kMaxRule, &offence->rule},
        std::tuple{kHeaderTime, kMaxNumber, &time},
        std::tuple{kHeaderCounter, kMaxNumber, &counter}}) {
    if (std::string error = headerField(msg, key, max, out); !error.empty()) return error;
  }
  if (kind == "block")
    offence->kind = Kind::block;
  else if (kind == "unban")
    offence->kind = Kind::unban;
  else
    return "unknown kind " + printable(kind);
  if (!parseNumber(time, &offence->time)) return "time " + printable(time) + " is not a number";
  if (!parseNumber(counter, &offence->counter))
    return "counter " + printable(counter) + " is not a number";
  return checkOffence(*offence);
}

natsMsg* toMessage(const Offence& offence, const std::string& subject) {
  natsMsg* msg = nullptr;
  if (natsMsg_Create(&msg, subject.c_str(), nullptr, nullptr, 0) != NATS_OK) return nullptr;
  const std::string time = std::to_string(offence.time);
  const std::string counter = std::to_string(offence.counter);
  for (auto [key, value] :
       {std::pair{kHeaderKind, kindText(offence.kind)},
        std::pair{kHeaderNode, offence.node.c_str()},
        std::pair{kHeaderAddress, offence.address.c_str()},
        std::pair{kHeaderRule, offence.rule.c_str()}, std::pair{kHeaderTime, time.c_str()},
        std::pair{kHeaderCounter, counter.c_str()}}) {
    if (natsMsgHeader_Set(msg, key, value) != NATS_OK) {
      natsMsg_Destroy(msg);
      return nullptr;
    }
  }
  return msg;
}

// The library asks after every round over the server list: 0.25 s doubling
// up to 10 s, each between half and all of that, so that a fleet that lost
// its server does not come back all at once.
int64_t reconnectDelay(natsConnection*, int attempts, void*) {
  thread_local std::minstd_rand rng(std::random_device{}());
  const int step = std::clamp(attempts - 1, 0, 6);
  const int64_t full = std::min<int64_t>(250LL << step, 10000);
  return full / 2 + static_cast<int64_t>(rng() % static_cast<uint64_t>(full / 2 + 1));
}

void connectedLater(natsConnection*, void*) {}

// Acknowledgements of published offences arrive on a library thread with
// the JetStream context they belong to; the book of that context's Fleet,
// while it runs, notes them. Looking the book up under one lock means an
// acknowledgement that comes late finds no Fleet rather than a freed one.
struct AckBook {
  std::vector<uint64_t> stored;  // message numbers the server confirmed
  std::string error;             // the first failure the server reported
};
std::mutex ackLock;
std::map<jsCtx*, AckBook*>& ackBooks() {
  static auto* books = new std::map<jsCtx*, AckBook*>;
  return *books;
}

void onPublished(jsCtx* js, natsMsg* msg, jsPubAck* ack, jsPubAckErr* failure, void*) {
  {
    std::lock_guard<std::mutex> hold(ackLock);
    auto it = ackBooks().find(js);
    if (it != ackBooks().end()) {
      AckBook& book = *it->second;
      const char* id = nullptr;
      if (ack && !failure && natsMsgHeader_Get(msg, "Nats-Msg-Id", &id) == NATS_OK) {
        // The id ends in the message number after the last '-'.
        const std::string_view text(id);
        uint64_t number = 0;
        const size_t dash = text.rfind('-');
        const std::string_view digits = text.substr(dash == std::string_view::npos ? 0 : dash + 1);
        if (std::from_chars(digits.data(), digits.data() + digits.size(), number).ec == std::errc())
          book.stored.push_back(number);
      } else if (failure && book.error.empty()) {
        book.error = failure->ErrText && *failure->ErrText ? failure->ErrText
                                                           : natsStatus_GetText(failure->Err);
      }
    }
  }
  natsMsg_Destroy(msg);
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

// ---------------------------------------------------------------------------

std::string checkFleetSettings(FleetSettings& s) {
  if (!s.enable) return "";
  if (trim(s.url).empty()) s.url = kDefaultUrl;
  for (const std::string& url : splitUrls(s.url)) {
    if (url.empty())
      return "fleet url " + myloger::quote(redactedUrls(s.url)) + " holds an empty entry";
    if (std::any_of(url.begin(), url.end(),
                    [](char c) { return isspace(static_cast<unsigned char>(c)); }))
      return "fleet url " + myloger::quote(redactedUrls(url)) + " holds a blank";
  }
  if (s.node.empty()) {
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0)
      return "fleet node: no host name (" + common::errorText(errno) + ") - set <node>";
    s.node = host;
    if (!isNodeName(s.node))
      return "fleet node: the host name " + printable(s.node) +
             " is no node name (1 to 64 letters, digits, '-' and '.') - set <node>";
  } else if (!isNodeName(s.node)) {
    return "fleet node " + printable(s.node) +
           " is no node name (1 to 64 letters, digits, '-' and '.')";
  }
  if (s.stream.empty()) s.stream = "ULVO";
  if (!isStreamName(s.stream))
    return "fleet stream " + printable(s.stream) +
           " is no stream name (1 to 64 letters, digits, '-' and '_')";
  if (s.subject.empty()) s.subject = "ulvo.offences";
  if (!isSubject(s.subject))
    return "fleet subject " + printable(s.subject) +
           " is no subject (words of letters, digits, '-' and '_' joined by '.')";
  if (!s.credentials.empty()) {
    if (std::string error = checkPrivateFile(s.credentials, "credentials"); !error.empty())
      return error;
    Credentials creds;
    if (std::string error = loadCredentials(s.credentials, &creds); !error.empty()) return error;
  }
  if (!s.ca.empty())
    if (std::string error = checkReadableFile(s.ca, "ca"); !error.empty()) return error;
  if (s.cert.empty() != s.key.empty()) return "fleet cert and key go together: set both or neither";
  if (!s.cert.empty()) {
    if (std::string error = checkReadableFile(s.cert, "cert"); !error.empty()) return error;
    if (std::string error = checkPrivateFile(s.key, "key"); !error.empty()) return error;
  }
  if (s.buffer == 0) s.buffer = 10000;
  return "";
}

std::string checkOffence(const Offence& o) {
  const Address address = parseAddress(o.address);
  if (address.text.empty() || address.text != o.address)
    return "address " + printable(o.address) + " is not a plain IP address";
  if (!address.blockable)
    return "address " + o.address + " is unspecified, loopback, multicast or broadcast";
  if (o.rule.empty() || o.rule.size() > kMaxRule ||
      !std::all_of(o.rule.begin(), o.rule.end(), isRuleByte))
    return "rule " + printable(o.rule) + " is empty, longer than " + std::to_string(kMaxRule) +
           " bytes or holds control characters, '\"' or '\\'";
  if (!isNodeName(o.node)) return "node " + printable(o.node) + " is no node name";
  if (o.time < 0) return "time " + std::to_string(o.time) + " is negative";
  if (o.counter < 1) return "counter " + std::to_string(o.counter) + " is below 1";
  return "";
}

std::string localRule(const Offence& o) { return common::quoted("fleet:" + o.node + ":" + o.rule); }

bool isFleetRule(std::string_view rule) { return rule.starts_with("\"fleet:"); }

// ---------------------------------------------------------------------------

struct Fleet::State {
  struct Pending {
    Offence offence;
    uint64_t id;  // with idPrefix the message id that lets the server drop a resent copy
  };

  FleetSettings settings;
  const myloger::Loger* loger = nullptr;
  Deliver deliver;
  std::string where;     // the URLs for log lines
  std::string idPrefix;  // node and start time

  natsOptions* opts = nullptr;
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  natsSubscription* sub = nullptr;  // the receiver thread's
  AckBook acks;                     // under ackLock

  std::mutex mu;
  std::condition_variable wake;
  std::deque<Pending> buffer;
  uint64_t nextId = 0;
  uint64_t dropped = 0;
  bool stopping = false;
  bool ready = false;    // stream and consumer checked on the present connection
  bool recheck = false;  // a publish failed: check stream and consumer again
  bool joined = false;   // the first check succeeded
  bool sendFailing = false, receiveFailing = false;

  std::thread publisher, receiver;

  ~State() {
    if (js) {
      std::lock_guard<std::mutex> hold(ackLock);
      ackBooks().erase(js);
    }
    if (sub) natsSubscription_Destroy(sub);
    if (js) jsCtx_Destroy(js);
    if (nc) natsConnection_Destroy(nc);
    if (opts) natsOptions_Destroy(opts);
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
      loger->Warn("Fleet cannot reach NATS at " + where + " - " + why +
                  " - local blocking goes on, blocks for the fleet are kept until it is back");
    if (back) loger->Info("Fleet reaches NATS at " + where + " again");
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

  std::string setup();
  std::string send(const std::vector<Pending>& batch, std::vector<bool>* stored);
  bool handle(natsMsgList& list, int i);
  void publishLoop();
  void receiveLoop();
};

// Makes sure the stream and this node's consumer exist and binds the pull
// subscription; an existing subscription stays when both were there.
std::string Fleet::State::setup() {
  const FleetSettings& s = settings;
  jsErrCode code = static_cast<jsErrCode>(0);
  jsStreamInfo* si = nullptr;
  natsStatus status = js_GetStreamInfo(&si, js, s.stream.c_str(), nullptr, &code);
  if (si) jsStreamInfo_Destroy(si);
  bool fresh = false;
  if (status == NATS_NOT_FOUND) {
    jsStreamConfig sc;
    jsStreamConfig_Init(&sc);
    const char* subjects[] = {s.subject.c_str()};
    sc.Name = s.stream.c_str();
    sc.Description = "ulvo fleet offences";
    sc.Subjects = subjects;
    sc.SubjectsLen = 1;
    sc.Retention = js_LimitsPolicy;
    sc.MaxAge = kMaxAge;
    sc.MaxBytes = kMaxBytes;
    sc.MaxMsgSize = kMaxMsgSize;
    sc.Discard = js_DiscardOld;
    sc.Storage = js_FileStorage;
    sc.Duplicates = kDuplicateWindow;
    code = static_cast<jsErrCode>(0);
    status = js_AddStream(&si, js, &sc, nullptr, &code);
    if (si) jsStreamInfo_Destroy(si);
    if (status != NATS_OK)
      return "cannot create stream " + s.stream + ": " + natsText(status, code);
    loger->Info("Fleet created stream " + s.stream + " for subject " + s.subject);
    fresh = true;
  } else if (status != NATS_OK) {
    return "stream " + s.stream + ": " + natsText(status, code);
  }

  const std::string durable = durableName(s.node);
  jsConsumerInfo* ci = nullptr;
  code = static_cast<jsErrCode>(0);
  status = js_GetConsumerInfo(&ci, js, s.stream.c_str(), durable.c_str(), nullptr, &code);
  if (ci) jsConsumerInfo_Destroy(ci);
  if (status == NATS_NOT_FOUND) {
    const std::string description = "ulvo node " + s.node;
    jsConsumerConfig cc;
    jsConsumerConfig_Init(&cc);
    cc.Durable = durable.c_str();
    cc.Description = description.c_str();
    cc.DeliverPolicy = js_DeliverByStartTime;
    cc.OptStartTime = (static_cast<int64_t>(::time(nullptr)) - kNewNodeLookBack) * kSecond;
    cc.AckPolicy = js_AckExplicit;
    cc.AckWait = kAckWait;
    cc.MaxAckPending = kMaxAckPending;
    cc.FilterSubject = s.subject.c_str();
    code = static_cast<jsErrCode>(0);
    status = js_AddConsumer(&ci, js, s.stream.c_str(), &cc, nullptr, &code);
    if (ci) jsConsumerInfo_Destroy(ci);
    if (status != NATS_OK)
      return "cannot create consumer " + durable + ": " + natsText(status, code);
    fresh = true;
  } else if (status != NATS_OK) {
    return "consumer " + durable + ": " + natsText(status, code);
  }

  if (sub && !fresh) return "";
  if (sub) natsSubscription_Destroy(sub);
  sub = nullptr;
  jsSubOptions so;
  jsSubOptions_Init(&so);
  so.Stream = s.stream.c_str();
  so.Consumer = durable.c_str();
  code = static_cast<jsErrCode>(0);
  status = js_PullSubscribe(&sub, js, s.subject.c_str(), durable.c_str(), nullptr, &so, &code);
  if (status != NATS_OK) {
    sub = nullptr;
    return "cannot bind consumer " + durable + ": " + natsText(status, code);
  }
  return "";
}

// Publishes the batch without waiting between messages, then waits for the
// server's acknowledgements; stored tells which it confirmed. An error text
// when the server refused one or could not be reached.
std::string Fleet::State::send(const std::vector<Pending>& batch, std::vector<bool>* stored) {
  {
    std::lock_guard<std::mutex> hold(ackLock);
    acks.stored.clear();
    acks.error.clear();
  }
  std::string error;
  for (const Pending& p : batch) {
    natsMsg* msg = toMessage(p.offence, settings.subject);
    if (!msg) {
      error = "cannot build a message";
      break;
    }
    const std::string id = idPrefix + std::to_string(p.id);
    jsPubOptions po;
    jsPubOptions_Init(&po);
    po.MsgId = id.c_str();
    po.ExpectStream = settings.stream.c_str();
    const natsStatus status = js_PublishMsgAsync(js, &msg, &po);
    natsMsg_Destroy(msg);  // no-op when the library took it
    if (status != NATS_OK) {
      error = "publish failed: " + natsText(status);
      break;
    }
  }
  jsPubOptions wait;
  jsPubOptions_Init(&wait);
  wait.MaxWait = kPublishWaitMs;
  if (const natsStatus status = js_PublishAsyncComplete(js, &wait); status != NATS_OK) {
    // Forget the unanswered ones; they go again with the same ids, and the
    // server drops a copy it already has.
    natsMsgList pending{};
    if (js_PublishAsyncGetPendingList(&pending, js) == NATS_OK) natsMsgList_Destroy(&pending);
    if (error.empty()) error = "no acknowledgement: " + natsText(status);
  }
  std::vector<uint64_t> ids;
  {
    std::lock_guard<std::mutex> hold(ackLock);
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
  return error;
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
    const std::string error = send(batch, &stored);
    hold.lock();
    // What was not stored goes back to the front, so the order holds;
    // should the buffer have filled up meanwhile, these are the oldest and
    // the first to go.
    for (size_t i = batch.size(); i-- > 0;) {
      if (stored[i]) continue;
      if (buffer.size() < settings.buffer)
        buffer.push_front(std::move(batch[i]));
      else
        ++dropped;
    }
    if (error.empty()) {
      backoff.reset();
      const uint64_t n = dropped;
      dropped = 0;
      hold.unlock();
      health(&State::sendFailing, false);
      if (n > 0)
        loger->Warn("Fleet buffer was full - dropped the " + std::to_string(n) +
                    " oldest blocks for the fleet");
      hold.lock();
      continue;
    }
    ready = false;
    recheck = true;
    hold.unlock();
    health(&State::sendFailing, true, error);
    hold.lock();
    wake.wait_for(hold, backoff.take(), [&] { return stopping; });
  }
}

// One received message; false when the fleet stops before it is delivered.
bool Fleet::State::handle(natsMsgList& list, int i) {
  natsMsg* msg = list.Msgs[i];
  Offence offence;
  if (std::string error = fromMessage(msg, &offence); !error.empty()) {
    std::string seq = "?";
    jsMsgMetaData* meta = nullptr;
    if (natsMsg_GetMetaData(&meta, msg) == NATS_OK) {
      seq = std::to_string(meta->Sequence.Stream);
      jsMsgMetaData_Destroy(meta);
    }
    loger->Warn("Fleet drop message " + seq + " of stream " + settings.stream + ": " + error);
    natsMsg_Term(msg, nullptr);  // never offered again
    return true;
  }
  if (offence.node == settings.node) {
    natsMsg_Ack(msg, nullptr);
    return true;
  }
  auto progress = Clock::now();
  bool held = false;
  while (!deliver(offence)) {
    if (!held)
      loger->Debug("Fleet holds " + offence.address + " from node " + offence.node +
                   " - no room in the local queue");
    held = true;
    if (pause(kRetryDeliver)) return false;
    // Keep the server from offering this and the rest of the batch again.
    if (Clock::now() - progress >= kProgressEvery) {
      for (int j = i; j < list.Count; ++j) natsMsg_InProgress(list.Msgs[j], nullptr);
      progress = Clock::now();
    }
  }
  loger->Debug("Fleet got " + std::string(kindText(offence.kind)) + " " + offence.address +
               " rule " + localRule(offence) + " counter " + std::to_string(offence.counter));
  natsMsg_Ack(msg, nullptr);
  return true;
}

void Fleet::State::receiveLoop() {
  Backoff backoff(milliseconds(250), milliseconds(10000));
  natsStatistics* stats = nullptr;
  natsStatistics_Create(&stats);
  auto reconnects = [&] {
    uint64_t in = 0, inBytes = 0, out = 0, outBytes = 0, count = 0;
    if (stats && natsConnection_GetStats(nc, stats) == NATS_OK)
      natsStatistics_GetCounts(stats, &in, &inBytes, &out, &outBytes, &count);
    return count;
  };
  uint64_t seenReconnects = reconnects();
  auto checked = Clock::now();
  while (!isStopping()) {
    if (natsConnection_Status(nc) != NATS_CONN_STATUS_CONNECTED) {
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
      if (std::string error = setup(); !error.empty()) {
        health(&State::receiveFailing, true, error);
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
        loger->Info("Fleet joined stream " + settings.stream + " on NATS at " + where +
                    " as node " + settings.node);
      health(&State::receiveFailing, false);
      setReady(true);
    }
    natsMsgList list{};
    jsErrCode code = static_cast<jsErrCode>(0);
    const natsStatus status = natsSubscription_Fetch(&list, sub, kBatch, kFetchWaitMs, &code);
    if (status == NATS_OK || status == NATS_TIMEOUT) {
      backoff.reset();
      health(&State::receiveFailing, false);
    }
    if (status == NATS_OK) {
      int i = 0;
      while (i < list.Count && handle(list, i)) ++i;
      // Stopped midway: the rest goes back to the server at once.
      for (int j = i; j < list.Count; ++j) natsMsg_Nak(list.Msgs[j], nullptr);
      natsMsgList_Destroy(&list);
    } else if (status != NATS_TIMEOUT) {
      natsMsgList_Destroy(&list);
      if (natsConnection_Status(nc) == NATS_CONN_STATUS_CONNECTED) {
        health(&State::receiveFailing, true, "fetch failed: " + natsText(status, code));
        setReady(false);
        pause(backoff.take());
      }
    }
  }
  if (stats) natsStatistics_Destroy(stats);
}

// ---------------------------------------------------------------------------

Fleet::Fleet() = default;

Fleet::~Fleet() { stop(); }

std::string Fleet::start(const FleetSettings& settings, const myloger::Loger& loger,
                         Deliver deliver) {
  stop();
  auto st = std::make_unique<State>();
  st->settings = settings;
  st->settings.enable = true;
  if (std::string error = checkFleetSettings(st->settings); !error.empty()) return error;
  const FleetSettings& s = st->settings;
  st->loger = &loger;
  st->deliver = std::move(deliver);
  st->where = redactedUrls(s.url);
  st->idPrefix = s.node + "-" +
                 std::to_string(std::chrono::system_clock::now().time_since_epoch().count()) + "-";

  auto fail = [&](const std::string& what, natsStatus status) {
    std::string text = "fleet " + what + ": " + natsText(status);
    if (const char* last = nats_GetLastError(nullptr); last && *last)
      text += " - " + std::string(last);
    return text;
  };
  natsStatus status = natsOptions_Create(&st->opts);
  if (status != NATS_OK) return fail("options", status);
  natsOptions* opts = st->opts;

  const std::vector<std::string> urls = splitUrls(s.url);
  std::vector<const char*> servers;
  for (const std::string& url : urls) servers.push_back(url.c_str());
  status = natsOptions_SetServers(opts, servers.data(), static_cast<int>(servers.size()));
  if (status != NATS_OK) return fail("url " + myloger::quote(st->where), status);

  const std::string name = "ulvo " + s.node;
  natsOptions_SetName(opts, name.c_str());
  natsOptions_SetTimeout(opts, 2000);
  natsOptions_SetPingInterval(opts, 10000);  // a dead link is noticed within half a minute
  natsOptions_SetMaxPingsOut(opts, 3);
  natsOptions_SetMaxReconnect(opts, -1);
  natsOptions_SetCustomReconnectDelay(opts, reconnectDelay, nullptr);
  // With a callback the first connect goes on in the background instead of
  // blocking start(); the receiver notices the connection by polling.
  natsOptions_SetRetryOnFailedConnect(opts, true, connectedLater, nullptr);
  natsOptions_SetFailRequestsOnDisconnect(opts, true);

  if (!s.credentials.empty()) {
    Credentials creds;
    if (std::string error = loadCredentials(s.credentials, &creds); !error.empty()) return error;
    switch (creds.type) {
      case Credentials::Type::creds:
        status = natsOptions_SetUserCredentialsFromFiles(opts, s.credentials.c_str(), nullptr);
        break;
      case Credentials::Type::token:
        status = natsOptions_SetToken(opts, creds.secret.c_str());
        break;
      case Credentials::Type::user:
        status = natsOptions_SetUserInfo(opts, creds.name.c_str(), creds.secret.c_str());
        break;
    }
    if (status != NATS_OK) return fail("credentials " + myloger::quote(s.credentials), status);
  }
  if (!s.ca.empty() || !s.cert.empty()) {
    if ((status = natsOptions_SetSecure(opts, true)) != NATS_OK) return fail("TLS", status);
  }
  if (!s.ca.empty() &&
      (status = natsOptions_LoadCATrustedCertificates(opts, s.ca.c_str())) != NATS_OK)
    return fail("ca " + myloger::quote(s.ca), status);
  if (!s.cert.empty() &&
      (status = natsOptions_LoadCertificatesChain(opts, s.cert.c_str(), s.key.c_str())) != NATS_OK)
    return fail("cert " + myloger::quote(s.cert), status);

  status = natsConnection_Connect(&st->nc, opts);
  if (status == NATS_NOT_YET_CONNECTED) {
    std::string why = "not connected at start";
    const char* last = nullptr;
    if (natsConnection_GetLastError(st->nc, &last) != NATS_OK && last && *last)
      why += " (" + std::string(last) + ")";
    st->health(&State::receiveFailing, true, why);
  } else if (status != NATS_OK) {
    st->nc = nullptr;
    return fail("connect to " + st->where, status);
  }
  jsOptions jo;
  jsOptions_Init(&jo);
  jo.Wait = kApiWaitMs;
  jo.PublishAsync.AckHandler = onPublished;
  jo.PublishAsync.MaxPending = 4 * kWindow;
  if ((status = natsConnection_JetStream(&st->js, st->nc, &jo)) != NATS_OK)
    return fail("JetStream", status);
  {
    std::lock_guard<std::mutex> hold(ackLock);
    ackBooks()[st->js] = &st->acks;
  }

  State* state = st.get();
  state->publisher = std::thread([state] { state->publishLoop(); });
  state->receiver = std::thread([state] { state->receiveLoop(); });
  st_ = std::move(st);
  return "";
}

void Fleet::publish(Offence offence) {
  State* st = st_.get();
  if (!st) return;
  offence.node = st->settings.node;
  if (offence.time == 0) offence.time = static_cast<int64_t>(::time(nullptr));
  std::string& rule = offence.rule;
  if (rule.size() >= 2 && rule.front() == '"' && rule.back() == '"')
    rule = rule.substr(1, rule.size() - 2);
  // Rule names are free text in config.xml: made to fit rather than refused.
  if (rule.size() > kMaxRule) rule.resize(kMaxRule);
  std::replace_if(
      rule.begin(), rule.end(), [](char c) { return !isRuleByte(c); }, '_');
  if (rule.empty()) rule = "unnamed";
  if (const Address a = parseAddress(offence.address); !a.text.empty()) offence.address = a.text;
  if (std::string error = checkOffence(offence); !error.empty()) {
    st->loger->Warn("Fleet not publishing " + printable(offence.address) + ": " + error);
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
  if (natsConnection_Status(st_->nc) == NATS_CONN_STATUS_CONNECTED)
    natsConnection_FlushTimeout(st_->nc, 1000);
  if (!st_->buffer.empty())
    st_->loger->Warn("Fleet stopped with " + std::to_string(st_->buffer.size()) +
                     " blocks not sent to the fleet");
  st_.reset();
}

}  // namespace fleet
