/*
 * Runs one thread that multiplexes an eventfd, the listening socket and the clients through poll.
 * A client moves from reading to handling to writing and ends closed; an error reply skips
 * handling. A handler's answer, even one given at once, is queued in the outbox under its mutex
 * and wakes the loop, which matches it to a client by id. Apart from the outbox and the stop flag,
 * what changes while serving is touched by the loop thread alone, so it needs no lock.
 */
#include "control/server.h"

#include <malloc.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

#include "control/socket.h"

namespace control {

namespace {

constexpr size_t kTrimAfter = 1 << 20;  // bytes of a reply body

}  // namespace

// Answers on their way to the server's thread. Shared with every Answer,
// so an answer that comes after the server has gone finds its eventfd
// still open, and nobody reading it.
struct Outbox {
  // The reply is kept as a function, so one made by Answer::make is rendered only if its client
  // still waits.
  struct Done {
    uint64_t id;
    std::function<Reply()> reply;
  };
  std::mutex mu;
  std::vector<Done> done;
  // Non-blocking, so that take() returns at once when nothing has been signalled.
  int wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);

  Outbox() = default;
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;
  ~Outbox() { close(wakeFd); }

  // Adds one to the eventfd's counter. Several wakes before the loop reads merge into one readable
  // event, which is enough because take() collects everything queued.
  void wake() const {
    uint64_t one = 1;
    ssize_t ignored = write(wakeFd, &one, sizeof one);
    (void)ignored;
  }
  void put(uint64_t id, std::function<Reply()> reply) {
    {
      std::lock_guard<std::mutex> hold(mu);
      done.push_back(Done{id, std::move(reply)});
    }
    // Signalled after the push: once the loop wakes for this, the entry is already there.
    wake();
  }
  // The counter is reset before the queue is swapped out. The other way round, a put() falling
  // between the two would have its wake consumed while its entry stayed behind until some later
  // wake.
  std::vector<Done> take() {
    uint64_t count;
    ssize_t ignored = read(wakeFd, &count, sizeof count);
    (void)ignored;
    std::vector<Done> taken;
    std::lock_guard<std::mutex> hold(mu);
    taken.swap(done);
    return taken;
  }
};

Answer::Answer(std::shared_ptr<Outbox> outbox, uint64_t id) : outbox_(std::move(outbox)), id_(id) {}

void Answer::send(Reply reply) const {
  // Moves the reply out when called, so the function yields it only once; takeAnswers calls it at
  // most once, for the one client with that id.
  outbox_->put(id_, [reply = std::move(reply)]() mutable { return std::move(reply); });
}

void Answer::make(std::function<Reply()> reply) const { outbox_->put(id_, std::move(reply)); }

// fn runs on the server's thread. The default Deadline lies at time_point::max(), so no timeout is
// set for an answer that is already queued.
Handler answerAtOnce(std::function<Reply(const Request&)> fn) {
  return [fn = std::move(fn)](const Request& req, const Answer& answer) {
    answer.send(fn(req));
    return Deadline{};
  };
}

class Server {
 public:
  Server(Listening socket, Handler handler, AddressValidator validAddress,
         const ServerLimits& limits)
      : socket_(std::move(socket)),
        handler_(std::move(handler)),
        validAddress_(std::move(validAddress)),
        limits_(limits),
        outbox_(std::make_shared<Outbox>()) {
    // Started in the body, when all members are initialised: clients_ and the others declared
    // after loop_ would not be ready if the initialiser list started the thread.
    loop_ = std::thread([this] { run(); });
  }

  // The flag is set before the wake, so the loop sees it when poll returns, however long its
  // timeout. Must not run on the loop thread, which cannot join itself.
  ~Server() {
    stop_ = true;
    outbox_->wake();
    loop_.join();
  }

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

 private:
  enum class State { reading, handling, writing, closed };

  struct Client {
    int fd = -1;
    // Answers are matched by this and not by fd, since the kernel reuses descriptor numbers.
    uint64_t id = 0;
    State state = State::reading;
    Peer peer;
    std::string in;
    std::string head, body;
    // Counts across head and body together: with a head of 20 bytes, 50 means the head and 30
    // bytes of the body are out.
    size_t sent = 0;
    Clock::time_point deadline;       // reading: whole request; writing: next progress
    Clock::time_point replyDeadline;  // writing: whole reply
    Deadline answerBy;                // handling: the handler's
  };

  // One round polls, serves the ready clients, takes answers, accepts, applies deadlines and only
  // then erases closed clients. Erasing or adding earlier would shift clients_ against the fds
  // built from it.
  void run() {
    std::vector<pollfd> fds;
    while (!stop_) {
      Clock::time_point now = Clock::now();
      fds.clear();
      fds.push_back({outbox_->wakeFd, POLLIN, 0});
      bool listening = now >= acceptPausedUntil_;
      // poll ignores a negative descriptor and leaves its revents zero, so the slot stays and the
      // indexes hold while accepting is paused.
      fds.push_back({listening ? socket_.fd : -1, POLLIN, 0});
      Clock::time_point next = now + std::chrono::hours(1);
      if (!listening) next = std::min(next, acceptPausedUntil_);
      for (const Client& c : clients_) {
        // With no events requested, poll still reports POLLHUP and POLLERR, which is how a client
        // that leaves during handling is noticed.
        short events = c.state == State::reading ? POLLIN : c.state == State::writing ? POLLOUT : 0;
        fds.push_back({c.fd, events, 0});
        if (c.state == State::reading) next = std::min(next, c.deadline);
        if (c.state == State::handling) next = std::min(next, c.answerBy.at);
        if (c.state == State::writing) next = std::min({next, c.deadline, c.replyDeadline});
      }
      // The cast rounds down, so one is added: with 0.4 ms left the timeout is 1, not 0, which
      // would spin until the deadline. A deadline 5 ms past gives -4, raised to 0 below, since a
      // negative timeout would wait forever.
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
      int n = poll(fds.data(), fds.size(), static_cast<int>(std::max<int64_t>(wait, 0)));
      if (n < 0 && errno != EINTR) break;
      if (stop_) break;
      now = Clock::now();

      // fds[2 + i] belongs to clients_[i] as it was before this round.
      size_t known = fds.size() - 2;
      for (size_t i = 0; i < known; ++i) {
        short re = fds[2 + i].revents;
        Client& c = clients_[i];
        if (!re) continue;
        if (c.state == State::reading) {
          readRequest(c, now);
        } else if (c.state == State::writing) {
          flush(c, now);
        } else if (c.state == State::handling && (re & (POLLHUP | POLLERR))) {
          closeClient(c);  // gone; its answer will find nobody
        }
      }
      if (fds[0].revents & POLLIN) takeAnswers(now);
      if (fds[1].revents & POLLIN) acceptAll(now);

      // Runs after the reads and writes, so a request completed in this round is no longer in
      // state reading and escapes the timeout.
      for (Client& c : clients_) {
        if (c.state == State::reading && now >= c.deadline) {
          sendAndClose(c.fd, "error: timed out waiting for the request\n");
          // sendAndClose has closed the descriptor; clearing it keeps a later close from hitting a
          // reused number.
          c.fd = -1;
          c.state = State::closed;
        } else if (c.state == State::handling && now >= c.answerBy.at) {
          late(c, now);
        } else if (c.state == State::writing && (now >= c.deadline || now >= c.replyDeadline)) {
          closeClient(c);
        }
      }
      std::erase_if(clients_, [](const Client& c) { return c.state == State::closed; });
    }
    for (Client& c : clients_) closeClient(c);
    clients_.clear();
    closeAndRemove(socket_);
  }

  // A big reply (list) leaves its memory with the allocator, which keeps
  // what is freed: it is given back whether the client read the reply or
  // went away, or every list leaves the daemon tens of megabytes larger.
  void closeClient(Client& c) {
    if (c.fd >= 0) close(c.fd);
    c.fd = -1;
    c.state = State::closed;
    if (c.body.size() >= kTrimAfter) {
      // Swapping with an empty string frees the buffer, which clear() would keep; malloc_trim can
      // only return what has been freed.
      std::string().swap(c.body);
      malloc_trim(0);
    }
  }

  // Accepts until accept4 fails, normally because no connection is left. Credentials are checked
  // before the client limit, so a refused peer takes no place.
  void acceptAll(Clock::time_point now) {
    for (;;) {
      int fd = accept4(socket_.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
          acceptPausedUntil_ = now + std::chrono::milliseconds(100);  // poll would spin
        return;
      }
      ucred cred{};
      socklen_t len = sizeof cred;
      if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        sendAndClose(fd, "error: cannot read the peer's credentials\n");
        continue;
      }
      if (common::Status admitted = admitPeer(socket_, fd, cred); !admitted.ok()) {
        const std::string& refused = admitted.error();
        std::string line = "error: " + refused + "\n";
        ssize_t ignored = send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        (void)ignored;
        if (limits_.onRefusal)
          limits_.onRefusal("control socket " + socket_.path + ": refused pid " +
                            std::to_string(cred.pid) + ": " + refused);
        close(fd);  // after the report, so the peer's end of file comes last
        continue;
      }
      if (clients_.size() >= limits_.maxClients) {
        sendAndClose(fd, "error: too many clients (at most " + std::to_string(limits_.maxClients) +
                             " at once), try again\n");
        continue;
      }
      Client c;
      c.fd = fd;
      c.id = ++lastId_;
      c.peer = Peer{cred.pid, cred.uid, cred.gid};
      // Set once and not renewed by readRequest, so sending a byte at a time does not extend it.
      c.deadline = now + limits_.ioTimeout;
      clients_.push_back(std::move(c));
    }
  }

  // Reads until the line ends, the socket runs dry or the input is refused. Bytes after the first
  // line end are ignored, as a connection carries one request.
  void readRequest(Client& c, Clock::time_point now) {
    char buf[4096];
    for (;;) {
      ssize_t n = read(c.fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN) closeClient(c);
        return;
      }
      if (n == 0) {
        if (c.in.empty()) {
          closeClient(c);
        } else {
          reply(c, errorReply("incomplete request: no line end"), now);
        }
        return;
      }
      for (ssize_t i = 0; i < n; ++i) {
        unsigned char b = static_cast<unsigned char>(buf[i]);
        if (b == '\n') {
          lineDone(c, now);
          return;
        }
        // Lets through printable ASCII, tab and carriage return. The byte is unsigned so that 0x80
        // and above compare as large values and are refused.
        if ((b < 0x20 && b != '\t' && b != '\r') || b >= 0x7F) {
          char hex[8];
          snprintf(hex, sizeof hex, "0x%02x", b);
          reply(c,
                errorReply("request is not text (byte " + std::string(hex) + " at offset " +
                           std::to_string(c.in.size()) + ")"),
                now);
          return;
        }
        // Checked before appending: with a limit of 4096 the 4097th byte is refused. A trailing
        // carriage return counts too.
        if (c.in.size() >= limits_.maxLine) {
          reply(c,
                errorReply("request too long (at most " + std::to_string(limits_.maxLine) +
                           " bytes in one line)"),
                now);
          return;
        }
        c.in += static_cast<char>(b);
      }
    }
  }

  void lineDone(Client& c, Clock::time_point now) {
    std::string_view line = c.in;
    // Accepts lines ended by "\r\n"; a carriage return elsewhere is refused below.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find('\r') != std::string_view::npos) {
      reply(c, errorReply("request is not text (a carriage return inside the line)"), now);
      return;
    }
    common::Result<Request> parsed = parseRequest(line, validAddress_);
    if (!parsed.ok()) {
      reply(c, errorReply(parsed.error()), now);
      return;
    }
    Request req = std::move(parsed).value();
    req.peer = c.peer;
    // Set before the handler runs, because takeAnswers only serves clients in this state. If the
    // handler answers and then throws, the error reply moves the client on and the queued answer
    // is dropped.
    c.state = State::handling;
    c.in.clear();
    c.in.shrink_to_fit();
    // An answer given at once comes through the outbox like a later one:
    // the next round of the loop sends it.
    try {
      c.answerBy = handler_(req, Answer(outbox_, c.id));
    } catch (const std::exception& e) {
      reply(c, errorReply(std::string("internal error: ") + e.what()), now);
    } catch (...) {
      reply(c, errorReply("internal error"), now);
    }
  }

  // The handler's deadline has come without an answer.
  void late(Client& c, Clock::time_point now) {
    // Without a then() the default Late has no reply and a time of max(), so the client goes on
    // waiting with no further deadline.
    Late l = c.answerBy.then ? c.answerBy.then() : Late{};
    if (l.reply)
      reply(c, std::move(*l.reply), now);
    else
      c.answerBy.at = l.again;
  }

  void takeAnswers(Clock::time_point now) {
    bool unclaimed = false;
    {
      // The inner scope destroys the answers before malloc_trim runs, or their memory would still
      // be in use.
      std::vector<Outbox::Done> done = outbox_->take();
      for (Outbox::Done& d : done) {
        bool claimed = false;
        for (Client& c : clients_)
          if (c.id == d.id && c.state == State::handling) {
            reply(c, d.reply(), now);
            claimed = true;
          }
        unclaimed = unclaimed || !claimed;
      }
    }
    // An answer whose client has gone (a list of the whole table, say) is
    // freed here unread: its memory goes back as a sent reply's does.
    if (unclaimed) malloc_trim(0);
  }

  // Replaces the handler's deadline with the two for writing and tries to send at once; what the
  // socket does not take waits for POLLOUT. The client may be closed on return.
  void reply(Client& c, Reply r, Clock::time_point now) {
    c.answerBy = Deadline{};
    c.head = statusLine(r);
    c.body = std::move(r.body);
    c.sent = 0;
    c.state = State::writing;
    c.deadline = now + limits_.ioTimeout;
    c.replyDeadline = now + limits_.replyTimeout;
    flush(c, now);
  }

  void flush(Client& c, Clock::time_point now) {
    const size_t total = c.head.size() + c.body.size();
    // Each pass resumes at c.sent. With a head of 20 bytes, a body of 100 and 50 sent, it offers
    // the 70 bytes from body offset 30.
    while (c.sent < total) {
      iovec iov[2];
      int cnt = 0;
      if (c.sent < c.head.size()) {
        iov[cnt++] = {c.head.data() + c.sent, c.head.size() - c.sent};
        if (!c.body.empty()) iov[cnt++] = {c.body.data(), c.body.size()};
      } else {
        size_t off = c.sent - c.head.size();
        iov[cnt++] = {c.body.data() + off, c.body.size() - off};
      }
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = static_cast<size_t>(cnt);
      ssize_t n = sendmsg(c.fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        // EAGAIN means the socket's buffer is full: the client stays in writing and the loop calls
        // again when there is room.
        if (errno != EAGAIN) closeClient(c);
        return;
      }
      c.sent += static_cast<size_t>(n);
      // Only the progress deadline moves; replyDeadline stays, so a slow reader cannot hold its
      // place for good.
      c.deadline = now + limits_.ioTimeout;
    }
    closeClient(c);
  }

  const Listening socket_;
  const Handler handler_;
  const AddressValidator validAddress_;
  const ServerLimits limits_;
  const std::shared_ptr<Outbox> outbox_;

  std::atomic<bool> stop_{false};
  std::thread loop_;

  // Owned by the loop thread.
  std::vector<Client> clients_;
  uint64_t lastId_ = 0;
  Clock::time_point acceptPausedUntil_{};
};

// Defined here, where Server is complete: unique_ptr needs the whole type to delete it.
ServerHandle::ServerHandle() = default;
ServerHandle::ServerHandle(ServerHandle&&) noexcept = default;
ServerHandle& ServerHandle::operator=(ServerHandle&&) noexcept = default;
ServerHandle::~ServerHandle() = default;

common::Result<ServerHandle> startServer(const ControlSettings& settings, Handler handler,
                                         AddressValidator validAddress,
                                         const ServerLimits& limits) {
  ServerHandle handle;
  // An empty path is success with an empty handle, which tests false.
  if (settings.socket.empty()) return handle;
  common::Result<Listening> socket = listenOn(settings);
  if (!socket.ok()) return common::fail(socket.error());
  handle.server = std::make_unique<Server>(std::move(socket).value(), std::move(handler),
                                           std::move(validAddress), limits);
  return handle;
}

}  // namespace control
