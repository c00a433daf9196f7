#include "firewall/iptables.h"

#include "common/address.h"
#include "firewall/command.h"
#include "myloger/myloger.h"

namespace firewall {

namespace {

// "*filter", one "{op} ULVO -s {ip} -j REJECT" line per address, "COMMIT".
Result runBatch(const IptablesPrograms& p, const char* op, const std::vector<std::string>& ips) {
  if (ips.empty()) return Result::success();
  std::string input = "*filter\n";
  input.reserve(ips.size() * 40 + 16);
  for (const std::string& ip : ips) {
    if (!common::isFirewallSource(ip))
      return Result::failure("invalid address " + myloger::quote(ip));
    input += op;
    input += " ";
    input += kChain;
    input += " -s ";
    input += ip;
    input += " -j REJECT\n";
  }
  input += "COMMIT\n";
  return runCommand(p.iptablesRestore, {"--noflush"}, input, p.timeout);
}

}  // namespace

Result appendRule(const IptablesPrograms& p, const std::string& ip) {
  return runCommand(p.iptables, {"-A", kChain, "-s", ip, "-j", "REJECT"}, {}, p.timeout);
}

Result deleteRule(const IptablesPrograms& p, const std::string& ip) {
  return runCommand(p.iptables, {"-D", kChain, "-s", ip, "-j", "REJECT"}, {}, p.timeout);
}

Result appendRules(const IptablesPrograms& p, const std::vector<std::string>& ips) {
  return runBatch(p, "-A", ips);
}

Result deleteRules(const IptablesPrograms& p, const std::vector<std::string>& ips) {
  return runBatch(p, "-D", ips);
}

bool chainExists(const IptablesPrograms& p, const std::string& name) {
  return runCommand(p.iptables, {"-S", name}, {}, p.timeout).ok();
}

Result createChain(const IptablesPrograms& p) {
  return runCommand(p.iptables, {"-N", kChain}, {}, p.timeout);
}

Result flushChain(const IptablesPrograms& p) {
  return runCommand(p.iptables, {"-F", kChain}, {}, p.timeout);
}

JumpResult ensureJump(const IptablesPrograms& p, const std::string& parent) {
  if (runCommand(p.iptables, {"-C", parent, "-j", kChain}, {}, p.timeout).ok()) return {};
  Result r = runCommand(p.iptables, {"-I", parent, "1", "-j", kChain}, {}, p.timeout);
  if (!r.ok()) return {false, r};
  return {true, Result::success()};
}

}  // namespace firewall
