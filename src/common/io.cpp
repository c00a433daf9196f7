/*
 * Wraps writing and file checks so that failures come back as errno values or as readable text.
 * errorText supplies the wording that fileErrorText and checkPrivateFile build on.
 */
#include "common/io.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace common {

int writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      // A signal interrupted the call before any byte was written, so the same text is tried
      // again.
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

Status checkPrivateFile(const std::string& path, const std::string& subject) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(subject + ": " + errorText(errno));
  if (!S_ISREG(st.st_mode)) return fail(subject + " is not a regular file");
  // Any group or other bit refuses the file: 0640 & 077 leaves 040, and the message shows "0640";
  // 0600 leaves 0 and passes.
  if (st.st_mode & 077) {
    char mode[8];
    snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return fail(subject + " has mode " + mode +
                " - it must not be accessible to group or others (chmod 600)");
  }
  return {};
}

}  // namespace common
