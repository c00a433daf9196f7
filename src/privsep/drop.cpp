#include "privsep/drop.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <linux/securebits.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iterator>
#include <vector>

#include "common/io.h"

namespace privsep {

namespace {

struct Caps {
  __user_cap_data_struct data[2]{};
};

bool getCaps(Caps& c) {
  __user_cap_header_struct h{_LINUX_CAPABILITY_VERSION_3, 0};
  return syscall(SYS_capget, &h, c.data) == 0;
}

bool setCaps(uint64_t keep) {
  __user_cap_header_struct h{_LINUX_CAPABILITY_VERSION_3, 0};
  Caps c;
  for (int i = 0; i < 2; ++i) {
    const auto word = static_cast<uint32_t>(keep >> (32 * i));
    c.data[i].effective = c.data[i].permitted = c.data[i].inheritable = word;
  }
  return syscall(SYS_capset, &h, c.data) == 0;
}

constexpr uint64_t bit(int cap) { return uint64_t{1} << cap; }
constexpr uint64_t kFirewallCaps =
    bit(CAP_NET_ADMIN) | bit(CAP_NET_RAW) | bit(CAP_NET_BIND_SERVICE);

// Drops from the bounding set what keep lacks; without CAP_SETPCAP (a
// unit's narrow set) there is nothing beyond keep in it to drop.
void bound(uint64_t keep) {
  for (int cap = 0; cap <= CAP_LAST_CAP; ++cap)
    if (!(keep & bit(cap))) (void)prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);
}

// What the drop needs of the user database. The modules a lookup loads
// (nsswitch.conf) stay mapped for good, so a short-lived child looks up
// and hands back the numbers: the daemon's process never maps them.
struct Accounts {
  bool user = false;  // kUser, with its uid and group
  uid_t uid = 0;
  gid_t gid = 0;
  gid_t logGroups[std::size(kLogGroups)]{};  // those the host has
  size_t logGroupCount = 0;
  bool self = false;  // the name of the real uid, asked when not root
  char selfName[256]{};
};

Accounts lookUpHere(bool root) {
  Accounts a;
  if (root) {
    if (const passwd* pw = getpwnam(kUser)) {
      a.user = true;
      a.uid = pw->pw_uid;
      a.gid = pw->pw_gid;
    }
    for (const char* name : kLogGroups)
      if (const group* g = getgrnam(name)) a.logGroups[a.logGroupCount++] = g->gr_gid;
  } else if (const passwd* pw = getpwuid(getuid())) {
    a.self = true;
    snprintf(a.selfName, sizeof a.selfName, "%s", pw->pw_name);
  }
  return a;
}

// In a child where one can be had, else here.
Accounts lookUp(bool root) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return lookUpHere(root);
  const pid_t child = fork();
  if (child == 0) {
    close(p[0]);
    const Accounts a = lookUpHere(root);
    _exit(common::writeAll(p[1], {reinterpret_cast<const char*>(&a), sizeof a}) == 0 ? 0 : 1);
  }
  close(p[1]);
  Accounts a;
  size_t got = 0;
  while (child > 0 && got < sizeof a) {
    const ssize_t n = read(p[0], reinterpret_cast<char*>(&a) + got, sizeof a - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(p[0]);
  if (child > 0)
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
  return got == sizeof a ? a : lookUpHere(root);
}

// The user's group and the log groups the host has.
std::vector<gid_t> groupsOf(gid_t own, const Accounts& a) {
  std::vector<gid_t> groups{own};
  groups.insert(groups.end(), a.logGroups, a.logGroups + a.logGroupCount);
  return groups;
}

// The control socket's default directory, which the unit makes for the
// user (RuntimeDirectory=): made here when run by hand, or given to the
// user when a run as root made it.
void runtimeDirectoryFor(const Accounts& a) {
  const char* dir = "/run/ulvo";
  struct stat st {};
  if (mkdir(dir, 0750) != 0 && errno != EEXIST) return;
  if (lstat(dir, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0) (void)chown(dir, a.uid, a.gid);
}

common::Status becomeUser(const Accounts& a) {
  runtimeDirectoryFor(a);
  const std::vector<gid_t> groups = groupsOf(a.gid, a);
  if (setgroups(groups.size(), groups.data()) != 0)
    return common::fail("setgroups: " + common::errorText(errno));
  if (setresgid(a.gid, a.gid, a.gid) != 0)
    return common::fail("setresgid: " + common::errorText(errno));
  if (setresuid(a.uid, a.uid, a.uid) != 0)
    return common::fail("setresuid: " + common::errorText(errno));
  return {};
}

}  // namespace

uint64_t effectiveCapabilities() {
  Caps c;
  if (!getCaps(c)) return 0;
  return uint64_t{c.data[0].effective} | (uint64_t{c.data[1].effective} << 32);
}

common::Status keepFirewallCapabilities() {
  bound(kFirewallCaps);
  const uint64_t held = effectiveCapabilities();
  // A unit that gave these alone forbids capset.
  if ((held & ~kFirewallCaps) == 0) return {};
  if (!setCaps(held & kFirewallCaps)) return common::fail("capset: " + common::errorText(errno));
  return {};
}

common::Result<std::string> dropAll() {
  std::string user;
  const bool root = getuid() == 0 || geteuid() == 0;
  const Accounts accounts = lookUp(root);
  if (root) {
    if (accounts.user && accounts.uid != 0) {
      user = kUser;
      if (common::Status became = becomeUser(accounts); !became.ok())
        return common::fail(became.error());
    } else {
      user = "root";
      // The logs' groups stand in for the permission override it loses.
      const std::vector<gid_t> groups = groupsOf(getgid(), accounts);
      (void)setgroups(groups.size(), groups.data());
      bound(0);
      // uid 0 then gains nothing from exec or from being root.
      (void)prctl(PR_SET_SECUREBITS,
                  SECBIT_NOROOT | SECBIT_NOROOT_LOCKED | SECBIT_NO_SETUID_FIXUP |
                      SECBIT_NO_SETUID_FIXUP_LOCKED | SECBIT_KEEP_CAPS_LOCKED,
                  0, 0, 0);
    }
  } else if (accounts.self) {
    user = accounts.selfName;
  } else {
    user = std::to_string(getuid());
  }
  (void)prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  if (!setCaps(0)) return common::fail("capset: " + common::errorText(errno));
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
    return common::fail("no_new_privs: " + common::errorText(errno));
  if (effectiveCapabilities() != 0) return common::fail("capabilities left after the drop");
  return user;
}

}  // namespace privsep
