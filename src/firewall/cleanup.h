// Switching firewall modes between runs leaves nothing behind: a rule of
// the mode that no longer runs would block its address for ever, since
// nothing would ever delete it. Starting in nftables mode removes the
// iptables chain; starting in iptables mode removes the nftables table.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "firewall/firewall.h"

namespace firewall {

// What one clean-up found: existed says there was something to remove,
// result how its removal went (ok when there was nothing).
struct Removal {
  std::string what;  // "table inet ulvo", "/sbin/iptables chain ULVO"
  bool existed = false;
  Result result = Result::success();
};

// Deletes table inet ulvo if it is there.
Removal removeNftablesTable();

// Runs a program with a fixed argument vector and waits for it; the
// default is runCommand (command.h). Tests pass their own.
using CommandRunner =
    std::function<Result(const std::string& program, const std::vector<std::string>& args)>;
Result runProgram(const std::string& program, const std::vector<std::string>& args);

inline const std::vector<std::string> kIptablesPrograms = {"/sbin/iptables", "/sbin/ip6tables"};

// For each program that is installed (others are skipped, no Removal):
// when "-S ULVO" shows the chain, deletes every "-j ULVO" from INPUT and
// DOCKER-USER ("-D parent -j ULVO" until it fails, a missing DOCKER-USER
// included), then "-F ULVO" and "-X ULVO"; a failure of those two is the
// Removal's error.
std::vector<Removal> removeIptablesChain(
    const CommandRunner& run = runProgram,
    const std::vector<std::string>& programs = kIptablesPrograms);

// The block lists' ipsets of iptables mode ("ulvo_NAME_4", ...), each
// destroyed; nullopt where ipset is not installed or holds none of them.
// Run once no rule refers to them (after removeIptablesChain).
std::optional<Removal> removeListSets(const std::string& ipset = "/sbin/ipset");

}  // namespace firewall
