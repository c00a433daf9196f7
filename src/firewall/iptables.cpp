/*
 * Turns blocks and block lists into runs of iptables, iptables-restore and ipset through
 * runCommand. The order inside the chain carries the meaning: trusted RETURN rules come first,
 * list rules are inserted right behind them, and single blocks are appended at the end. lists_
 * remembers every list put in force with its networks, so that rebuild can fill the sets and
 * insert their rules again after the chain was flushed, and check can tell how many list rules to
 * expect.
 */
#include "firewall/iptables.h"

#include <cstdlib>

#include "common/address.h"
#include "firewall/command.h"
#include "firewall/listsets.h"
#include "logging/contract.h"
#include "logging/logging.h"

namespace firewall {

namespace {

// "*filter", one "{op} ULVO -s {ip} -j REJECT" line per address, "COMMIT".
Result runBatch(const IptablesPrograms& p, const char* op, const std::vector<std::string>& ips) {
  if (ips.empty()) return Result::success();
  std::string input = "*filter\n";
  // The fixed text of a line takes 22 bytes and a dotted IPv4 address at most 15, so 40 a line is
  // enough; longer IPv6 texts may make the string grow. The 16 covers the first and last lines.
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
  // Without --noflush the restore would first empty the filter table, other tools' rules included.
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
  // A delete finds a rule by its whole specification, so an unblock must name the same ports in
  // the same order as the block did.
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

// True only when the listing succeeds: a program that timed out or could not start reads as a
// missing chain too.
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
  // Stops at the first failure and leaves the networks before it in the chain. As the rules are
  // appended, they stand on top only if the chain was empty before.
  for (const std::string& net : networks)
    if (Result r = runCommand(p.iptables, {"-A", kChain, "-s", net, "-j", "RETURN"}, {}, p.timeout);
        !r.ok())
      return r;
  return Result::success();
}

Result rebuildChain(const IptablesPrograms& p, const ChainGuard& guard) {
  (void)createChain(p);  // fails when the chain is still there
  // Flushing also shows whether there is a chain at all: if the creation failed for another reason
  // than an existing chain, this step fails and reports it.
  if (Result r = flushChain(p); !r.ok()) return Result::failure(contract::kFlushChain + r.error());
  if (Result r = appendTrusted(p, guard.trusted); !r.ok())
    return Result::failure(contract::kAppendTrusted + r.error());
  // The jump comes after the trusted rules, so a newly made chain sees no packet from INPUT before
  // they are in place.
  if (JumpResult jump = ensureJump(p, "INPUT"); !jump.result.ok())
    return Result::failure(contract::kInsertInputJump + jump.result.error());
  if (guard.docker && chainExists(p, "DOCKER-USER"))
    if (JumpResult jump = ensureJump(p, "DOCKER-USER"); !jump.result.ok())
      return Result::failure(contract::kInsertDockerJump + jump.result.error());
  return Result::success();
}

std::string Iptables::check(const std::vector<std::string>& blocked) {
  std::string rules;
  // One listing serves as the test for the chain and as the text counted below. Without the chain
  // the other findings would add nothing, so this one returns alone.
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
  size_t rejects = 0, returns = 0, listRules = 0;
  for (size_t at = 0; at < rules.size();) {
    size_t end = rules.find('\n', at);
    if (end == std::string::npos) end = rules.size();
    const std::string_view line(rules.data() + at, end - at);
    // A list rule may end in REJECT as well, so it is recognised first and does not count as a
    // single block.
    if (line.find(" --match-set ") != std::string_view::npos)
      ++listRules;
    else if (line.find(" -j REJECT") != std::string_view::npos)
      ++rejects;
    if (line.find(" -j RETURN") != std::string_view::npos) ++returns;
    at = end + 1;
  }
  if (returns < guard_.trusted.size())
    found.push_back(contract::kChainHolds + std::to_string(returns) + contract::kOf +
                    std::to_string(guard_.trusted.size()) + contract::kTrustedRules);
  // Only too few rules are a finding: with three sources blocked, two REJECT lines are reported
  // and four are not. The rules are counted, not compared address by address.
  if (rejects < blocked.size())
    found.push_back(contract::kChainHolds + std::to_string(rejects) + contract::kOf +
                    std::to_string(blocked.size()) + contract::kBlocks);
  if (listRules < lists_.size())
    found.push_back(contract::kChainHolds + std::to_string(listRules) + contract::kOf +
                    std::to_string(lists_.size()) + " list rules");
  std::string text;
  for (const std::string& f : found) text += (text.empty() ? "" : "; ") + f;
  return text;
}

Result Iptables::rebuild() {
  if (Result r = rebuildChain(p_, guard_); !r.ok()) return r;
  // The flush removed the list rules, while sets live outside the chain and may still be there;
  // fillSet copes with both cases. Each rule goes in at the same position, so the lists end up in
  // reverse order of their set names.
  for (const auto& [set, list] : lists_) {
    if (Result r = fillSet(set, list.v6, list.networks); !r.ok()) return r;
    if (Result r = insertListRule(set, list.watch); !r.ok()) return r;
  }
  return Result::success();
}

// A fresh set SET_n filled by one ipset restore, then swapped with SET (or
// renamed to it the first time), and the old content destroyed.
Result Iptables::fillSet(const std::string& set, bool v6,
                         const std::vector<common::Network>& networks) {
  const std::string temp = set + "_n";
  (void)runCommand(p_.ipset, {"destroy", temp}, {}, p_.timeout);  // left by a failed refresh
  if (Result r = runCommand(p_.ipset, {"restore"}, ipsetFillText(temp, v6, networks), p_.timeout);
      !r.ok()) {
    (void)runCommand(p_.ipset, {"destroy", temp}, {}, p_.timeout);
    return Result::failure("ipset restore " + r.error());
  }
  // A swap needs both sets to exist and a rename needs the new name to be free, so the set in
  // force is looked up first.
  const bool exists = runCommand(p_.ipset, {"list", "-n", set}, {}, p_.timeout).ok();
  Result r = exists ? runCommand(p_.ipset, {"swap", temp, set}, {}, p_.timeout)
                    : runCommand(p_.ipset, {"rename", temp, set}, {}, p_.timeout);
  if (!r.ok()) {
    (void)runCommand(p_.ipset, {"destroy", temp}, {}, p_.timeout);
    return Result::failure(std::string("ipset ") + (exists ? "swap " : "rename ") + r.error());
  }
  // After a swap the temporary name holds the old content; after a rename that name is gone and
  // nothing is left to destroy.
  if (exists) (void)runCommand(p_.ipset, {"destroy", temp}, {}, p_.timeout);
  return Result::success();
}

namespace {

// Only an insert passes a position; check and delete leave it empty and find the rule by its
// specification. A watched list's rule has no target, so a matching packet is counted and goes on
// to the next rule.
std::vector<std::string> listRuleArgs(const char* op, const std::string& position,
                                      const std::string& set, bool watch) {
  std::vector<std::string> args{op, kChain};
  if (!position.empty()) args.push_back(position);
  for (const char* a : {"-m", "set", "--match-set"}) args.emplace_back(a);
  args.push_back(set);
  args.emplace_back("src");
  if (!watch) {
    args.emplace_back("-j");
    args.emplace_back("REJECT");
  }
  return args;
}

}  // namespace

Result Iptables::insertListRule(const std::string& set, bool watch) {
  if (runCommand(p_.iptables, listRuleArgs("-C", "", set, watch), {}, p_.timeout).ok())
    return Result::success();
  // Rule numbers start at 1, so with two trusted networks the list rule becomes rule 3, ahead of
  // every single block.
  const std::string position = std::to_string(guard_.trusted.size() + 1);
  return runCommand(p_.iptables, listRuleArgs("-I", position, set, watch), {}, p_.timeout);
}

// watch must be the value the rule was made with, since it decides whether the specification ends
// in -j REJECT.
Result Iptables::deleteListRule(const std::string& set, bool watch) {
  return runCommand(p_.iptables, listRuleArgs("-D", "", set, watch), {}, p_.timeout);
}

Result Iptables::replaceList(const std::string& name, bool v6,
                             const std::vector<common::Network>& networks, bool watch) {
  if (!isListName(name)) return Result::failure("invalid list name " + logging::quote(name));
  for (const common::Network& n : networks)
    if (n.v6 != v6) return Result::failure("a network of the other family in list " + name);
  const std::string set = ipsetName(name, v6);
  // The set comes before its rule, because iptables refuses a rule that names an unknown set.
  if (Result r = fillSet(set, v6, networks); !r.ok()) return r;
  auto it = lists_.find(set);
  // When watch changes, insertListRule would not recognise the old rule and would add a second one
  // beside it, so the old one is deleted first.
  if (it != lists_.end() && it->second.watch != watch) (void)deleteListRule(set, it->second.watch);
  if (Result r = insertListRule(set, watch); !r.ok()) return r;
  // Recorded only once set and rule are both in place; rebuild works from this copy.
  lists_[set] = ListRule{name, v6, watch, networks};
  return Result::success();
}

Result Iptables::removeList(const std::string& name) {
  for (bool v6 : {false, true}) {
    const std::string set = ipsetName(name, v6);
    auto it = lists_.find(set);
    if (it == lists_.end()) continue;
    (void)deleteListRule(set, it->second.watch);
    // ipset will not destroy a set that a rule still uses, so a rule deletion that failed above
    // shows up here. The entry then stays in lists_ and a later call tries again.
    if (Result r = runCommand(p_.ipset, {"destroy", set}, {}, p_.timeout); !r.ok())
      return Result::failure("ipset destroy " + r.error());
    lists_.erase(it);
  }
  return Result::success();
}

// iptables -S ULVO N -v, rule by rule up to the last list rule, so that a
// chain of many blocks is not listed whole: "-A ULVO -m set --match-set
// ulvo_x_4 src -c 12 720 -j REJECT".
std::map<std::string, int64_t> Iptables::listPackets() {
  std::map<std::string, int64_t> packets;
  if (lists_.empty()) return packets;
  std::string rules;
  // With two trusted networks and one list, rules 1 to 3 are read. A failed read ends the loop,
  // and the rules read so far are still counted.
  for (size_t n = 1; n <= guard_.trusted.size() + lists_.size(); ++n) {
    std::string one;
    if (!runCommand(p_.iptables, {"-S", kChain, std::to_string(n), "-v"}, {}, p_.timeout, &one)
             .ok())
      break;
    rules += one;
  }
  for (const auto& [set, list] : lists_) {
    int64_t& count = packets[list.name];
    // The " src" after the name keeps a set from matching a longer name that starts the same way.
    // From "-c 12 720" strtoll reads the 12 packets and stops at the space before the bytes.
    const std::string ref = " --match-set " + set + " src -c ";
    for (size_t at = rules.find(ref); at != std::string::npos; at = rules.find(ref, at + 1))
      count += std::strtoll(rules.c_str() + at + ref.size(), nullptr, 10);
  }
  return packets;
}

// inserted is false both when the jump was already there and when inserting it failed, so callers
// look at result first. Position 1 puts the chain ahead of the parent's other rules.
JumpResult ensureJump(const IptablesPrograms& p, const std::string& parent) {
  if (runCommand(p.iptables, {"-C", parent, "-j", kChain}, {}, p.timeout).ok()) return {};
  Result r = runCommand(p.iptables, {"-I", parent, "1", "-j", kChain}, {}, p.timeout);
  if (!r.ok()) return {false, r};
  return {true, Result::success()};
}

}  // namespace firewall
