// The iptables backend: one REJECT rule per blocked address in the chain
// ULVO of the filter table, hooked into INPUT (and DOCKER-USER). Every
// step runs /sbin/iptables, or /sbin/iptables-restore for many addresses
// at once (see command.h for how a program is run). IPv6 has a chain of
// its own, driven the same way by /sbin/ip6tables and ip6tables-restore.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "firewall/command.h"
#include "firewall/firewall.h"

namespace logging {
struct Logger;
}

namespace firewall {

inline constexpr const char* kChain = "ULVO";

// Where the programs live, and how long one may run. The daemon always
// uses the defaults; tests point them elsewhere and shorten the time.
struct IptablesPrograms {
  std::string iptables = "/sbin/iptables";
  std::string iptablesRestore = "/sbin/iptables-restore";
  std::chrono::milliseconds timeout = kCommandTimeout;
  // Block lists only; both families share the program.
  std::string ipset = "/sbin/ipset";
};

// The same for the IPv6 chain.
inline IptablesPrograms ip6tablesPrograms() {
  return {"/sbin/ip6tables", "/sbin/ip6tables-restore"};
}

Result appendRule(const IptablesPrograms& p, const std::string& ip);   // -A ULVO -s ip -j REJECT
Result deleteRule(const IptablesPrograms& p, const std::string& ip);   // -D ULVO -s ip -j REJECT
bool chainExists(const IptablesPrograms& p, const std::string& name);  // -S name
Result createChain(const IptablesPrograms& p);                         // -N ULVO
Result flushChain(const IptablesPrograms& p);                          // -F ULVO

// The same appends or deletes as one appendRule/deleteRule per address,
// made by one run of iptables-restore --noflush, which reads
// "*filter\n-A ULVO -s ip -j REJECT\n...COMMIT\n" on its standard input and
// applies every line or, when one fails, none. A single command costs
// milliseconds, a chain of thousands of rules needs them all at once.
// Every address must be a firewall source (common::isFirewallSource: a
// plain IPv4 address, or an IPv6 address or network in canonical text), so
// no text can put a line of its own into that input; otherwise nothing
// runs and the batch fails.
// A block of some ports: "-s ip -p tcp -m multiport --dports 22,80 -j
// REJECT" and the same for udp (multiport takes at most 15 ports).
Result appendPortRules(const IptablesPrograms& p, const std::string& ip,
                       const std::vector<uint16_t>& ports);
Result deletePortRules(const IptablesPrograms& p, const std::string& ip,
                       const std::vector<uint16_t>& ports);

Result appendRules(const IptablesPrograms& p, const std::vector<std::string>& ips);
Result deleteRules(const IptablesPrograms& p, const std::vector<std::string>& ips);

// -A ULVO -s net -j RETURN per trusted network, so that no block after
// them in the chain refuses it; made right after the flush.
Result appendTrusted(const IptablesPrograms& p, const std::vector<std::string>& networks);

struct JumpResult {
  bool inserted = false;
  Result result = Result::success();
};
// -C parent -j ULVO; only if that fails, -I parent 1 -j ULVO.
JumpResult ensureJump(const IptablesPrograms& p, const std::string& parent);

// What a backend keeps in place besides its blocks: the trusted networks
// of its family at the top of its chain, and with Docker support the jump
// from DOCKER-USER wherever Docker has made that chain.
struct ChainGuard {
  std::vector<std::string> trusted;
  bool docker = false;
};

// The chain as start-up leaves it: made (or flushed), the trusted RETURN
// rules, the jump from INPUT (and DOCKER-USER). The error names the step,
// e.g. "flush chain ULVO exit status 1".
Result rebuildChain(const IptablesPrograms& p, const ChainGuard& guard);

// The Docker hook of one family's chain between passes (hookwatch.h).
struct HookFlags {
  bool hooked = false;  // the jump DOCKER-USER -> ULVO was found or inserted
  bool warned = false;  // the missing chain has been logged
};
struct HookWatch {
  const logging::Logger* logger = nullptr;  // null: no watch, check keeps the jumps
  bool ipv6 = false;                        // its log lines name ip6tables
  HookFlags flags;
};

class Iptables : public Firewall {
 public:
  // With a watch, keepHooks owns the jumps from INPUT and DOCKER-USER and
  // check leaves them alone: a jump Docker removed comes back by itself,
  // with the chain and its blocks untouched.
  explicit Iptables(IptablesPrograms programs = {}, ChainGuard guard = {}, HookWatch watch = {})
      : p_(std::move(programs)), guard_(std::move(guard)), watch_(watch) {}
  Result block(const std::string& ip) override { return appendRule(p_, ip); }
  Result unblock(const std::string& ip) override { return deleteRule(p_, ip); }
  Result blockMany(const std::vector<std::string>& ips) override { return appendRules(p_, ips); }
  Result unblockMany(const std::vector<std::string>& ips) override { return deleteRules(p_, ips); }
  Result blockPorts(const std::string& ip, const std::vector<uint16_t>& ports) override {
    return appendPortRules(p_, ip, ports);
  }
  Result unblockPorts(const std::string& ip, const std::vector<uint16_t>& ports) override {
    return deletePortRules(p_, ip, ports);
  }
  // iptables -S ULVO, and without a watch -C INPUT -j ULVO (and
  // DOCKER-USER); the chain must hold its RETURN rules and at least one
  // REJECT rule per blocked source.
  std::string check(const std::vector<std::string>& blocked) override;
  // The chain as start-up leaves it, then the lists' sets and rules again.
  Result rebuild() override;
  // With a watch, one hookWatcherPass; else nothing.
  void keepHooks() override;
  const IptablesPrograms& programs() const { return p_; }

  // Each list is an ipset of type hash:net (ipsetName) with one rule
  // "-m set --match-set SET src -j REJECT" (no target when watched) right
  // after the trusted RETURN rules. A refresh fills a fresh set and swaps
  // it with the one in force (ipset swap is atomic), then destroys the old.
  Result replaceList(const std::string& name, bool v6, const std::vector<common::Network>& networks,
                     bool watch) override;
  Result removeList(const std::string& name) override;
  std::map<std::string, int64_t> listPackets() override;

 private:
  struct ListRule {
    std::string name;
    bool v6 = false;
    bool watch = false;
    std::vector<common::Network> networks;
  };
  Result fillSet(const std::string& set, bool v6, const std::vector<common::Network>& networks);
  Result insertListRule(const std::string& set, bool watch);
  Result deleteListRule(const std::string& set, bool watch);

  IptablesPrograms p_;
  ChainGuard guard_;
  HookWatch watch_;
  std::map<std::string, ListRule> lists_;  // by set name
};

}  // namespace firewall
