// The metrics listener: serves GET /metrics over HTTP for Prometheus,
// through libmicrohttpd driven by one thread of the listener's own; any
// other request gets 404. The text is made first (control/handler.h: a
// copy on the blocker thread, as for ulvoctl metrics) and only then handed
// to the library, which sends it at the client's pace: a slow client holds
// a connection, never the blocker.
//
// The thread accepts the connections itself, so that an address already
// holding its share is refused before it takes a slot, and while every
// slot is taken new clients wait in the kernel's queue, in turn. A
// connection whose request (line and headers) is not in within
// requestSeconds of its start, or of its previous reply, is closed,
// however it trickles; a silent one after idleSeconds. The memory each
// connection may take is bounded.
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
  unsigned requestSeconds = 5;
  size_t memoryPerConnection = 16 * 1024;  // the request and the headers of the reply
};

using Text = std::function<common::Result<std::string>()>;

struct Listener;

// Holds a running listener; destroying it (or reset) stops its thread and
// closes the socket and every connection.
struct ListenerHandle {
  std::unique_ptr<Listener> listener;
  ListenerHandle();
  ListenerHandle(ListenerHandle&&) noexcept;
  ListenerHandle& operator=(ListenerHandle&&) noexcept;
  ~ListenerHandle();
  explicit operator bool() const { return listener != nullptr; }
  void reset();
};

// Listens on listen ("host:port" or "[v6addr]:port", as a honeypot's bind;
// a host is required, so that the daemon never serves every address by
// accident), starts the thread and serves text() on GET /metrics. An empty
// listen gives an empty handle; the error names the address and the
// reason.
common::Result<ListenerHandle> startListener(const std::string& listen, Text text,
                                             const HttpLimits& limits = HttpLimits{});

// The Debug line of a started listener.
std::string listenerMessage(const std::string& listen);

}  // namespace metrics
