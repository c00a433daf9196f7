/*
 * A stop flag paired with an eventfd: request sets both, and waitFor sleeps in poll until the
 * descriptor is readable or the time is up.
 */
#include "common/stop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <thread>

namespace common {

Stop::Stop() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

Stop::~Stop() {
  if (fd_ >= 0) close(fd_);
}

void Stop::request() {
  // Set before the write, so a waiter woken by the descriptor finds the flag.
  requested_.store(true, std::memory_order_release);
  uint64_t one = 1;
  ssize_t ignored = write(fd_, &one, sizeof one);
  (void)ignored;
}

bool Stop::waitFor(std::chrono::milliseconds duration) const {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point until = Clock::now() + duration;
  while (!requested()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return false;
    if (fd_ < 0) {  // no eventfd to be had: wait in short steps
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(100)));
      continue;
    }
    pollfd p{fd_, POLLIN, 0};
    // left is cut to whole milliseconds, so 4.7 ms polls for 5 rather than waking early; the cap
    // fits an int, and the loop covers longer waits.
    const int ms = static_cast<int>(std::min<int64_t>(left.count() + 1, 1 << 30));
    if (poll(&p, 1, ms) < 0 && errno != EINTR) std::this_thread::sleep_for(left);
  }
  return true;
}

}  // namespace common
