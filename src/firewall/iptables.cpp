#include "firewall/iptables.h"

#include "common/address.h"
#include "firewall/command.h"
#include "logging/contract.h"
#include "logging/logging.h"

namespace firewall {

namespace {

// "*filter", one "{op} ULVO -s {ip} -j REJECT" line per address, "COMMIT".
Result runBatch(const IptablesPrograms& p, const char* op, const std::vector<std::string>& ips) {
  if (ips.empty()) return Result::success();
  std::string input = "*filter\n";
  input.reserve(ips.size() * 40 + 16);
  for (const std::string& ip : ips) {
    if (!common::isFirewallSource(ip))
      return Result::failure("invalid address " + logging::quote(ip));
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

namespace {

// Both protocols' rules in one iptables-restore: all or nothing.
Result portRules(const IptablesPrograms& p, const char* op, const std::string& ip,
                 const std::vector<uint16_t>& ports) {
  if (!common::isFirewallSource(ip))
    return Result::failure("invalid address " + logging::quote(ip));
  if (ports.empty() || ports.size() > 15) return Result::failure("1 to 15 ports in a block");
  std::string list;
  for (uint16_t port : ports) list += (list.empty() ? "" : ",") + std::to_string(port);
  std::string input = "*filter\n";
  for (const char* proto : {"tcp", "udp"})
    input += std::string(op) + " " + kChain + " -s " + ip + " -p " + proto +
             " -m multiport --dports " + list + " -j REJECT\n";
  input += "COMMIT\n";
  return runCommand(p.iptablesRestore, {"--noflush"}, input, p.timeout);
}

}  // namespace

Result appendPortRules(const IptablesPrograms& p, const std::string& ip,
                       const std::vector<uint16_t>& ports) {
  return portRules(p, "-A", ip, ports);
}

Result deletePortRules(const IptablesPrograms& p, const std::string& ip,
                       const std::vector<uint16_t>& ports) {
  return portRules(p, "-D", ip, ports);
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

Result appendTrusted(const IptablesPrograms& p, const std::vector<std::string>& networks) {
  for (const std::string& net : networks)
    if (Result r = runCommand(p.iptables, {"-A", kChain, "-s", net, "-j", "RETURN"}, {}, p.timeout);
        !r.ok())
      return r;
  return Result::success();
}

Result rebuildChain(const IptablesPrograms& p, const ChainGuard& guard) {
  (void)createChain(p);  // fails when the chain is still there
  if (Result r = flushChain(p); !r.ok()) return Result::failure(contract::kFlushChain + r.error());
  if (Result r = appendTrusted(p, guard.trusted); !r.ok())
    return Result::failure(contract::kAppendTrusted + r.error());
  if (JumpResult jump = ensureJump(p, "INPUT"); !jump.result.ok())
    return Result::failure(contract::kInsertInputJump + jump.result.error());
  if (guard.docker && chainExists(p, "DOCKER-USER"))
    if (JumpResult jump = ensureJump(p, "DOCKER-USER"); !jump.result.ok())
      return Result::failure(contract::kInsertDockerJump + jump.result.error());
  return Result::success();
}

std::string Iptables::check(const std::vector<std::string>& blocked) {
  std::string rules;
  if (!runCommand(p_.iptables, {"-S", kChain}, {}, p_.timeout, &rules).ok())
    return contract::kChainMissing;
  std::vector<std::string> found;
  // A watched chain's jumps are keepHooks' alone: put back by themselves,
  // they need no rebuild.
  if (!watch_.logger &&
      !runCommand(p_.iptables, {"-C", "INPUT", "-j", kChain}, {}, p_.timeout).ok())
    found.push_back(contract::kNoInputJump);
  if (!watch_.logger && guard_.docker && chainExists(p_, "DOCKER-USER") &&
      !runCommand(p_.iptables, {"-C", "DOCKER-USER", "-j", kChain}, {}, p_.timeout).ok())
    found.push_back(contract::kNoDockerJump);
  size_t rejects = 0, returns = 0;
  for (size_t at = 0; at < rules.size();) {
    size_t end = rules.find('\n', at);
    if (end == std::string::npos) end = rules.size();
    const std::string_view line(rules.data() + at, end - at);
    if (line.find(" -j REJECT") != std::string_view::npos) ++rejects;
    if (line.find(" -j RETURN") != std::string_view::npos) ++returns;
    at = end + 1;
  }
  if (returns < guard_.trusted.size())
    found.push_back(contract::kChainHolds + std::to_string(returns) + contract::kOf +
                    std::to_string(guard_.trusted.size()) + contract::kTrustedRules);
  if (rejects < blocked.size())
    found.push_back(contract::kChainHolds + std::to_string(rejects) + contract::kOf +
                    std::to_string(blocked.size()) + contract::kBlocks);
  std::string text;
  for (const std::string& f : found) text += (text.empty() ? "" : "; ") + f;
  return text;
}

JumpResult ensureJump(const IptablesPrograms& p, const std::string& parent) {
  if (runCommand(p.iptables, {"-C", parent, "-j", kChain}, {}, p.timeout).ok()) return {};
  Result r = runCommand(p.iptables, {"-I", parent, "1", "-j", kChain}, {}, p.timeout);
  if (!r.ok()) return {false, r};
  return {true, Result::success()};
}

}  // namespace firewall
