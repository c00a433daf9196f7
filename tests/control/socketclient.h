// The control tests' one client of the socket: connect, send, read the
// reply until the server closes.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

namespace controltest {

// A connected socket, or -1 (errno tells why).
inline int connectTo(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof addr.sun_path - 1));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

inline void sendText(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// Everything until the server closes (a reset after its answer counts as
// closing), or "<timeout>" after timeoutMs without data.
inline std::string readAll(int fd, int timeoutMs = 15000) {
  std::string out;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return out + "<timeout>";
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// One exchange: data as it is (a request line with its "\n", or anything
// else), the write side closed after it when halfClose, then the reply.
inline std::string ask(const std::string& path, std::string_view data, bool halfClose = false) {
  int fd = connectTo(path);
  if (fd < 0) return "<connect failed: " + std::string(strerror(errno)) + ">";
  sendText(fd, data);
  if (halfClose) shutdown(fd, SHUT_WR);
  std::string out = readAll(fd);
  close(fd);
  return out;
}

// The open descriptors of a process, and its threads.
inline size_t entries(const std::string& dir) {
  size_t n = 0;
  for (auto& e : std::filesystem::directory_iterator(dir)) {
    (void)e;
    ++n;
  }
  return n;
}
inline size_t openFds(pid_t pid) { return entries("/proc/" + std::to_string(pid) + "/fd"); }
inline size_t threads(pid_t pid) { return entries("/proc/" + std::to_string(pid) + "/task"); }

}  // namespace controltest
