#include "manager/hostname.h"

#include <ares.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "common/address.h"

namespace manager {

namespace {

using Clock = std::chrono::steady_clock;
using Addr16 = std::array<unsigned char, 16>;

// An address in its 16-byte form, IPv4 as IPv4-mapped IPv6, so that an
// IPv4 address equals its ::ffff:a.b.c.d text.
Addr16 mapped(const in_addr& v4) {
  Addr16 a{};
  a[10] = a[11] = 0xff;
  std::memcpy(a.data() + 12, &v4, 4);
  return a;
}

Addr16 mapped(const in6_addr& v6) {
  Addr16 a{};
  std::memcpy(a.data(), &v6, 16);
  return a;
}

struct ParsedIP {
  int family = AF_UNSPEC;
  in_addr v4{};
  in6_addr v6{};
  Addr16 key{};
};

// Dotted-decimal IPv4 with four parts, or IPv6 text without a zone.
std::optional<ParsedIP> parseIP(const std::string& text) {
  std::optional<common::Address> a = common::parseAddress(text);
  if (!a) return std::nullopt;
  ParsedIP p;
  if (a->v6) {
    p.family = AF_INET6;
    std::memcpy(&p.v6, a->bytes.data(), sizeof p.v6);
    p.key = mapped(p.v6);
  } else {
    p.family = AF_INET;
    std::memcpy(&p.v4, a->bytes.data(), sizeof p.v4);
    p.key = mapped(p.v4);
  }
  return p;
}

// A c-ares channel; destroying it runs the callbacks of unfinished
// look-ups.
class AresChannel {
 public:
  explicit AresChannel(const Resolver& resolver) {
    static std::once_flag once;
    std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });

    // A burst of look-ups can lose datagrams (a full receive buffer at
    // either end). A try without an answer after a second is sent again,
    // the wait doubling each round (1, 2, 4 s), so a lost datagram costs
    // about a second and not the whole deadline.
    ares_options opts{};
    opts.timeout = 1000;
    opts.tries = 3;
    int mask = ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES;
    char dnsOnly[] = "b";
    if (!resolver.servers.empty()) {
      // Only the given servers, and no hosts file.
      opts.lookups = dnsOnly;
      mask |= ARES_OPT_LOOKUPS;
    }
    if (ares_init_options(&channel_, &opts, mask) != ARES_SUCCESS) {
      channel_ = nullptr;
      return;
    }
    if (!resolver.servers.empty() &&
        ares_set_servers_ports_csv(channel_, resolver.servers.c_str()) != ARES_SUCCESS) {
      ares_destroy(channel_);
      channel_ = nullptr;
    }
  }
  ~AresChannel() {
    if (!channel_) return;
    ares_cancel(channel_);
    ares_destroy(channel_);
  }
  AresChannel(const AresChannel&) = delete;
  AresChannel& operator=(const AresChannel&) = delete;

  ares_channel get() const { return channel_; }

  // Drives the channel until done is set or the deadline passes.
  // Returns whether done was reached in time.
  bool wait(const bool& done, Clock::time_point deadline) {
    return drive([&] { return done; }, deadline, -1);
  }

  // The same for a condition, returning early (with the condition's
  // value) once wakeFd, when given, is readable.
  template <class Done>
  bool drive(const Done& done, Clock::time_point deadline, int wakeFd) {
    while (!done()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;

      // c-ares may want to run its own retry timer sooner than our deadline.
      timeval maxtv{static_cast<time_t>(left.count() / 1000),
                    static_cast<suseconds_t>((left.count() % 1000) * 1000)};
      timeval tv{};
      timeval* next = ares_timeout(channel_, &maxtv, &tv);
      int timeoutMs = static_cast<int>(next->tv_sec * 1000 + (next->tv_usec + 999) / 1000);

      ares_socket_t socks[ARES_GETSOCK_MAXNUM];
      int bits = ares_getsock(channel_, socks, ARES_GETSOCK_MAXNUM);
      std::vector<pollfd> fds;
      if (wakeFd >= 0) fds.push_back(pollfd{wakeFd, POLLIN, 0});
      for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
        short events = 0;
        if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
        if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
        if (events) fds.push_back(pollfd{socks[i], events, 0});
      }
      int n = ::poll(fds.data(), fds.size(), timeoutMs);
      if (n < 0 && errno != EINTR) return false;
      if (n <= 0) {
        // Timer only: lets c-ares retry or give up on its own schedule.
        ares_process_fd(channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
        continue;
      }
      for (const pollfd& p : fds) {
        if (!p.revents || p.fd == wakeFd) continue;
        bool readable = p.revents & (POLLIN | POLLERR | POLLHUP);
        bool writable = p.revents & (POLLOUT | POLLERR | POLLHUP);
        ares_process_fd(channel_, readable ? p.fd : ARES_SOCKET_BAD,
                        writable ? p.fd : ARES_SOCKET_BAD);
      }
      if (wakeFd >= 0 && fds[0].revents) return done();
    }
    return true;
  }

 private:
  ares_channel channel_ = nullptr;
};

}  // namespace

// The first name of an address from the hostent c-ares gives. From a DNS
// answer, c-ares lists every PTR name in answer order in h_aliases and
// leaves the last one in h_name; from the hosts file, h_name is the
// entry's first name. The first name is therefore h_aliases[0] when h_name
// repeats the last alias, else h_name.
std::optional<std::string> firstReverseName(const hostent* host) {
  if (!host || !host->h_name) return std::nullopt;
  char** aliases = host->h_aliases;
  size_t count = 0;
  while (aliases && aliases[count]) ++count;
  if (count > 0 && std::strcmp(aliases[count - 1], host->h_name) == 0)
    return std::string(aliases[0]);
  return std::string(host->h_name);
}

struct LookAhead::Channel {
  explicit Channel(const Resolver& resolver) : ares(resolver) {}
  AresChannel ares;
};

struct LookAhead::Query {
  ares_channel channel = nullptr;
  std::optional<ParsedIP> parsed;
  Clock::time_point deadline;
  int waits = 0;         // starts not yet finished
  int pending = 0;       // c-ares callbacks still due
  bool done = false;     // the result is final
  bool dropped = false;  // nobody waits any more: start nothing new
  HostName result;
};

namespace {

using Query = LookAhead::Query;

void onForward(void* arg, int status, int, ares_addrinfo* res) {
  auto* q = static_cast<Query*>(arg);
  --q->pending;
  if (status == ARES_SUCCESS && res && !q->dropped) {
    for (ares_addrinfo_node* n = res->nodes; n && !q->result.confirmed; n = n->ai_next) {
      Addr16 a{};
      if (n->ai_family == AF_INET)
        a = mapped(reinterpret_cast<sockaddr_in*>(n->ai_addr)->sin_addr);
      else if (n->ai_family == AF_INET6)
        a = mapped(reinterpret_cast<sockaddr_in6*>(n->ai_addr)->sin6_addr);
      else
        continue;
      q->result.confirmed = a == q->parsed->key;
    }
  }
  if (res) ares_freeaddrinfo(res);
  q->done = true;
}

void onReverse(void* arg, int status, int, hostent* host) {
  auto* q = static_cast<Query*>(arg);
  --q->pending;
  std::optional<std::string> first = status == ARES_SUCCESS ? firstReverseName(host) : std::nullopt;
  if (q->dropped || !first || first->empty()) {
    q->done = true;
    return;
  }
  std::string name = std::move(*first);
  if (name.back() == '.') name.pop_back();
  if (name.empty()) {  // the name was "."
    q->done = true;
    return;
  }
  q->result.name = std::move(name);
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  ++q->pending;
  ares_getaddrinfo(q->channel, q->result.name.c_str(), nullptr, &hints, onForward, q);
}

}  // namespace

LookAhead::LookAhead(Resolver resolver)
    : resolver_(std::move(resolver)), channel_(std::make_unique<Channel>(resolver_)) {}

LookAhead::~LookAhead() {
  // The callbacks the channel runs as it goes write into the queries.
  channel_.reset();
}

void LookAhead::sweep() {
  queries_.remove_if([](const std::unique_ptr<Query>& q) { return q->dropped && q->pending == 0; });
}

void LookAhead::start(const std::string& ip) {
  sweep();
  if (auto it = byAddress_.find(ip); it != byAddress_.end()) {
    ++it->second->waits;
    return;
  }
  auto q = std::make_unique<Query>();
  q->waits = 1;
  q->channel = channel_->ares.get();
  q->deadline = Clock::now() + resolver_.deadline;
  // Anything that is not an address has no reverse name.
  if (!ip.empty()) q->parsed = parseIP(ip);
  if (!q->parsed || !q->channel) {
    q->done = true;
  } else {
    ++q->pending;
    const ParsedIP& p = *q->parsed;
    if (p.family == AF_INET)
      ares_gethostbyaddr(q->channel, &p.v4, sizeof p.v4, AF_INET, onReverse, q.get());
    else
      ares_gethostbyaddr(q->channel, &p.v6, sizeof p.v6, AF_INET6, onReverse, q.get());
  }
  byAddress_[ip] = q.get();
  queries_.push_back(std::move(q));
}

HostName LookAhead::finish(const std::string& ip) {
  auto it = byAddress_.find(ip);
  if (it == byAddress_.end()) {
    start(ip);
    it = byAddress_.find(ip);
  }
  Query* q = it->second;
  if (!q->done) channel_->ares.wait(q->done, q->deadline);
  // At the deadline: the reverse name if it came, never confirmed.
  HostName result = q->result;
  if (!q->done) result.confirmed = false;
  if (--q->waits == 0) {
    byAddress_.erase(it);
    q->dropped = true;
  }
  return result;
}

bool LookAhead::settle(int wakeFd) {
  Clock::time_point last = Clock::time_point::min();
  for (const auto& [ip, q] : byAddress_)
    if (!q->done) last = std::max(last, q->deadline);
  auto settled = [&] {
    Clock::time_point now = Clock::now();
    for (const auto& [ip, q] : byAddress_)
      if (!q->done && now < q->deadline) return false;
    return true;
  };
  (void)channel_->ares.drive(settled, last, wakeFd);
  return settled();
}

void LookAhead::release(const std::string& ip) {
  auto it = byAddress_.find(ip);
  if (it == byAddress_.end() || --it->second->waits > 0) return;
  it->second->dropped = true;
  byAddress_.erase(it);
}

size_t LookAhead::running() const { return queries_.size(); }

HostName lookUpHostName(const std::string& ip, const Resolver& resolver) {
  LookAhead one(resolver);
  one.start(ip);
  return one.finish(ip);
}

}  // namespace manager
