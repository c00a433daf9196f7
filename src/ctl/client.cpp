#include "ctl/client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/io.h"

namespace ctl {

namespace {

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// A socket connected to path, or -1 and why.
int connectTo(const std::string& path, std::string* error) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    *error = "socket path " + path + " is too long";
    return -1;
  }
  memcpy(addr.sun_path, path.data(), path.size());
  Fd s{socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (s.fd < 0) {
    *error = "cannot create a socket: " + common::errorText(errno);
    return -1;
  }
  if (connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    *error = "cannot connect to " + path + ": " + common::errorText(err);
    if (err == ENOENT || err == ECONNREFUSED) *error += " (is the daemon running?)";
    return -1;
  }
  const int fd = s.fd;
  s.fd = -1;
  return fd;
}

// A refused peer gets its answer before it has written anything, and
// the daemon may close then: a failed send still leaves that answer to read.
void sendLine(int fd, std::string_view request) {
  std::string line(request);
  line += '\n';
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = send(fd, line.data() + off, line.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    off += static_cast<size_t>(n);
  }
}

enum class Head { incomplete, taken, failed };

// Gathers the status line into head from the front of data, which keeps
// what follows it; once the line is whole, r says what it answered.
Head takeStatusLine(std::string& head, std::string_view& data, ExchangeResult& r,
                    const std::string& path) {
  size_t nl = data.find('\n');
  head.append(data.substr(0, nl));
  if (nl == std::string_view::npos) {
    if (head.size() <= 65536) return Head::incomplete;
    r.error = "answer from " + path + " has no status line";
    return Head::failed;
  }
  r.answered = true;
  data.remove_prefix(nl + 1);
  if (head == "ok") {
    r.ok = true;
  } else if (head.rfind("error: ", 0) == 0) {
    r.error = head.substr(7);
  } else {
    r.error = "unexpected answer from " + path + ": " + head.substr(0, 200);
    return Head::failed;
  }
  return Head::taken;
}

}  // namespace

ExchangeResult exchange(const std::string& path, std::string_view request, int outFd,
                        std::chrono::milliseconds idleTimeout) {
  ExchangeResult r;
  Fd s{connectTo(path, &r.error)};
  if (s.fd < 0) return r;
  sendLine(s.fd, request);

  std::string head;  // the status line, until its "\n" came
  char buf[65536];
  for (;;) {
    pollfd p{s.fd, POLLIN, 0};
    int pr = poll(&p, 1, static_cast<int>(idleTimeout.count()));
    if (pr < 0 && errno == EINTR) continue;
    if (pr == 0) {
      r.error =
          "no answer from " + path + " within " + std::to_string(idleTimeout.count() / 1000) + " s";
      return r;
    }
    ssize_t n = read(s.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // The daemon closes at once after an error answer even when the
    // request was not read yet; that may come as a reset after the answer.
    if (n == 0 || (n < 0 && errno == ECONNRESET)) break;
    if (n < 0) {
      r.error = "reading from " + path + ": " + common::errorText(errno);
      return r;
    }
    std::string_view data(buf, static_cast<size_t>(n));
    if (!r.answered) {
      const Head taken = takeStatusLine(head, data, r, path);
      if (taken == Head::failed) return r;
      if (taken == Head::incomplete) continue;
    }
    // A reader that went away (ulvoctl list | head) needs no more.
    if (!data.empty() && common::writeAll(outFd, data) != 0) break;
  }
  if (!r.answered) r.error = "connection to " + path + " closed without an answer";
  return r;
}

}  // namespace ctl
