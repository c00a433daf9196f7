// System calls as the rest of the daemon wants them: whole writes, error
// texts in the form the log lines carry.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace common {

// Writes the whole text to a file descriptor, retrying short writes; gives
// 0, or the errno of the write that failed. Used for everything the daemon
// writes outside a buffer of its own, so nothing is pending when the
// process ends.
int writeAll(int fd, std::string_view text);

// The system's lower-case text for an error number, e.g. "no such file or
// directory".
std::string errorText(int errnum);

// The same for a file the daemon could not open; for "permission denied"
// it adds whose it must be, since the daemon runs as its own user.
std::string fileErrorText(int errnum);

// A file holding a secret (a key, a token, credentials) must be a regular
// file that only its owner can reach. Fails saying why, the file named as
// subject gives it (e.g. `fleet key "/etc/ulvo/node.key"`).
Status checkPrivateFile(const std::string& path, const std::string& subject);

// The text with its first letter in lower case, as system reasons appear
// inside messages.
std::string lowerFirst(std::string text);

}  // namespace common
