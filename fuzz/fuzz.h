// What the harnesses share: a logger that writes nothing, and a file in
// memory for the parsers that read a path.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "logging/logging.h"

namespace fuzz {

// Level 0: nothing is written, and Fatal is never called by a parser.
inline const logging::Logger& silent() {
  static logging::Logger* logger = [] {
    auto* l = new logging::Logger;
    l->loglevel = 0;
    return l;
  }();
  return *logger;
}

// A regular file in memory holding the input, named by a path that opens
// it anew (the readers open paths, not descriptors).
class MemFile {
 public:
  MemFile() : fd_(memfd_create("fuzz-input", 0)) {
    if (fd_ < 0) std::abort();
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  ~MemFile() { ::close(fd_); }
  const std::string& write(std::string_view content) {
    if (::ftruncate(fd_, 0) != 0) std::abort();
    append(content);
    return path_;
  }
  void append(std::string_view content) {
    off_t end = ::lseek(fd_, 0, SEEK_END);
    while (!content.empty()) {
      ssize_t n = ::pwrite(fd_, content.data(), content.size(), end);
      if (n <= 0) std::abort();
      content.remove_prefix(static_cast<size_t>(n));
      end += n;
    }
  }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

 private:
  int fd_;
  std::string path_;
};

// The input as text.
inline std::string_view text(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

// A finding: says what broke and aborts, so libFuzzer keeps the input.
[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "fuzz oracle: %s\n", what);
  std::abort();
}

inline void check(bool ok, const char* what) {
  if (!ok) fail(what);
}

}  // namespace fuzz
