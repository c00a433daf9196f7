#include "manager/hostname.h"

#include <arpa/inet.h>
#include <ares.h>
#include <netinet/in.h>
#include <netdb.h>
#include <poll.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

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
  ParsedIP p;
  if (inet_pton(AF_INET, text.c_str(), &p.v4) == 1) {
    p.family = AF_INET;
    p.key = mapped(p.v4);
    return p;
  }
  if (inet_pton(AF_INET6, text.c_str(), &p.v6) == 1) {
    p.family = AF_INET6;
    p.key = mapped(p.v6);
    return p;
  }
  return std::nullopt;
}

// One c-ares channel for one call, destroyed on every return.
class Channel {
 public:
  explicit Channel(const Resolver& resolver) {
    static std::once_flag once;
    std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });

    ares_options opts{};
    int mask = 0;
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
  ~Channel() {
    if (!channel_) return;
    ares_cancel(channel_);
    ares_destroy(channel_);
  }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  ares_channel get() const { return channel_; }

  // Drives the channel until done is set or the deadline passes.
  // Returns whether done was reached in time.
  bool wait(const bool& done, Clock::time_point deadline) {
    while (!done) {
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
        if (!p.revents) continue;
        bool readable = p.revents & (POLLIN | POLLERR | POLLHUP);
        bool writable = p.revents & (POLLOUT | POLLERR | POLLHUP);
        ares_process_fd(channel_, readable ? p.fd : ARES_SOCKET_BAD,
                        writable ? p.fd : ARES_SOCKET_BAD);
      }
    }
    return true;
  }

 private:
  ares_channel channel_ = nullptr;
};

struct ReverseResult {
  bool done = false;
  std::optional<std::string> first;
};

void onReverse(void* arg, int status, int, hostent* host) {
  auto* r = static_cast<ReverseResult*>(arg);
  r->done = true;
  if (status == ARES_SUCCESS) r->first = firstReverseName(host);
}

struct ForwardResult {
  bool done = false;
  bool ok = false;
  std::vector<Addr16> addrs;  // in the resolver's order
};

void onForward(void* arg, int status, int, ares_addrinfo* res) {
  auto* r = static_cast<ForwardResult*>(arg);
  r->done = true;
  if (status == ARES_SUCCESS && res) {
    r->ok = true;
    for (ares_addrinfo_node* n = res->nodes; n; n = n->ai_next) {
      if (n->ai_family == AF_INET)
        r->addrs.push_back(mapped(reinterpret_cast<sockaddr_in*>(n->ai_addr)->sin_addr));
      else if (n->ai_family == AF_INET6)
        r->addrs.push_back(mapped(reinterpret_cast<sockaddr_in6*>(n->ai_addr)->sin6_addr));
    }
  }
  if (res) ares_freeaddrinfo(res);
}

}  // namespace

// From a DNS answer, c-ares lists every PTR name in answer order in
// h_aliases and leaves the last one in h_name; from the hosts file, h_name
// is the entry's first name. The first name is therefore h_aliases[0] when
// h_name repeats the last alias, else h_name.
std::optional<std::string> firstReverseName(const hostent* host) {
  if (!host || !host->h_name) return std::nullopt;
  char** aliases = host->h_aliases;
  size_t count = 0;
  while (aliases && aliases[count]) ++count;
  if (count > 0 && std::strcmp(aliases[count - 1], host->h_name) == 0) return std::string(aliases[0]);
  return std::string(host->h_name);
}

HostName lookUpHostName(const std::string& ip, const Resolver& resolver) {
  if (ip.empty()) return {};
  const Clock::time_point deadline = Clock::now() + resolver.deadline;

  // Anything that is not an address has no reverse name.
  std::optional<ParsedIP> parsed = parseIP(ip);
  if (!parsed) return {};

  // Declared before the channel: destroying the channel runs the
  // callbacks of unfinished lookups, which write into these.
  ReverseResult reverse;
  ForwardResult forward;
  Channel channel(resolver);
  if (!channel.get()) return {};

  if (parsed->family == AF_INET)
    ares_gethostbyaddr(channel.get(), &parsed->v4, sizeof parsed->v4, AF_INET, onReverse, &reverse);
  else
    ares_gethostbyaddr(channel.get(), &parsed->v6, sizeof parsed->v6, AF_INET6, onReverse,
                       &reverse);
  if (!channel.wait(reverse.done, deadline) || !reverse.first || reverse.first->empty()) return {};

  HostName result;
  result.name = *reverse.first;
  if (result.name.back() == '.') result.name.pop_back();

  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  ares_getaddrinfo(channel.get(), result.name.c_str(), nullptr, &hints, onForward, &forward);
  if (!channel.wait(forward.done, deadline) || !forward.ok) return result;

  for (const Addr16& a : forward.addrs) {
    if (a == parsed->key) {
      result.confirmed = true;
      break;
    }
  }
  return result;
}

}  // namespace manager
