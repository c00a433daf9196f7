// The firewall as the blocker sees it: block and unblock single source
// addresses, one at a time or many in one step. Two backends implement it:
// per-address iptables rules (the default) and nftables sets.
//
// Addresses reach a backend already validated and canonical (dotted IPv4,
// or IPv6 in its RFC 5952 text, or an IPv6 prefix "2001:db8:1:2::/64");
// a backend still refuses anything else before it reaches the kernel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/address.h"
#include "common/result.h"

namespace firewall {

// What a firewall step came to: ok(), or the error text for the log
// ("exit status 1", "signal: killed", "timed out after 30 s", ...).
using Result = common::Status;

enum class Change { block, unblock };

// A block list's name as its sets take it: 1 to 20 of A-Z a-z 0-9 _ -.
bool isListName(const std::string& name);

class Firewall {
 public:
  virtual ~Firewall() = default;
  virtual Result block(const std::string& ip) = 0;
  virtual Result unblock(const std::string& ip) = 0;
  // All or nothing where the backend can; an empty list does nothing.
  // The caller retries a failed batch in halves down to single addresses.
  virtual Result blockMany(const std::vector<std::string>& ips) = 0;
  virtual Result unblockMany(const std::vector<std::string>& ips) = 0;
  // The most addresses one batch of the change takes (firewall/batch.h
  // splits longer lists), so that iptables-restore ends well inside the
  // 30 s a firewall program is given on a loaded machine: appends into
  // a chain cost 3 - 4 s per 100,000 there, deletes far more, since each
  // looks its rule up. Each batch also reads the whole chain first, so
  // the fewer the batches, the sooner the chain is full.
  // A block of some ports only (sorted, each once, at least one): TCP and
  // UDP to those ports from ip are refused, every other port stays open.
  // The address's blocks of other port lists, and its block of every port,
  // are blocks of their own.
  virtual Result blockPorts(const std::string& ip, const std::vector<uint16_t>& ports) {
    (void)ip, (void)ports;
    return Result::failure("blocks of some ports are not supported");
  }
  virtual Result unblockPorts(const std::string& ip, const std::vector<uint16_t>& ports) {
    (void)ip, (void)ports;
    return Result::failure("blocks of some ports are not supported");
  }
  virtual size_t maxBatch(Change change) const { return change == Change::block ? 100000 : 10000; }

  // Another tool may flush or delete the firewall's own objects (chains,
  // jumps, tables, sets) at any time. check says what is missing, given
  // the sources the caller holds blocked ("chain ULVO has no jump from
  // INPUT"; several joined by "; "), or nothing when all is in place.
  // rebuild makes them afresh and empty, as start-up does. A backend with
  // nothing of its own in the kernel keeps these defaults.
  virtual std::string check(const std::vector<std::string>& blocked) {
    (void)blocked;
    return {};
  }
  virtual Result rebuild() { return Result::success(); }
  // Puts back, one by one and without touching the chain, the jumps into
  // it that the backend keeps apart from check (with Docker support, the
  // jumps from DOCKER-USER, which Docker makes afresh whenever it starts,
  // and INPUT), and logs what it found. Run after check and any rebuild.
  virtual void keepHooks() {}

  // Block lists: each list and family is a set of its own, matched after
  // the trusted networks and before the single blocks. replaceList makes
  // the set and its rule on first use, else swaps the whole content in one
  // step, so a packet meets either the old list or the new one. networks
  // are of the family v6, neither overlapping nor repeated; watch counts
  // matching packets and refuses none. removeList takes both families'
  // sets and rules away (nothing to remove: success). A rebuild makes the
  // lists again. listPackets: packets matched per list name, both families
  // together, where the firewall counts them.
  virtual Result replaceList(const std::string& name, bool v6,
                             const std::vector<common::Network>& networks, bool watch) {
    (void)name, (void)v6, (void)networks, (void)watch;
    return Result::failure("block lists are not supported by this firewall");
  }
  virtual Result removeList(const std::string& name) {
    (void)name;
    return Result::success();
  }
  virtual std::map<std::string, int64_t> listPackets() { return {}; }
};

}  // namespace firewall
