// A request to stop, for a thread that waits: on descriptors with poll
// (fd() turns readable once the stop is requested and stays so), or for a
// while (waitFor). Requested once, by any thread; never taken back.
#pragma once

#include <atomic>
#include <chrono>

namespace common {

class Stop {
 public:
  Stop();
  ~Stop();
  Stop(const Stop&) = delete;
  Stop& operator=(const Stop&) = delete;

  void request();
  bool requested() const { return requested_.load(std::memory_order_acquire); }
  int fd() const { return fd_; }

  // Waits for the duration or until the stop is requested; true when it is.
  bool waitFor(std::chrono::milliseconds duration) const;

 private:
  int fd_ = -1;  // an eventfd
  std::atomic<bool> requested_{false};
};

}  // namespace common
