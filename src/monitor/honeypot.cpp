#include "monitor/honeypot.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "common/address.h"
#include "common/io.h"
#include "common/text.h"
#include "logging/contract.h"

namespace monitor {

namespace {

struct HostPort {
  std::string host, port;
};

// Splits "host:port" and "[host]:port"; an unbracketed host may hold no ":".
common::Result<HostPort> splitHostPort(const std::string& bind) {
  if (!bind.empty() && bind[0] == '[') {
    size_t close = bind.find(']');
    if (close == std::string::npos) return common::fail("missing ']' in address");
    if (close + 1 >= bind.size() || bind[close + 1] != ':')
      return common::fail("missing port in address");
    return HostPort{bind.substr(1, close - 1), bind.substr(close + 2)};
  }
  size_t colon = bind.rfind(':');
  if (colon == std::string::npos) return common::fail("missing port in address");
  std::string host = bind.substr(0, colon);
  if (host.find(':') != std::string::npos) return common::fail("too many colons in address");
  return HostPort{std::move(host), bind.substr(colon + 1)};
}

LowPortBinder& lowPortBinder() {
  static LowPortBinder binder;
  return binder;
}

// A port below 1024 this process may not bind: the binder's socket, made
// listening here.
common::Result<int> listenLow(const addrinfo& ai, bool dualStack) {
  common::Address a;
  int port = 0;
  if (ai.ai_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(ai.ai_addr);
    std::memcpy(a.bytes.data(), &in->sin_addr, sizeof in->sin_addr);
    port = ntohs(in->sin_port);
  } else {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(ai.ai_addr);
    a.v6 = true;
    std::memcpy(a.bytes.data(), &in6->sin6_addr, sizeof in6->sin6_addr);
    port = ntohs(in6->sin6_port);
  }
  const bool any = std::all_of(a.bytes.begin(), a.bytes.end(), [](unsigned char b) { return !b; });
  const std::string text = any ? std::string() : common::addressText(a);
  common::Result<int> fd = lowPortBinder()(a.v6, text, port, dualStack);
  if (!fd.ok()) return common::fail("bind: " + fd.error());
  if (::listen(fd.value(), SOMAXCONN) != 0) {
    std::string error = "listen: " + common::errorText(errno);
    ::close(fd.value());
    return common::fail(std::move(error));
  }
  return fd;
}

// One socket bound and listening on addr, or "{syscall}: {reason}".
common::Result<int> listenOn(const addrinfo& ai, bool dualStack) {
  int fd = ::socket(ai.ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return common::fail("socket: " + common::errorText(errno));
  int on = 1, off = 0;
  const char* step = nullptr;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    step = "setsockopt";
  } else if (dualStack && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
    step = "setsockopt";
  } else if (::bind(fd, ai.ai_addr, ai.ai_addrlen) != 0) {
    step = "bind";
  } else if (::listen(fd, SOMAXCONN) != 0) {
    step = "listen";
  }
  if (step) {
    const int err = errno;
    std::string error = std::string(step) + ": " + common::errorText(err);
    ::close(fd);
    if (err == EACCES && std::string_view(step) == "bind" && lowPortBinder() &&
        (ai.ai_family == AF_INET || ai.ai_family == AF_INET6))
      return listenLow(ai, dualStack);
    return common::fail(std::move(error));
  }
  return fd;
}

// Network errors of the peer that accept passes on; the listener is fine.
bool acceptRetryable(int err) {
  switch (err) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EOPNOTSUPP: return true;
    default: return false;
  }
}

}  // namespace

void setLowPortBinder(LowPortBinder binder) { lowPortBinder() = std::move(binder); }

common::Result<int> listenTCP(const std::string& bind) {
  const std::string prefix = "listen tcp " + bind + ": ";
  common::Result<HostPort> split = splitHostPort(bind);
  if (!split.ok()) return common::fail(prefix + "address " + bind + ": " + split.error());
  const std::string& host = split->host;
  std::string& port = split->port;
  if (port.empty()) port = "0";

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    std::string reason =
        rc == EAI_SYSTEM ? common::errorText(errno) : common::lowerFirst(gai_strerror(rc));
    return common::fail(prefix + "lookup " + (host.empty() ? port : host) + ": " + reason);
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> hold(res, &::freeaddrinfo);

  std::vector<const addrinfo*> candidates;
  for (const addrinfo* ai = res; ai; ai = ai->ai_next) candidates.push_back(ai);
  // Without a host, one IPv6 socket that also takes IPv4 covers every local
  // address; the IPv4 wildcard is the way out on a host without IPv6.
  // A named host listens on its first IPv4 address when it has one: blocks
  // are IPv4 rules, and a name such as localhost often lists ::1 first.
  const int preferred = host.empty() ? AF_INET6 : AF_INET;
  std::stable_partition(candidates.begin(), candidates.end(),
                        [&](const addrinfo* ai) { return ai->ai_family == preferred; });
  std::string firstError;
  for (const addrinfo* ai : candidates) {
    bool dualStack = host.empty() && ai->ai_family == AF_INET6;
    common::Result<int> fd = listenOn(*ai, dualStack);
    if (fd.ok()) return fd;
    if (firstError.empty()) firstError = fd.error();
  }
  return common::fail(prefix + (firstError.empty() ? "no suitable address found" : firstError));
}

Peer peerAddress(const sockaddr_storage& sa) {
  Peer p;
  common::Address a;
  if (sa.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(sa);
    std::memcpy(a.bytes.data(), &in.sin_addr, sizeof in.sin_addr);
    p.port = std::to_string(ntohs(in.sin_port));
  } else if (sa.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(sa);
    a.v6 = true;
    std::memcpy(a.bytes.data(), &in6.sin6_addr, sizeof in6.sin6_addr);
    p.port = std::to_string(ntohs(in6.sin6_port));
  } else {
    return p;
  }
  // A mapped peer is its IPv4 address; any other as the system writes it.
  p.ip = common::isMapped(a) ? common::addressText(a) : common::systemText(a);
  return p;
}

common::Result<int> launchHoneypot(const conf::HoneypotRule& rule, const logging::Logger& logger) {
  const std::string name = common::quoted(rule.Name);
  logger.Info(contract::kLaunchHoneypot + name + contract::kBindTo + rule.Bind);
  common::Result<int> listener = listenTCP(rule.Bind);
  if (!listener.ok()) return common::fail(name + contract::kFailedStartHoneypot + listener.error());
  return listener;
}

std::string serveHoneypot(conf::HoneypotRule rule, common::ReportQueue& queue,
                          const logging::Logger& logger) {
  common::Result<int> listener = launchHoneypot(rule, logger);
  if (!listener.ok()) return listener.error();
  const common::Stop never;
  return serveListener(rule, listener.value(), queue, logger, never);
}

std::string serveListener(const conf::HoneypotRule& honeypot, int listener,
                          common::ReportQueue& queue, const logging::Logger& logger,
                          const common::Stop& stop) {
  conf::HoneypotRule rule = honeypot;
  const std::string caught = rule.Name;  // bare, as the reports carry it
  rule.Name = common::quoted(rule.Name);
  // Waits in poll, beside the stop; the accept itself never waits, so a
  // peer gone between the two cannot hold the thread.
  ::fcntl(listener, F_SETFL, ::fcntl(listener, F_GETFL) | O_NONBLOCK);
  for (;;) {
    pollfd waits[2] = {{listener, POLLIN, 0}, {stop.fd(), POLLIN, 0}};
    if (::poll(waits, stop.fd() >= 0 ? 2 : 1, -1) < 0 && errno != EINTR) {
      int err = errno;
      ::close(listener);
      return rule.Name + " Failed accept connection. poll tcp " + rule.Bind + ": " +
             common::errorText(err);
    }
    if (stop.requested()) {
      ::close(listener);
      return "";
    }
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    int conn = ::accept4(listener, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC);
    if (conn < 0) {
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK || acceptRetryable(err)) continue;
      ::close(listener);
      return rule.Name + " Failed accept connection. accept tcp " + rule.Bind + ": " +
             common::errorText(err);
    }
    Peer peer = peerAddress(sa);
    logger.Info(rule.Name + contract::kConnectionFrom + peer.ip + contract::kPort + peer.port);
    queue.put(common::Report{peer.ip, caught, common::Origin::honeypot});
    ::close(conn);  // only now, with the peer on the queue; nothing was read or written
  }
}

}  // namespace monitor
