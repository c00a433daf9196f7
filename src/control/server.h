// The control socket server: a Unix stream socket (socket.h), one request
// per connection (protocol.h), served by one thread of its own with poll.
//
// Refused peers (socket.h), and connections past maxClients, get one error
// line and are closed at once. Reading and writing never block: each
// client has its own buffers and a deadline (the whole request within
// ioTimeout of the connect; the reply making progress at least every
// ioTimeout and done within replyTimeout).
//
// Well-formed requests go to the handler on the server's thread, which
// must return at once: what takes longer (a task on the blocker thread)
// answers later through the request's Answer, from any thread, and the
// server's thread sends the reply. While a request waits for its answer
// its client's deadline is suspended; the handler names its own.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/result.h"
#include "protocol/protocol.h"
#include "protocol/settings.h"

namespace control {

using Clock = std::chrono::steady_clock;

struct ServerLimits {
  size_t maxLine = 4096;  // bytes of a request line, without its "\n"
  size_t maxClients = 16;
  std::chrono::milliseconds ioTimeout{5000};
  std::chrono::milliseconds replyTimeout{60000};
  // Told of every peer refused by its credentials (e.g. to log a Warn);
  // called on the server's thread.
  std::function<void(const std::string&)> onRefusal;
};

struct Outbox;

// How a request is answered: the first reply counts, later ones are
// dropped. Callable from any thread, also once the server has gone.
class Answer {
 public:
  Answer(std::shared_ptr<Outbox> outbox, uint64_t id);
  void send(Reply reply) const;
  // The reply is made on the server's thread: a big body is rendered
  // there rather than on the thread that answers.
  void make(std::function<Reply()> reply) const;

 private:
  std::shared_ptr<Outbox> outbox_;
  uint64_t id_;
};

// What the server does when a request has no answer at `at`: then() runs
// on its thread and gives the reply to send, or none and a later time to
// ask again.
struct Late {
  std::optional<Reply> reply;
  Clock::time_point again = Clock::time_point::max();
};
struct Deadline {
  Clock::time_point at = Clock::time_point::max();
  std::function<Late()> then;
};

// Called on the server's thread; answers now (answer.send before it
// returns) or later, within the Deadline it gives.
using Handler = std::function<Deadline(const Request&, const Answer&)>;

// A handler that answers every request at once with fn's reply.
Handler answerAtOnce(std::function<Reply(const Request&)> fn);

class Server;

// Holds a running server; destroying it stops the server, closes every
// connection and removes the socket file (unless another process has put
// its own there meanwhile).
struct ServerHandle {
  std::unique_ptr<Server> server;
  ServerHandle();
  ServerHandle(ServerHandle&&) noexcept;
  ServerHandle& operator=(ServerHandle&&) noexcept;
  ~ServerHandle();
  explicit operator bool() const { return server != nullptr; }
};

// Sets the socket up (socket.h) and starts serving. validAddress checks
// every ADDRESS argument. The handle is empty when settings.socket is
// empty; the error names the path and the reason.
common::Result<ServerHandle> startServer(const ControlSettings& settings, Handler handler,
                                         AddressValidator validAddress = placeholderValidAddress,
                                         const ServerLimits& limits = ServerLimits{});

}  // namespace control
