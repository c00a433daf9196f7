// The control socket's file and who may use it: setting the socket up
// (its directory, a stale socket replaced, mode 0660 and the configured
// group), checking each peer's credentials, and removing the file at the
// end while it is still ours.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <string>

#include "common/result.h"
#include "protocol/settings.h"

namespace control {

// A listening socket set up by listenOn, with what identifies its file.
struct Listening {
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
  std::string path;
  std::string groupName;  // as configured; empty: none
  bool hasGroup = false;
  gid_t gid = 0;
};

// The directory of the socket is created 0750 (group: the configured
// group) when missing; an existing one is left as it is. A stale socket
// (nothing answers) is replaced; a live one is never taken over. The
// socket listens non-blocking, mode 0660, with the configured group. The
// error names the path and the reason.
common::Result<Listening> listenOn(const ControlSettings& settings);

// Admits the peer of fd with these credentials: root, the daemon's own
// user, or a member of the group (its gid, its supplementary groups, or the
// group list of its user); else fails with why it may not use the socket
// (the text after "error: ").
common::Status admitPeer(const Listening& socket, int fd, const ucred& cred);

// Closes the socket and removes its file unless another process has put
// its own there meanwhile.
void closeAndRemove(const Listening& socket);

// A short line to a fresh connection, then close: the socket buffer is
// empty, so it fits without waiting.
void sendAndClose(int fd, const std::string& line);

}  // namespace control
