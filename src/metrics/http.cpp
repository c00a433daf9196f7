#include "metrics/http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>
#include <utility>

#include "common/stop.h"
#include "metrics/mhdlib.h"
#include "monitor/honeypot.h"

namespace metrics {

namespace {

using Clock = std::chrono::steady_clock;

// A connection the library holds, as the listener's thread sees it.
struct Connection {
  std::string from;  // the peer's address
  int fd = -1;
  Clock::time_point since;  // its start, or the end of its previous reply
  bool waiting = true;      // its request is not yet in
  bool cut = false;         // shut down for the deadline, the library closes it next
};

}  // namespace

// Everything below is touched by the listener's thread alone (the
// library's callbacks run inside MHD_run on it), but for stop.
struct Listener {
  Text text;
  HttpLimits limits;
  int socket = -1;  // listening
  MHD_Daemon* daemon = nullptr;
  std::map<MHD_Connection*, Connection> connections;
  common::Stop stop;
  std::thread thread;
  ~Listener() {
    if (thread.joinable()) {
      stop.request();
      thread.join();
    }
    if (daemon) {
      mhdlib::api().MHD_stop_daemon(daemon);  // closes every connection
      mhdlib::release();
    }
    if (socket >= 0) ::close(socket);
  }
};

ListenerHandle::ListenerHandle() = default;
ListenerHandle::ListenerHandle(ListenerHandle&&) noexcept = default;
ListenerHandle& ListenerHandle::operator=(ListenerHandle&&) noexcept = default;
ListenerHandle::~ListenerHandle() = default;
void ListenerHandle::reset() { listener.reset(); }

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

// Called by the library once the request line and headers are in.
// Answered at once, so a request body is never read: the library closes
// such a connection after the reply.
MHD_Result answer(void* cls, MHD_Connection* connection, const char* url, const char* method,
                  const char*, const char*, size_t*, void**) {
  Listener& l = *static_cast<Listener*>(cls);
  if (auto it = l.connections.find(connection); it != l.connections.end())
    it->second.waiting = false;
  constexpr const char* kPlain = "text/plain; charset=utf-8";
  if (std::strcmp(method, MHD_HTTP_METHOD_GET) != 0 || std::strcmp(url, "/metrics") != 0)
    return reply(connection, MHD_HTTP_NOT_FOUND, "not found\n", kPlain);
  common::Result<std::string> text = l.text();
  if (!text.ok())
    return reply(connection, MHD_HTTP_SERVICE_UNAVAILABLE, text.error() + "\n", kPlain);
  return reply(connection, MHD_HTTP_OK, text.value(), "text/plain; version=0.0.4; charset=utf-8");
}

// The peer's address, the key of the per-address limit.
std::string addressOf(const sockaddr* a) {
  char text[INET6_ADDRSTRLEN] = "";
  if (a && a->sa_family == AF_INET)
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a)->sin_addr, text, sizeof text);
  else if (a && a->sa_family == AF_INET6)
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr, text, sizeof text);
  return text;
}

// The library's word of a connection started or closed (before it closes
// the socket, so a descriptor in the table is always the connection's).
void onConnection(void* cls, MHD_Connection* connection, void**,
                  MHD_ConnectionNotificationCode code) {
  Listener& l = *static_cast<Listener*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
    l.connections.erase(connection);
    return;
  }
  const mhdlib::Api& mhd = mhdlib::api();
  const MHD_ConnectionInfo* fd =
      mhd.MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  const MHD_ConnectionInfo* peer =
      mhd.MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  l.connections[connection] = {addressOf(peer ? peer->client_addr : nullptr),
                               fd ? fd->connect_fd : -1, Clock::now()};
}

// A reply sent (or a request given up): a kept-alive connection has the
// whole deadline again for its next request.
void onCompleted(void* cls, MHD_Connection* connection, void**, MHD_RequestTerminationCode) {
  Listener& l = *static_cast<Listener*>(cls);
  if (auto it = l.connections.find(connection); it != l.connections.end()) {
    it->second.since = Clock::now();
    it->second.waiting = true;
  }
}

// Takes the connections the kernel holds while a slot is free. An address
// at its limit is refused at once, without a slot. False when the process
// is out of descriptors: the connections wait in the kernel's queue.
bool acceptWaiting(Listener& l) {
  std::map<std::string, unsigned> added;  // handed over, not yet in the table
  unsigned all = 0;
  while (l.connections.size() + all < l.limits.connections) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    const int fd = ::accept4(l.socket, reinterpret_cast<sockaddr*>(&peer), &length,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return errno != EMFILE && errno != ENFILE && errno != ENOBUFS && errno != ENOMEM;
    const std::string from = addressOf(reinterpret_cast<const sockaddr*>(&peer));
    unsigned held = added[from];
    for (const auto& [connection, c] : l.connections) held += c.from == from;
    if (held >= l.limits.perAddress) {
      ::close(fd);
      continue;
    }
    // On failure the library closes the socket itself. It tells of the
    // connection (onConnection) within the call; should it ever not,
    // the connection still counts.
    const size_t before = l.connections.size();
    if (mhdlib::api().MHD_add_connection(l.daemon, fd, reinterpret_cast<sockaddr*>(&peer),
                                         length) == MHD_YES &&
        l.connections.size() == before) {
      ++added[from];
      ++all;
    }
  }
  return true;
}

// Shuts down every connection past its request deadline: the library then
// reads the end of its stream and closes it. Gives the time until the next
// deadline.
std::chrono::milliseconds cutExpired(Listener& l) {
  const Clock::time_point now = Clock::now();
  const Clock::duration deadline = std::chrono::seconds(l.limits.requestSeconds);
  Clock::duration next = std::chrono::seconds(1);
  for (auto& [connection, c] : l.connections) {
    if (!c.waiting || c.cut || c.fd < 0) continue;
    if (now - c.since >= deadline) {
      ::shutdown(c.fd, SHUT_RDWR);
      c.cut = true;
    } else {
      next = std::min(next, c.since + deadline - now);
    }
  }
  return std::chrono::ceil<std::chrono::milliseconds>(next);
}

// The listener's thread: the library's events, new connections while a
// slot is free, and the deadlines, until stop.
void serve(Listener& l) {
  const mhdlib::Api& mhd = mhdlib::api();
  const MHD_DaemonInfo* info = mhd.MHD_get_daemon_info(l.daemon, MHD_DAEMON_INFO_EPOLL_FD);
  const int events = info ? info->epoll_fd : -1;
  std::chrono::milliseconds wait{0};
  Clock::time_point acceptAgain;  // out of descriptors: a pause, not a busy loop
  while (!l.stop.requested()) {
    MHD_UNSIGNED_LONG_LONG timeout = 0;
    if (mhd.MHD_get_timeout(l.daemon, &timeout) == MHD_YES)
      wait = std::min(wait, std::chrono::milliseconds(timeout));
    pollfd fds[3] = {{l.stop.fd(), POLLIN, 0}, {events, POLLIN, 0}, {l.socket, POLLIN, 0}};
    const bool paused = Clock::now() < acceptAgain;
    const bool accepting = l.connections.size() < l.limits.connections && !paused;
    if (paused) wait = std::min(wait, std::chrono::milliseconds(100));
    (void)::poll(fds, accepting ? 3 : 2, static_cast<int>(wait.count()));
    if (accepting && (fds[2].revents & POLLIN) && !acceptWaiting(l))
      acceptAgain = Clock::now() + std::chrono::milliseconds(100);
    mhd.MHD_run(l.daemon);
    wait = cutExpired(l);
  }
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
  // Accepted only while the kernel holds a connection: never blocks.
  ::fcntl(fd.value(), F_SETFL, ::fcntl(fd.value(), F_GETFL) | O_NONBLOCK);

  handle.listener = std::make_unique<Listener>();
  Listener& l = *handle.listener;
  l.text = std::move(text);
  l.limits = limits;
  l.socket = fd.value();
  l.daemon = mhdlib::api().MHD_start_daemon(
      MHD_USE_EPOLL | MHD_USE_NO_LISTEN_SOCKET, 0, nullptr, nullptr, answer, &l,
      MHD_OPTION_NOTIFY_CONNECTION, onConnection, &l, MHD_OPTION_NOTIFY_COMPLETED, onCompleted, &l,
      MHD_OPTION_CONNECTION_LIMIT, limits.connections, MHD_OPTION_PER_IP_CONNECTION_LIMIT,
      limits.perAddress, MHD_OPTION_CONNECTION_TIMEOUT, limits.idleSeconds,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, limits.memoryPerConnection, MHD_OPTION_END);
  if (!l.daemon) {
    mhdlib::release();
    return common::fail("listen tcp " + listen + ": the HTTP library did not start");
  }
  l.thread = std::thread(serve, std::ref(l));
  return handle;
}

std::string listenerMessage(const std::string& listen) {
  return "Metrics listener on " + listen + " serving GET /metrics";
}

}  // namespace metrics
