// The metrics listener: serves GET /metrics over HTTP for Prometheus,
// through libmicrohttpd on one thread of its own; any other request gets
// 404. The text is made first (control/handler.h: a copy on the blocker
// thread, as for ulvoctl metrics) and only then handed to the library,
// which sends it at the client's pace: a slow client holds a connection,
// never the blocker. Connections (in all and per address), their idle time
// and the memory each may take are bounded.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "common/result.h"

namespace metrics {

struct HttpLimits {
  unsigned connections = 32;
  unsigned perAddress = 8;
  unsigned idleSeconds = 10;
  size_t memoryPerConnection = 16 * 1024;  // the request and the headers of the reply
};

using Text = std::function<common::Result<std::string>()>;

struct Listener;

// Holds a running listener; destroying it closes the socket and every
// connection.
struct ListenerHandle {
  std::unique_ptr<Listener> listener;
  ListenerHandle();
  ListenerHandle(ListenerHandle&&) noexcept;
  ListenerHandle& operator=(ListenerHandle&&) noexcept;
  ~ListenerHandle();
  explicit operator bool() const { return listener != nullptr; }
};

// Listens on listen ("host:port" or "[v6addr]:port", as a honeypot's bind;
// a host is required, so that the daemon never serves every address by
// accident) and serves text() on GET /metrics. An empty listen gives an
// empty handle; the error names the address and the reason.
common::Result<ListenerHandle> startListener(const std::string& listen, Text text,
                                             const HttpLimits& limits = HttpLimits{});

// The Debug line of a started listener.
std::string listenerMessage(const std::string& listen);

}  // namespace metrics
