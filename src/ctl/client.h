// The client side of the control socket: one request, one reply.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace ctl {

struct ExchangeResult {
  bool ok = false;        // the daemon answered "ok"
  std::string error;      // the daemon's error text, or why there was no answer
  bool answered = false;  // a status line came back
};

// Connects to the socket at path, sends the request line and copies the
// reply's body to outFd as it arrives. Gives up when nothing arrives for
// idleTimeout.
ExchangeResult exchange(const std::string& path, std::string_view request, int outFd,
                        std::chrono::milliseconds idleTimeout = std::chrono::seconds(60));

}  // namespace ctl
