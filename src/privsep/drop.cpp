#include "privsep/drop.h"

#include <grp.h>
#include <linux/capability.h>
#include <linux/securebits.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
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

// The user's group and the log groups the host has.
std::vector<gid_t> groupsOf(gid_t own) {
  std::vector<gid_t> groups{own};
  for (const char* name : kLogGroups)
    if (const group* g = getgrnam(name)) groups.push_back(g->gr_gid);
  return groups;
}

// The control socket's default directory, which the unit makes for the
// user (RuntimeDirectory=): made here when run by hand, or given to the
// user when a run as root made it.
void runtimeDirectoryFor(const passwd& pw) {
  const char* dir = "/run/ulvo";
  struct stat st {};
  if (mkdir(dir, 0750) != 0 && errno != EEXIST) return;
  if (lstat(dir, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0)
    (void)chown(dir, pw.pw_uid, pw.pw_gid);
}

common::Status becomeUser(const passwd& pw) {
  runtimeDirectoryFor(pw);
  const std::vector<gid_t> groups = groupsOf(pw.pw_gid);
  if (setgroups(groups.size(), groups.data()) != 0)
    return common::fail("setgroups: " + common::errorText(errno));
  if (setresgid(pw.pw_gid, pw.pw_gid, pw.pw_gid) != 0)
    return common::fail("setresgid: " + common::errorText(errno));
  if (setresuid(pw.pw_uid, pw.pw_uid, pw.pw_uid) != 0)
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
  if (getuid() == 0 || geteuid() == 0) {
    const passwd* pw = getpwnam(kUser);
    if (pw && pw->pw_uid != 0) {
      const passwd copy = *pw;
      user = copy.pw_name;
      if (common::Status became = becomeUser(copy); !became.ok())
        return common::fail(became.error());
    } else {
      user = "root";
      // The logs' groups stand in for the permission override it loses.
      const std::vector<gid_t> groups = groupsOf(getgid());
      (void)setgroups(groups.size(), groups.data());
      bound(0);
      // uid 0 then gains nothing from exec or from being root.
      (void)prctl(PR_SET_SECUREBITS,
                  SECBIT_NOROOT | SECBIT_NOROOT_LOCKED | SECBIT_NO_SETUID_FIXUP |
                      SECBIT_NO_SETUID_FIXUP_LOCKED | SECBIT_KEEP_CAPS_LOCKED,
                  0, 0, 0);
    }
  } else if (const passwd* pw = getpwuid(getuid())) {
    user = pw->pw_name;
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
