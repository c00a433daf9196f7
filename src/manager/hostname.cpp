#include "manager/hostname.h"

#include <ares.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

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

// A server as c-ares was given it: the address and the ports it is asked
// on.
struct Server {
  Addr16 address{};
  int udpPort = 53, tcpPort = 53;
};

// The 16-byte form and port of a socket address; nullopt for other
// families.
std::optional<std::pair<Addr16, int>> peerOf(const sockaddr* sa, socklen_t len) {
  if (sa->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return std::pair{mapped(in->sin_addr), static_cast<int>(ntohs(in->sin_port))};
  }
  if (sa->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    return std::pair{mapped(in6->sin6_addr), static_cast<int>(ntohs(in6->sin6_port))};
  }
  return std::nullopt;
}

// A c-ares channel; destroying it runs the callbacks of unfinished
// look-ups. Its sockets go through functions of its own, which note when
// a server refuses (ICMP port unreachable shows as ECONNREFUSED on the
// socket): c-ares takes a refusal only as a failed try and, with many
// queries on one socket, waits out its retry timer for most of them.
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
      return;
    }
    ares_set_socket_functions(channel_, &kSockets, this);
    readServers();
  }
  ~AresChannel() {
    if (!channel_) return;
    ares_cancel(channel_);
    ares_destroy(channel_);
  }
  AresChannel(const AresChannel&) = delete;
  AresChannel& operator=(const AresChannel&) = delete;

  ares_channel get() const { return channel_; }

  // Ends every query, running its callback; with no query left, c-ares
  // closes its sockets.
  void cancel() {
    if (channel_) ares_cancel(channel_);
  }

  // Whether every server has refused a query since t.
  bool refusedSince(Clock::time_point t) const {
    if (refusedAt_.empty()) return false;
    return std::all_of(refusedAt_.begin(), refusedAt_.end(),
                       [t](Clock::time_point at) { return at >= t; });
  }

  // Drives the channel until done() or the deadline; returns whether done()
  // was reached, early (with done()'s value) once one of wakeFds is
  // readable.
  template <class Done>
  bool drive(const Done& done, Clock::time_point deadline, const std::vector<int>& wakeFds) {
    std::vector<pollfd> fds;
    while (!done()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      fds.clear();
      for (int fd : wakeFds) fds.push_back(pollfd{fd, POLLIN, 0});
      addSockets(fds);
      int n = ::poll(fds.data(), fds.size(), timeoutMs(left));
      if (n < 0 && errno != EINTR) return false;
      if (n <= 0) {
        // Timer only: lets c-ares retry or give up on its own schedule.
        ares_process_fd(channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
        continue;
      }
      bool woken = false;
      for (size_t i = 0; i < fds.size(); ++i) {
        const pollfd& p = fds[i];
        if (!p.revents) continue;
        if (i < wakeFds.size()) {
          woken = true;
          continue;
        }
        bool readable = p.revents & (POLLIN | POLLERR | POLLHUP);
        bool writable = p.revents & (POLLOUT | POLLERR | POLLHUP);
        ares_process_fd(channel_, readable ? p.fd : ARES_SOCKET_BAD,
                        writable ? p.fd : ARES_SOCKET_BAD);
      }
      if (woken) return done();
    }
    return true;
  }

 private:
  // The channel's sockets, as c-ares wants them watched, appended to fds.
  void addSockets(std::vector<pollfd>& fds) const {
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    int bits = ares_getsock(channel_, socks, ARES_GETSOCK_MAXNUM);
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
      if (events) fds.push_back(pollfd{socks[i], events, 0});
    }
  }

  // c-ares may want to run its own retry timer sooner than our deadline.
  int timeoutMs(std::chrono::milliseconds left) const {
    timeval maxtv{static_cast<time_t>(left.count() / 1000),
                  static_cast<suseconds_t>((left.count() % 1000) * 1000)};
    timeval tv{};
    timeval* next = ares_timeout(channel_, &maxtv, &tv);
    return static_cast<int>(next->tv_sec * 1000 + (next->tv_usec + 999) / 1000);
  }

  void readServers() {
    ares_addr_port_node* list = nullptr;
    if (ares_get_servers_ports(channel_, &list) != ARES_SUCCESS) return;
    for (const ares_addr_port_node* n = list; n; n = n->next) {
      Server server;
      if (n->family == AF_INET) {
        server.address = mapped(n->addr.addr4);
      } else if (n->family == AF_INET6) {
        in6_addr v6;
        std::memcpy(&v6, &n->addr.addr6, sizeof v6);
        server.address = mapped(v6);
      } else {
        continue;
      }
      if (n->udp_port) server.udpPort = n->udp_port;
      if (n->tcp_port) server.tcpPort = n->tcp_port;
      servers_.push_back(server);
    }
    ares_free_data(list);
    refusedAt_.assign(servers_.size(), Clock::time_point::min());
  }

  void connected(ares_socket_t s, const sockaddr* sa, socklen_t len) {
    std::optional<std::pair<Addr16, int>> peer = peerOf(sa, len);
    if (!peer) return;
    for (size_t i = 0; i < servers_.size(); ++i)
      if (servers_[i].address == peer->first &&
          (servers_[i].udpPort == peer->second || servers_[i].tcpPort == peer->second)) {
        serverOf_[s] = i;
        return;
      }
  }

  // Notes a refusal when the call on s failed with it; keeps errno for
  // c-ares.
  void failed(ares_socket_t s) {
    const int error = errno;
    if (error == ECONNREFUSED)
      if (auto it = serverOf_.find(s); it != serverOf_.end()) refusedAt_[it->second] = Clock::now();
    errno = error;
  }

  static AresChannel& of(void* self) { return *static_cast<AresChannel*>(self); }
  static const ares_socket_functions kSockets;

  ares_channel channel_ = nullptr;
  std::vector<Server> servers_;
  std::vector<Clock::time_point> refusedAt_;  // per server; min() while it never refused
  std::unordered_map<ares_socket_t, size_t> serverOf_;
};

const ares_socket_functions AresChannel::kSockets = {
    // c-ares leaves sockets it did not open as they are: they must not
    // block, nor reach the firewall programs the daemon runs.
    [](int domain, int type, int protocol, void*) -> ares_socket_t {
      ares_socket_t s = ::socket(domain, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
      if (s >= 0 && type == SOCK_STREAM) {
        int on = 1;
        (void)::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      }
      return s;
    },
    [](ares_socket_t s, void* self) -> int {
      of(self).serverOf_.erase(s);
      return ::close(s);
    },
    [](ares_socket_t s, const sockaddr* sa, ares_socklen_t len, void* self) -> int {
      of(self).connected(s, sa, len);
      int r = ::connect(s, sa, len);
      if (r < 0) of(self).failed(s);
      return r;
    },
    [](ares_socket_t s, void* buf, size_t size, int flags, sockaddr* from, ares_socklen_t* len,
       void* self) -> ares_ssize_t {
      ssize_t r = ::recvfrom(s, buf, size, flags, from, len);
      if (r < 0) of(self).failed(s);
      return r;
    },
    [](ares_socket_t s, const iovec* iov, int count, void* self) -> ares_ssize_t {
      ssize_t r = ::writev(s, iov, count);
      if (r < 0) of(self).failed(s);
      return r;
    },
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
  Clock::time_point started, deadline;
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
  if (status == ARES_SUCCESS && res && !q->dropped && !q->done) {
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
  if (q->dropped || q->done || !first || first->empty()) {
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

bool LookAhead::over(const Query& q, Clock::time_point now) const {
  return q.done || now >= q.deadline || channel_->ares.refusedSince(q.started);
}

size_t LookAhead::waiting(Clock::time_point now) const {
  return static_cast<size_t>(std::count_if(byAddress_.begin(), byAddress_.end(),
                                           [&](const auto& e) { return !over(*e.second, now); }));
}

void LookAhead::start(const std::string& ip) {
  queries_.remove_if([](const std::unique_ptr<Query>& q) { return q->dropped && q->pending == 0; });
  if (auto it = byAddress_.find(ip); it != byAddress_.end()) {
    ++it->second->waits;
    return;
  }
  auto q = std::make_unique<Query>();
  q->waits = 1;
  q->channel = channel_->ares.get();
  q->started = Clock::now();
  q->deadline = q->started + resolver_.deadline;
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

bool LookAhead::pending(const std::string& ip) const {
  auto it = byAddress_.find(ip);
  return it != byAddress_.end() && !over(*it->second, Clock::now());
}

HostName LookAhead::finish(const std::string& ip) {
  auto it = byAddress_.find(ip);
  if (it == byAddress_.end()) {
    start(ip);
    it = byAddress_.find(ip);
  }
  Query* q = it->second;
  if (!over(*q, Clock::now()))
    channel_->ares.drive([&] { return over(*q, Clock::now()); }, q->deadline, {});
  if (!q->done) {
    // At the deadline or refused: the reverse name if it came, never
    // confirmed; answers that come later are not taken.
    if (!channel_->ares.refusedSince(q->started)) ++expired_;
    q->result.confirmed = false;
    q->done = true;
  }
  HostName result = q->result;
  if (--q->waits == 0) drop(it);
  return result;
}

void LookAhead::wait(const std::vector<int>& wakeFds, Clock::time_point until) {
  const Clock::time_point now = Clock::now();
  const size_t before = waiting(now);
  if (before == 0) return;
  Clock::time_point first = until;
  for (const auto& [ip, q] : byAddress_)
    if (!over(*q, now)) first = std::min(first, q->deadline);
  (void)channel_->ares.drive([&] { return waiting(Clock::now()) < before; }, first, wakeFds);
}

void LookAhead::release(const std::string& ip) {
  auto it = byAddress_.find(ip);
  if (it == byAddress_.end() || --it->second->waits > 0) return;
  drop(it);
}

void LookAhead::drop(std::unordered_map<std::string, Query*>::iterator it) {
  it->second->dropped = true;
  byAddress_.erase(it);
  // With nobody waiting any more, what the resolver still owes is
  // cancelled, and c-ares closes its sockets; left to itself it would hold
  // them until the channel is driven again.
  if (byAddress_.empty()) channel_->ares.cancel();
  queries_.remove_if([](const std::unique_ptr<Query>& q) { return q->dropped && q->pending == 0; });
}

size_t LookAhead::running() const { return queries_.size(); }

HostName lookUpHostName(const std::string& ip, const Resolver& resolver) {
  LookAhead one(resolver);
  one.start(ip);
  return one.finish(ip);
}

}  // namespace manager
