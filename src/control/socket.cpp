#include "control/socket.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/io.h"
#include "protocol/text.h"

#ifndef SO_PEERGROUPS
#define SO_PEERGROUPS 59
#endif

namespace control {

namespace {

std::string reason(int err) { return common::errorText(err); }

// The group's gid by name (or as a number).
common::Result<gid_t> resolveGroup(const std::string& name) {
  std::vector<char> buf(4096);
  for (;;) {
    group gr{};
    group* found = nullptr;
    int err = getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &found);
    if (err == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (found) return found->gr_gid;
    break;
  }
  if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos &&
      name.size() < 10) {
    return static_cast<gid_t>(std::stoul(name));
  }
  return common::fail("no group named " + jsonString(name));
}

// The supplementary groups of uid's user as the group database lists them.
std::vector<gid_t> userGroups(uid_t uid) {
  std::vector<char> buf(4096);
  passwd pw{};
  passwd* found = nullptr;
  for (;;) {
    int err = getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
    if (err == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    break;
  }
  if (!found) return {};
  int n = 32;
  std::vector<gid_t> groups(static_cast<size_t>(n));
  while (getgrouplist(found->pw_name, found->pw_gid, groups.data(), &n) < 0) {
    if (n <= static_cast<int>(groups.size())) n = static_cast<int>(groups.size()) * 2;
    if (n > 65536) return {};
    groups.resize(static_cast<size_t>(n));
  }
  groups.resize(static_cast<size_t>(n));
  return groups;
}

// The groups the peer process holds besides its gid.
std::vector<gid_t> peerGroups(int fd) {
  std::vector<gid_t> groups(64);
  for (int tries = 0; tries < 3; ++tries) {
    socklen_t len = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len) == 0) {
      groups.resize(len / sizeof(gid_t));
      return groups;
    }
    if (errno != ERANGE) break;
    groups.resize(len / sizeof(gid_t) + 1);
  }
  return {};
}

bool contains(const std::vector<gid_t>& v, gid_t g) {
  for (gid_t x : v)
    if (x == g) return true;
  return false;
}

std::string parentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

namespace {

// The directory: made 0750 for root and the group when missing; one that
// exists stays as the administrator made it (it may be /run or /tmp).
common::Status setUpDirectory(const std::string& dir, const Listening& s) {
  if (mkdir(dir.c_str(), 0750) == 0) {
    if (chmod(dir.c_str(), 0750) != 0 ||
        (s.hasGroup && chown(dir.c_str(), static_cast<uid_t>(-1), s.gid) != 0)) {
      return common::fail("cannot set up directory " + dir + ": " + reason(errno));
    }
  } else if (errno == EEXIST) {
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return common::fail("cannot create directory " + dir + ": it exists and is not a directory");
    }
  } else {
    return common::fail("cannot create directory " + dir + ": " + reason(errno));
  }
  return common::Status::success();
}

// An old socket: replaced when nothing answers on it, never taken over
// from a live process (a second daemon, perhaps in another network
// namespace, guarding a firewall of its own).
common::Status replaceStale(const std::string& path, const sockaddr_un& addr) {
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      return common::fail("cannot use " + path +
                          " as control socket: it exists and is not a socket");
    }
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) {
      return common::fail("cannot check control socket " + path + ": " + reason(errno));
    }
    int rc = connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    int err = errno;
    close(probe);
    if (rc == 0 || err == EAGAIN) {
      return common::fail("another process answers on " + path);
    }
    if (err != ECONNREFUSED) {
      return common::fail("cannot check control socket " + path + ": " + reason(err));
    }
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
      return common::fail("cannot remove stale control socket " + path + ": " + reason(errno));
    }
  } else if (errno != ENOENT) {
    return common::fail("cannot check control socket " + path + ": " + reason(errno));
  }
  return common::Status::success();
}

// Binds, listens, and gives the file its mode and group; s gets the
// descriptor and what identifies the file.
common::Status bindAndListen(const sockaddr_un& addr, Listening& s) {
  const std::string& path = s.path;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return common::fail("cannot create control socket " + path + ": " + reason(errno));
  }
  if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    std::string error = "cannot bind control socket " + path + ": " + reason(errno);
    close(fd);
    return common::fail(error);
  }
  // Until chmod the file carries the umask's mode; the peer check on every
  // connection covers that moment.
  std::string step = "listen on";
  bool ok = listen(fd, 64) == 0;
  if (ok) {
    step = "set the mode of";
    ok = chmod(path.c_str(), 0660) == 0;
  }
  if (ok && s.hasGroup) {
    step = "set the group of";
    ok = chown(path.c_str(), static_cast<uid_t>(-1), s.gid) == 0;
  }
  struct stat st {};
  if (ok) {
    step = "check";
    ok = stat(path.c_str(), &st) == 0;
  }
  if (!ok) {
    std::string error = "cannot " + step + " control socket " + path + ": " + reason(errno);
    close(fd);
    unlink(path.c_str());
    return common::fail(error);
  }
  s.fd = fd;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  return common::Status::success();
}

}  // namespace

common::Result<Listening> listenOn(const ControlSettings& settings) {
  Listening s;
  s.groupName = settings.group;
  s.path = settings.socket;
  const std::string& path = settings.socket;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    return common::fail("control socket path " + path + " is too long (at most " +
                        std::to_string(sizeof addr.sun_path - 1) + " bytes)");
  }
  memcpy(addr.sun_path, path.data(), path.size());

  if (!settings.group.empty()) {
    common::Result<gid_t> gid = resolveGroup(settings.group);
    if (!gid.ok()) return common::fail("control socket " + path + ": " + gid.error());
    s.gid = gid.value();
    s.hasGroup = true;
  }
  if (common::Status d = setUpDirectory(parentOf(path), s); !d.ok()) return common::fail(d.error());
  if (common::Status r = replaceStale(path, addr); !r.ok()) return common::fail(r.error());
  if (common::Status b = bindAndListen(addr, s); !b.ok()) return common::fail(b.error());
  return s;
}

common::Status admitPeer(const Listening& socket, int fd, const ucred& cred) {
  if (cred.uid == 0 || cred.uid == geteuid()) return common::Status::success();
  if (socket.hasGroup) {
    // The group database is asked last, for peers the cheap checks did
    // not admit: with a network directory behind NSS that look-up may
    // take a moment, on the server's thread.
    if (cred.gid == socket.gid || contains(peerGroups(fd), socket.gid) ||
        contains(userGroups(cred.uid), socket.gid))
      return common::Status::success();
    return common::fail("permission denied: uid " + std::to_string(cred.uid) +
                        " is not root nor in group " + socket.groupName);
  }
  return common::fail("permission denied: uid " + std::to_string(cred.uid) + " is not root");
}

void closeAndRemove(const Listening& socket) {
  close(socket.fd);
  // Remove the socket file only while it is still ours.
  struct stat st {};
  if (lstat(socket.path.c_str(), &st) == 0 && st.st_dev == socket.dev && st.st_ino == socket.ino)
    unlink(socket.path.c_str());
}

void sendAndClose(int fd, const std::string& line) {
  ssize_t ignored = send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  (void)ignored;
  close(fd);
}

}  // namespace control
