// The system calls each process of the split may not make (libseccomp),
// beyond the unit's SystemCallFilter; a forbidden call fails with EPERM.
//
//   both    socket of a family other than Unix, IPv4, IPv6 and netlink;
//           ptrace, process_vm_*, mount, unshare, setns, bpf, keyctl and
//           the module, reboot and swap calls
//   main    exec of any program, netfilter's netlink, changing user,
//           group or capabilities
//   helper  connect, listen and accept (it only binds what it passes on)
//           and changing user or group; exec stays for the firewall
//           programs, which inherit the filter
#pragma once

#include "common/result.h"

namespace privsep {

common::Status filterMain();
common::Status filterHelper();

}  // namespace privsep
