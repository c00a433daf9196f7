// HTTP(S) downloads and notifications through libcurl, loaded only while a user needs it
// (common/dynlib.h): one GET at a time per call, TLS verified against the
// system's authorities (or caFile), redirects followed within http and
// https, a time limit for the whole transfer and a limit on the bytes
// taken. A conditional request sends If-None-Match and If-Modified-Since
// from an earlier answer; the server's 304 comes back as notModified.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "common/result.h"

namespace common::curl {

// Loads libcurl for one more user; release when done.
Status acquire();
void release();

struct Request {
  std::string url;           // http:// or https:// only
  std::string etag;          // of the copy held; empty: none
  std::string lastModified;  // likewise
  std::string caFile;        // empty: the system's authorities
  size_t maxBytes = 32 * 1024 * 1024;
  std::chrono::seconds timeout{60};
};

struct Response {
  bool notModified = false;
  std::string body;
  std::string etag;
  std::string lastModified;
};

// The body of a 200 answer, or notModified; any other status, a transfer
// error, a time-out or a body over maxBytes fails with a short text
// ("HTTP status 404", "larger than 33554432 bytes", "SSL peer certificate
// or SSH remote key was not OK").
Result<Response> get(const Request& request);

// A notification's request: a POST of body (or a GET whose answer is not
// wanted), redirects not followed, TLS verified, the answer's body left.
struct Post {
  std::string url;
  std::vector<std::string> headers;  // "Name: value", already safe
  std::string body;
  std::string caFile;  // empty: the system's authorities
  long timeoutSeconds = 10;
  bool get = false;  // a GET of url; body unused
  // Set while the request runs: it ends at once (a stopping daemon does
  // not wait for a target that never answers).
  const std::atomic<bool>* abort = nullptr;
};
struct Posted {
  bool transferred = false;  // an answer came; status holds its code
  long status = 0;
  std::string error;  // why not, when not transferred
};
Posted post(const Post& request);

}  // namespace common::curl
