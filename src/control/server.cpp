#include "control/server.h"

#include <fcntl.h>
#include <grp.h>
#include <malloc.h>
#include <poll.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "common/io.h"
#include "control/text.h"

#ifndef SO_PEERGROUPS
#define SO_PEERGROUPS 59
#endif

namespace control {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kTrimAfter = 1 << 20;  // bytes of a reply body

std::string reason(int err) { return common::errorText(err); }

struct Setup {
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
  bool hasGroup = false;
  gid_t gid = 0;
  std::string error;
};

// The group's gid by name (or as a number), or an error text.
std::string resolveGroup(const std::string& name, gid_t* gid) {
  std::vector<char> buf(4096);
  for (;;) {
    group gr{};
    group* found = nullptr;
    int err = getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &found);
    if (err == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (found) {
      *gid = found->gr_gid;
      return "";
    }
    break;
  }
  if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos &&
      name.size() < 10) {
    *gid = static_cast<gid_t>(std::stoul(name));
    return "";
  }
  return "no group named " + jsonString(name);
}

// The supplementary groups of uid's user as the group database lists them.
std::vector<gid_t> userGroups(uid_t uid) {
  std::vector<char> buf(4096);
  passwd pw{};
  passwd* found = nullptr;
  for (;;) {
    int err = getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
    if (err == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    break;
  }
  if (!found) return {};
  int n = 32;
  std::vector<gid_t> groups(static_cast<size_t>(n));
  while (getgrouplist(found->pw_name, found->pw_gid, groups.data(), &n) < 0) {
    if (n <= static_cast<int>(groups.size())) n = static_cast<int>(groups.size()) * 2;
    if (n > 65536) return {};
    groups.resize(static_cast<size_t>(n));
  }
  groups.resize(static_cast<size_t>(n));
  return groups;
}

// The groups the peer process holds besides its gid.
std::vector<gid_t> peerGroups(int fd) {
  std::vector<gid_t> groups(64);
  for (int tries = 0; tries < 3; ++tries) {
    socklen_t len = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len) == 0) {
      groups.resize(len / sizeof(gid_t));
      return groups;
    }
    if (errno != ERANGE) break;
    groups.resize(len / sizeof(gid_t) + 1);
  }
  return {};
}

bool contains(const std::vector<gid_t>& v, gid_t g) {
  for (gid_t x : v)
    if (x == g) return true;
  return false;
}

std::string parentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Setup setupSocket(const ControlSettings& settings) {
  Setup s;
  const std::string& path = settings.socket;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    s.error = "control socket path " + path + " is too long (at most " +
              std::to_string(sizeof addr.sun_path - 1) + " bytes)";
    return s;
  }
  memcpy(addr.sun_path, path.data(), path.size());

  if (!settings.group.empty()) {
    std::string err = resolveGroup(settings.group, &s.gid);
    if (!err.empty()) {
      s.error = "control socket " + path + ": " + err;
      return s;
    }
    s.hasGroup = true;
  }

  // The directory: made 0750 for root and the group when missing; one that
  // exists stays as the administrator made it (it may be /run or /tmp).
  std::string dir = parentOf(path);
  if (mkdir(dir.c_str(), 0750) == 0) {
    if (chmod(dir.c_str(), 0750) != 0 ||
        (s.hasGroup && chown(dir.c_str(), static_cast<uid_t>(-1), s.gid) != 0)) {
      s.error = "cannot set up directory " + dir + ": " + reason(errno);
      return s;
    }
  } else if (errno == EEXIST) {
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      s.error = "cannot create directory " + dir + ": it exists and is not a directory";
      return s;
    }
  } else {
    s.error = "cannot create directory " + dir + ": " + reason(errno);
    return s;
  }

  // An old socket: replaced when nothing answers on it, never taken over
  // from a live process (a second daemon, perhaps in another network
  // namespace, guarding a firewall of its own).
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      s.error = "cannot use " + path + " as control socket: it exists and is not a socket";
      return s;
    }
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) {
      s.error = "cannot check control socket " + path + ": " + reason(errno);
      return s;
    }
    int rc = connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    int err = errno;
    close(probe);
    if (rc == 0 || err == EAGAIN) {
      s.error = "another process answers on " + path;
      return s;
    }
    if (err != ECONNREFUSED) {
      s.error = "cannot check control socket " + path + ": " + reason(err);
      return s;
    }
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
      s.error = "cannot remove stale control socket " + path + ": " + reason(errno);
      return s;
    }
  } else if (errno != ENOENT) {
    s.error = "cannot check control socket " + path + ": " + reason(errno);
    return s;
  }

  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    s.error = "cannot create control socket " + path + ": " + reason(errno);
    return s;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    s.error = "cannot bind control socket " + path + ": " + reason(errno);
    close(fd);
    return s;
  }
  // Until chmod the file carries the umask's mode; the peer check on every
  // connection covers that moment.
  std::string step = "listen on";
  bool ok = listen(fd, 64) == 0;
  if (ok) {
    step = "set the mode of";
    ok = chmod(path.c_str(), 0660) == 0;
  }
  if (ok && s.hasGroup) {
    step = "set the group of";
    ok = chown(path.c_str(), static_cast<uid_t>(-1), s.gid) == 0;
  }
  if (ok) {
    step = "check";
    ok = stat(path.c_str(), &st) == 0;
  }
  if (!ok) {
    s.error = "cannot " + step + " control socket " + path + ": " + reason(errno);
    close(fd);
    unlink(path.c_str());
    return s;
  }
  s.fd = fd;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  return s;
}

// A short line to a fresh connection, then close: the socket buffer is
// empty, so it fits without waiting.
void sendAndClose(int fd, const std::string& line) {
  ssize_t ignored = send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  (void)ignored;
  close(fd);
}

}  // namespace

class Server {
 public:
  Server(Setup setup, std::string path, std::string groupName, Handler handler,
         AddressValidator validAddress, const ServerLimits& limits)
      : listenFd_(setup.fd),
        dev_(setup.dev),
        ino_(setup.ino),
        hasGroup_(setup.hasGroup),
        gid_(setup.gid),
        path_(std::move(path)),
        groupName_(std::move(groupName)),
        handler_(std::move(handler)),
        validAddress_(std::move(validAddress)),
        limits_(limits) {
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    size_t workers = limits_.workers ? limits_.workers : 1;
    for (size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { work(); });
    loop_ = std::thread([this] { run(); });
  }

  ~Server() {
    stop_ = true;
    wake();
    loop_.join();
    {
      std::lock_guard<std::mutex> hold(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (std::thread& t : workers_) t.join();
    close(wakeFd_);
  }

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

 private:
  enum class State { reading, handling, writing, closed };

  struct Client {
    int fd = -1;
    uint64_t id = 0;
    State state = State::reading;
    Peer peer;
    std::string in;
    std::string head, body;
    size_t sent = 0;
    Clock::time_point deadline;       // reading: whole request; writing: next progress
    Clock::time_point replyDeadline;  // writing: whole reply
  };

  struct Job {
    uint64_t id;
    Request req;
  };
  struct Done {
    uint64_t id;
    Reply reply;
  };

  void wake() {
    uint64_t one = 1;
    ssize_t ignored = write(wakeFd_, &one, sizeof one);
    (void)ignored;
  }

  void work() {
    for (;;) {
      Job job;
      {
        std::unique_lock<std::mutex> hold(mu_);
        cv_.wait(hold, [&] { return stopping_ || !jobs_.empty(); });
        if (stopping_) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      Reply reply;
      try {
        reply = handler_(job.req);
      } catch (const std::exception& e) {
        reply = errorReply(std::string("internal error: ") + e.what());
      } catch (...) {
        reply = errorReply("internal error");
      }
      {
        std::lock_guard<std::mutex> hold(mu_);
        done_.push_back(Done{job.id, std::move(reply)});
      }
      wake();
    }
  }

  void run() {
    std::vector<pollfd> fds;
    while (!stop_) {
      Clock::time_point now = Clock::now();
      fds.clear();
      fds.push_back({wakeFd_, POLLIN, 0});
      bool listening = now >= acceptPausedUntil_;
      fds.push_back({listening ? listenFd_ : -1, POLLIN, 0});
      Clock::time_point next = now + std::chrono::hours(1);
      if (!listening) next = std::min(next, acceptPausedUntil_);
      for (const Client& c : clients_) {
        short events = c.state == State::reading ? POLLIN : c.state == State::writing ? POLLOUT : 0;
        fds.push_back({c.fd, events, 0});
        if (c.state == State::reading) next = std::min(next, c.deadline);
        if (c.state == State::writing) next = std::min({next, c.deadline, c.replyDeadline});
      }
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
          closeClient(c);  // gone; its reply will find nobody
        }
      }
      if (fds[0].revents & POLLIN) takeReplies(now);
      if (fds[1].revents & POLLIN) acceptAll(now);

      for (Client& c : clients_) {
        if (c.state == State::reading && now >= c.deadline) {
          sendAndClose(c.fd, "error: timed out waiting for the request\n");
          c.fd = -1;
          c.state = State::closed;
        } else if (c.state == State::writing && (now >= c.deadline || now >= c.replyDeadline)) {
          closeClient(c);
        }
      }
      std::erase_if(clients_, [](const Client& c) { return c.state == State::closed; });
    }
    for (Client& c : clients_) closeClient(c);
    clients_.clear();
    close(listenFd_);
    // Remove the socket file only while it is still ours.
    struct stat st {};
    if (lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_)
      unlink(path_.c_str());
  }

  void closeClient(Client& c) {
    if (c.fd >= 0) close(c.fd);
    c.fd = -1;
    c.state = State::closed;
  }

  // The group database is asked last, for peers the cheap checks did not
  // admit: with a network directory behind NSS that look-up may take a
  // moment, on this thread.
  std::string refusal(int fd, const ucred& cred) {
    if (cred.uid == 0 || cred.uid == geteuid()) return "";
    if (hasGroup_) {
      if (cred.gid == gid_ || contains(peerGroups(fd), gid_) ||
          contains(userGroups(cred.uid), gid_))
        return "";
      return "permission denied: uid " + std::to_string(cred.uid) + " is not root nor in group " +
             groupName_;
    }
    return "permission denied: uid " + std::to_string(cred.uid) + " is not root";
  }

  void acceptAll(Clock::time_point now) {
    for (;;) {
      int fd = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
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
      std::string refused = refusal(fd, cred);
      if (!refused.empty()) {
        std::string line = "error: " + refused + "\n";
        ssize_t ignored = send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        (void)ignored;
        if (limits_.onRefusal)
          limits_.onRefusal("control socket " + path_ + ": refused pid " +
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
      c.deadline = now + limits_.ioTimeout;
      clients_.push_back(std::move(c));
    }
  }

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
        if ((b < 0x20 && b != '\t' && b != '\r') || b >= 0x7F) {
          char hex[8];
          snprintf(hex, sizeof hex, "0x%02x", b);
          reply(c,
                errorReply("request is not text (byte " + std::string(hex) + " at offset " +
                           std::to_string(c.in.size()) + ")"),
                now);
          return;
        }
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
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find('\r') != std::string_view::npos) {
      reply(c, errorReply("request is not text (a carriage return inside the line)"), now);
      return;
    }
    auto parsed = parseRequest(line, validAddress_);
    if (auto* err = std::get_if<std::string>(&parsed)) {
      reply(c, errorReply(*err), now);
      return;
    }
    Request req = std::move(std::get<Request>(parsed));
    req.peer = c.peer;
    c.state = State::handling;
    c.in.clear();
    c.in.shrink_to_fit();
    {
      std::lock_guard<std::mutex> hold(mu_);
      jobs_.push_back(Job{c.id, std::move(req)});
    }
    cv_.notify_one();
  }

  void takeReplies(Clock::time_point now) {
    uint64_t count;
    ssize_t ignored = read(wakeFd_, &count, sizeof count);
    (void)ignored;
    std::vector<Done> done;
    {
      std::lock_guard<std::mutex> hold(mu_);
      done.swap(done_);
    }
    for (Done& d : done)
      for (Client& c : clients_)
        if (c.id == d.id && c.state == State::handling) reply(c, std::move(d.reply), now);
  }

  void reply(Client& c, Reply r, Clock::time_point now) {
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
        if (errno != EAGAIN) closeClient(c);
        return;
      }
      c.sent += static_cast<size_t>(n);
      c.deadline = now + limits_.ioTimeout;
    }
    closeClient(c);
    // A big reply (list) was built in a worker's malloc arena, which keeps
    // what is freed: give it back, or every list leaves the daemon tens of
    // megabytes larger.
    if (c.body.size() >= kTrimAfter) {
      std::string().swap(c.body);
      malloc_trim(0);
    }
  }

  const int listenFd_;
  const dev_t dev_;
  const ino_t ino_;
  const bool hasGroup_;
  const gid_t gid_;
  const std::string path_;
  const std::string groupName_;
  const Handler handler_;
  const AddressValidator validAddress_;
  const ServerLimits limits_;

  int wakeFd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread loop_;
  std::vector<std::thread> workers_;

  // Owned by the loop thread.
  std::vector<Client> clients_;
  uint64_t lastId_ = 0;
  Clock::time_point acceptPausedUntil_{};

  // Shared with the workers.
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::deque<Job> jobs_;
  std::vector<Done> done_;
};

ServerHandle::ServerHandle() = default;
ServerHandle::ServerHandle(ServerHandle&&) noexcept = default;
ServerHandle& ServerHandle::operator=(ServerHandle&&) noexcept = default;
ServerHandle::~ServerHandle() = default;

StartResult startServer(const ControlSettings& settings, Handler handler,
                        AddressValidator validAddress, const ServerLimits& limits) {
  StartResult result;
  if (settings.socket.empty()) return result;
  Setup setup = setupSocket(settings);
  if (!setup.error.empty()) {
    result.error = setup.error;
    return result;
  }
  result.handle.server = std::make_unique<Server>(
      setup, settings.socket, settings.group, std::move(handler), std::move(validAddress), limits);
  return result;
}

}  // namespace control
