// The two ways out: an HTTP(S) POST through libcurl, loaded while a target
// needs it (common/curllib.h), and a mail handed to the local sendmail
// program, started without a shell with arguments of the configuration
// alone. Each call blocks the sender thread up to its timeout, never
// anyone else.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "common/curllib.h"
#include "common/result.h"

namespace notify {

// What a send came to: ok, or failed and worth another try (a network
// error, a timeout, 429 or 5xx) or not (another 4xx). text: "HTTP 200",
// "sendmail exited 0", the library's error.
struct Answer {
  bool ok = false;
  bool retry = false;
  std::string text;
};

// libcurl for one more user (common/curllib.h); release when done. Fails
// naming the package.
common::Status acquireCurl();
void releaseCurl();

using HttpPost = common::curl::Post;
// While libcurl is acquired.
Answer post(const HttpPost& request);

// sendmail -oi -- recipient, the message on its standard input; killed
// past the timeout.
Answer sendmail(const std::string& program, const std::string& recipient,
                const std::string& message, std::chrono::seconds timeout);

}  // namespace notify
