/*
 * Serves one text over HTTP from a library thread. startListener takes the library, then a
 * listening socket, then starts the daemon; each failure gives back what was taken so far.
 * Requests then reach answer, which calls the stored text function and hands the result to reply.
 * Dropping the handle destroys the Listener, which stops the daemon before it releases the
 * library.
 */
#include "metrics/http.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "metrics/mhdlib.h"
#include "monitor/honeypot.h"

namespace metrics {

struct Listener {
  Text text;
  MHD_Daemon* daemon = nullptr;
  ~Listener() {
    if (!daemon) return;
    mhdlib::api().MHD_stop_daemon(daemon);  // closes the listening socket, ends its thread
    mhdlib::release();
  }
};

// Defined here because destroying the unique_ptr needs the complete Listener, which the header
// only declares.
ListenerHandle::ListenerHandle() = default;
ListenerHandle::ListenerHandle(ListenerHandle&&) noexcept = default;
ListenerHandle& ListenerHandle::operator=(ListenerHandle&&) noexcept = default;
ListenerHandle::~ListenerHandle() = default;

namespace {

MHD_Result reply(MHD_Connection* connection, unsigned status, const std::string& body,
                 const char* type) {
  // The library copies the body, so the caller's string may die as soon as this returns.
  MHD_Response* response = mhdlib::api().MHD_create_response_from_buffer(
      body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
  if (!response) return MHD_NO;
  mhdlib::api().MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
  MHD_Result queued = mhdlib::api().MHD_queue_response(connection, status, response);
  // Drops only this function's reference; a queued response lives on until it is sent.
  mhdlib::api().MHD_destroy_response(response);
  return queued;
}

// Called by the library's thread once the request line and headers are in.
// Answered at once, so a request body is never read: the library closes
// such a connection after the reply.
MHD_Result answer(void* cls, MHD_Connection* connection, const char* url, const char* method,
                  const char*, const char*, size_t*, void**) {
  constexpr const char* kPlain = "text/plain; charset=utf-8";
  // The match is exact: HEAD, or GET on "/metrics/", gets 404.
  if (std::strcmp(method, MHD_HTTP_METHOD_GET) != 0 || std::strcmp(url, "/metrics") != 0)
    return reply(connection, MHD_HTTP_NOT_FOUND, "not found\n", kPlain);
  // Runs on the daemon's single thread, so other connections wait until text() returns.
  common::Result<std::string> text = static_cast<Listener*>(cls)->text();
  if (!text.ok())
    return reply(connection, MHD_HTTP_SERVICE_UNAVAILABLE, text.error() + "\n", kPlain);
  return reply(connection, MHD_HTTP_OK, text.value(), "text/plain; version=0.0.4; charset=utf-8");
}

}  // namespace

common::Result<ListenerHandle> startListener(const std::string& listen, Text text,
                                             const HttpLimits& limits) {
  ListenerHandle handle;
  if (listen.empty()) return handle;
  if (listen.front() == ':')
    return common::fail("listen tcp " + listen +
                        ": no host given (0.0.0.0 or [::] would serve every address)");
  if (common::Status loaded = mhdlib::acquire(); !loaded.ok())
    return common::fail("listen tcp " + listen + ": " + loaded.error());
  common::Result<int> fd = monitor::listenTCP(listen);
  if (!fd.ok()) {
    mhdlib::release();
    return common::fail(fd.error());
  }
  // The library's own loop never waits on the listening socket itself.
  ::fcntl(fd.value(), F_SETFL, ::fcntl(fd.value(), F_GETFL) | O_NONBLOCK);

  // On the heap, so the pointer given to the daemon stays valid when the handle is moved.
  handle.listener = std::make_unique<Listener>();
  Listener& l = *handle.listener;
  // Set before the start, since a request may arrive at once.
  l.text = std::move(text);
  l.daemon = mhdlib::api().MHD_start_daemon(
      MHD_USE_EPOLL_INTERNAL_THREAD, 0, nullptr, nullptr, answer, &l, MHD_OPTION_LISTEN_SOCKET,
      fd.value(), MHD_OPTION_CONNECTION_LIMIT, limits.connections,
      MHD_OPTION_PER_IP_CONNECTION_LIMIT, limits.perAddress, MHD_OPTION_CONNECTION_TIMEOUT,
      limits.idleSeconds, MHD_OPTION_CONNECTION_MEMORY_LIMIT, limits.memoryPerConnection,
      MHD_OPTION_END);
  if (!l.daemon) {
    // With daemon null, ~Listener does nothing, so the library and the socket are given back here.
    mhdlib::release();
    ::close(fd.value());
    return common::fail("listen tcp " + listen + ": the HTTP library did not start");
  }
  return handle;
}

std::string listenerMessage(const std::string& listen) {
  return "Metrics listener on " + listen + " serving GET /metrics";
}

}  // namespace metrics
