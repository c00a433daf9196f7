// Firewall commands: each runs the iptables program with a fixed argument
// vector, without a shell, with standard streams on /dev/null, and waits
// for it. A command fails unless the program ran and exited with status 0.
// The operations log nothing; callers decide what a failure means.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace manager {

inline constexpr const char* kChain = "ULVO";

// Where the firewall programs live. The daemon always uses the defaults;
// tests point them elsewhere.
struct Firewall {
  std::string iptables = "/sbin/iptables";
  std::string iptablesRestore = "/sbin/iptables-restore";
};

// nullopt on success, else the error text: "exit status 1",
// "signal: killed", "fork/exec /sbin/iptables: no such file or directory".
using FwError = std::optional<std::string>;

FwError runCommand(const std::string& program, const std::vector<std::string>& args);

FwError blockip(const Firewall& fw, const std::string& ip);   // -A ULVO -s ip -j REJECT
FwError resetip(const Firewall& fw, const std::string& ip);   // -D ULVO -s ip -j REJECT
bool chainExists(const Firewall& fw, const std::string& name);  // -S name
FwError createChain(const Firewall& fw);                        // -N ULVO
FwError flushChain(const Firewall& fw);                         // -F ULVO

struct JumpResult {
  bool inserted = false;
  FwError error;
};
// -C parent -j ULVO; only if that fails, -I parent 1 -j ULVO.
JumpResult ensureJump(const Firewall& fw, const std::string& parent);

}  // namespace manager
