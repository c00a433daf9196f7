#include "manager/ownaddr.h"

#include <ifaddrs.h>
#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "common/address.h"

namespace manager {

AddressSet hostAddresses() {
  AddressSet set;
  ifaddrs* all = nullptr;
  if (::getifaddrs(&all) != 0) return set;
  for (ifaddrs* a = all; a; a = a->ifa_next) {
    // The loopback interface's own range is never blocked anyway; an
    // address put on it besides is a service address others send from too.
    if (!a->ifa_addr || (a->ifa_flags & IFF_LOOPBACK)) continue;
    const int family = a->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    char text[NI_MAXHOST];
    const socklen_t len = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (::getnameinfo(a->ifa_addr, len, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0)
      continue;
    std::string name(text);
    if (size_t zone = name.find('%'); zone != std::string::npos) name.resize(zone);
    if (std::optional<std::string> ip = common::canonicalAddress(name)) set.insert(*ip);
  }
  ::freeifaddrs(all);
  return set;
}

AddressWatch::AddressWatch(std::function<void(AddressSet)> changed) : changed_(std::move(changed)) {
  stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  socket_ = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (socket_ &&
      mnl_socket_bind(socket_, RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR, MNL_SOCKET_AUTOPID) < 0) {
    mnl_socket_close(socket_);
    socket_ = nullptr;
  }
  // Subscribed before the first read: no change falls between the two.
  changed_(hostAddresses());
  if (socket_ && stopFd_ >= 0) thread_ = std::thread([this] { run(); });
}

AddressWatch::~AddressWatch() {
  if (thread_.joinable()) {
    const uint64_t one = 1;
    (void)!::write(stopFd_, &one, sizeof one);
    thread_.join();
  }
  if (socket_) mnl_socket_close(socket_);
  if (stopFd_ >= 0) ::close(stopFd_);
}

// Each wake-up drains what the socket holds (the messages only say that
// something changed; getifaddrs tells what) and reads the addresses again.
// An overrun socket (ENOBUFS) lost messages, which a fresh read covers too.
void AddressWatch::run() {
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  pollfd fds[2] = {{stopFd_, POLLIN, 0}, {mnl_socket_get_fd(socket_), POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents) return;
    bool any = false;
    for (;;) {
      const ssize_t n = mnl_socket_recvfrom(socket_, buf.data(), buf.size());
      if (n > 0 || (n < 0 && errno == ENOBUFS)) {
        any = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    if (any) changed_(hostAddresses());
  }
}

}  // namespace manager
