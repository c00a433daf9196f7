// The host's own addresses, which are never blocked: those of its
// interfaces (but the loopback interface), read with getifaddrs(), and read again whenever the
// kernel tells of an address added or removed (a netlink socket of the address groups, through
// libmnl).
#pragma once

#include <functional>
#include <string>
#include <thread>
#include <unordered_set>

struct mnl_socket;

namespace manager {

using AddressSet = std::unordered_set<std::string>;

// The canonical addresses of every interface but the loopback one now;
// empty when they cannot be read.
AddressSet hostAddresses();

// Watches the host's addresses on a thread of its own: changed gets the
// set at once and after every change (on that thread). The destructor
// stops the thread. A socket that cannot be opened leaves the first set.
class AddressWatch {
 public:
  explicit AddressWatch(std::function<void(AddressSet)> changed);
  ~AddressWatch();
  AddressWatch(const AddressWatch&) = delete;
  AddressWatch& operator=(const AddressWatch&) = delete;

 private:
  void run();

  std::function<void(AddressSet)> changed_;
  int stopFd_ = -1;  // eventfd: readable once the watch is to end
  mnl_socket* socket_ = nullptr;
  std::thread thread_;
};

}  // namespace manager
