// Firewall commands: each runs the iptables program (iptables-restore for
// a batch) with a fixed argument vector, without a shell, with standard
// streams on /dev/null (a batch's input on standard input), and waits for
// it. A command fails unless the program ran and exited with status 0.
// The operations log nothing; callers decide what a failure means.
#pragma once

#include <optional>
#include <string>
#include <string_view>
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

// input, when given, is what the program reads on its standard input.
FwError runCommand(const std::string& program, const std::vector<std::string>& args,
                   std::string_view input = {});

FwError blockip(const Firewall& fw, const std::string& ip);   // -A ULVO -s ip -j REJECT
FwError resetip(const Firewall& fw, const std::string& ip);   // -D ULVO -s ip -j REJECT
bool chainExists(const Firewall& fw, const std::string& name);  // -S name
FwError createChain(const Firewall& fw);                        // -N ULVO
FwError flushChain(const Firewall& fw);                         // -F ULVO

// Four decimal parts 0 to 255 separated by dots, no leading zeros: the
// only address text that is ever handed to the firewall as a source.
bool isPlainIPv4(std::string_view ip);

// The same appends or deletes as one blockip/resetip per address, made by
// one run of iptables-restore --noflush, which reads
// "*filter\n-A ULVO -s ip -j REJECT\n...COMMIT\n" on its standard input and
// applies every line or, when one fails, none. A single command costs
// milliseconds, a chain of thousands of rules needs them all at once.
// Every address must pass isPlainIPv4, so no text can put a line of its own
// into that input; otherwise nothing runs and the batch fails. An empty
// list runs nothing.
FwError blockBatch(const Firewall& fw, const std::vector<std::string>& ips);
FwError resetBatch(const Firewall& fw, const std::vector<std::string>& ips);

struct JumpResult {
  bool inserted = false;
  FwError error;
};
// -C parent -j ULVO; only if that fails, -I parent 1 -j ULVO.
JumpResult ensureJump(const Firewall& fw, const std::string& parent);

}  // namespace manager
