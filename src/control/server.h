// The control socket server: a Unix stream socket, one request per
// connection (protocol.h), served by one thread of its own with poll.
//
// Every connection's peer credentials are checked: root, the daemon's own
// user, or a member of the configured group (its gid, its supplementary
// groups, or the group list of its user). Refused peers, and connections
// past maxClients, get one error line and are closed at once.
//
// Reading and writing never block: each client has its own buffers and a
// deadline (the whole request within ioTimeout of the connect; the reply
// making progress at least every ioTimeout and done within replyTimeout).
// Well-formed requests go to the handler on a small pool of worker
// threads, so a handler call that takes long holds up neither the socket
// (accepts, refusals, timeouts, replies to others) nor, with the default
// two workers, every other request. The handler is called from up to
// `workers` threads at once and must bound its own time; while a request
// is with the handler its client's deadline is suspended.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "control/protocol.h"

namespace control {

// <control><socket>PATH</socket><group>GROUP</group></control>
struct ControlSettings {
  std::string socket = kDefaultSocket;  // empty: no control socket
  std::string group;                    // optional: a group name (or gid) allowed besides root
};

struct ServerLimits {
  size_t maxLine = 4096;  // bytes of a request line, without its "\n"
  size_t maxClients = 16;
  std::chrono::milliseconds ioTimeout{5000};
  std::chrono::milliseconds replyTimeout{60000};
  size_t workers = 2;
  // Told of every peer refused by its credentials (e.g. to log a Warn);
  // called on the server's thread.
  std::function<void(const std::string&)> onRefusal;
};

using Handler = std::function<Reply(const Request&)>;

class Server;

// Holds a running server; destroying it stops the server, waits for a
// handler call in progress, closes every connection and removes the socket
// file (unless another process has put its own there meanwhile).
struct ServerHandle {
  std::unique_ptr<Server> server;
  ServerHandle();
  ServerHandle(ServerHandle&&) noexcept;
  ServerHandle& operator=(ServerHandle&&) noexcept;
  ~ServerHandle();
  explicit operator bool() const { return server != nullptr; }
};

struct StartResult {
  ServerHandle handle;  // empty on error or when settings.socket is empty
  std::string error;    // names the path and the reason; empty on success
};

// Sets the socket up and starts serving. The directory of the socket is
// created 0750 (group: the configured group) when missing; an existing one
// is left as it is. A stale socket (nothing answers) is replaced; a live
// one is never taken over. The socket gets mode 0660 and the configured
// group. validAddress checks every ADDRESS argument.
StartResult startServer(const ControlSettings& settings, Handler handler,
                        AddressValidator validAddress = placeholderValidAddress,
                        const ServerLimits& limits = ServerLimits{});

}  // namespace control
