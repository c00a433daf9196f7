#include "common/io.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace common {

int writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

std::string lowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

std::string errorText(int errnum) {
  const char* desc = strerrordesc_np(errnum);  // thread-safe, unlike strerror
  return lowerFirst(desc ? desc : "error " + std::to_string(errnum));
}

std::string fileErrorText(int errnum) {
  std::string text = errorText(errnum);
  if (errnum == EACCES) text += " (the daemon's user must be able to read it: chown ulvo FILE)";
  return text;
}

}  // namespace common
