/*
 * Builds a libseccomp filter that allows by default and answers chosen calls with EPERM, then
 * loads it into the calling thread. Both entry points fill a Context with the shared rules and
 * their own, then pass it to load, where a failure while adding rules first comes to light.
 * Threads and children started after the load inherit the filter, and it cannot be taken off
 * again.
 */
#include "privsep/filter.h"

#include <linux/netlink.h>
#include <seccomp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <string>

namespace privsep {

namespace {

struct Context {
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  ~Context() { seccomp_release(ctx); }
  int failed = 0;  // the first rule's error that failed

  void deny(int call) { note(seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), call, 0)); }
  void deny(std::initializer_list<const char*> names) {
    for (const char* name : names) {
      // A name this libseccomp does not know is skipped, so an older library still yields a
      // filter.
      int call = seccomp_syscall_resolve_name(name);
      if (call != __NR_SCMP_ERROR) deny(call);
    }
  }
  // libseccomp returns negative errno values; the first is kept as a positive one, so -22 followed
  // by -14 leaves 22.
  void note(int rc) {
    if (rc < 0 && !failed) failed = -rc;
  }
};

void common_(Context& c) {
  for (int family = 0; family < AF_MAX; ++family) {
    if (family == AF_UNIX || family == AF_INET || family == AF_INET6 || family == AF_NETLINK)
      continue;
    c.note(seccomp_rule_add(c.ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(socket), 1,
                            SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(family))));
  }
#if !defined(__SANITIZE_ADDRESS__)
  // LeakSanitizer stops the threads with ptrace at exit.
  c.deny({"ptrace"});
#endif
  c.deny({"process_vm_readv",
          "process_vm_writev",
          "mount",
          "umount2",
          "pivot_root",
          "chroot",
          "unshare",
          "setns",
          "bpf",
          "keyctl",
          "add_key",
          "request_key",
          "init_module",
          "finit_module",
          "delete_module",
          "kexec_load",
          "kexec_file_load",
          "reboot",
          "swapon",
          "swapoff",
          "perf_event_open",
          "userfaultfd",
          "open_by_handle_at"});
}

void changesOfUser(Context& c) {
  c.deny({"setuid", "setgid", "setreuid", "setregid", "setresuid", "setresgid", "setgroups",
          "setfsuid", "setfsgid"});
}

common::Status load(Context& c) {
  // Checked before failed: on a null context the rules fail too, and their error would hide the
  // real cause.
  if (!c.ctx) return common::fail("seccomp_init failed");
  if (c.failed) return common::fail(std::string("seccomp rule: ") + strerror(c.failed));
  if (int rc = seccomp_load(c.ctx); rc < 0)
    return common::fail(std::string("seccomp_load: ") + strerror(-rc));
  return {};
}

}  // namespace

common::Status filterMain() {
  Context c;
  common_(c);
  changesOfUser(c);
  c.deny({"execve", "execveat", "capset"});
  // Both comparisons must match, so netlink sockets of other protocols stay allowed.
  c.note(seccomp_rule_add(c.ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(socket), 2,
                          SCMP_A0(SCMP_CMP_EQ, AF_NETLINK),
                          SCMP_A2(SCMP_CMP_EQ, NETLINK_NETFILTER)));
  return load(c);
}

common::Status filterHelper() {
  Context c;
  common_(c);
  changesOfUser(c);
  // socket and bind stay allowed because the helper's bindLow needs them.
  c.deny({"connect", "listen", "accept", "accept4"});
  return load(c);
}

}  // namespace privsep
