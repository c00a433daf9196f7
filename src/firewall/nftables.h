// The nftables backend: blocked sources are elements of hash sets in the
// daemon's own table, so a packet costs one set lookup however many
// addresses are blocked, and a block is one element added through
// libnftables in this process (no program started).
//
// What it keeps in the kernel, all in table "inet ulvo":
//   set ulvo4      type ipv4_addr   single IPv4 sources
//   set ulvo6      type ipv6_addr   single IPv6 sources (and /128)
//   set ulvo6_N    type ipv6_addr   IPv6 prefixes of length N (0..127), as
//                                   the masked address; created with its
//                                   rules on the first block of a /N
//   set ulvo4_allow, ulvo6_allow  interval sets of the trusted networks
//   set bl_NAME_4, bl_NAME_6  interval sets of block list NAME, made by
//                  replaceList, with a rule each right after the allow
//                  rules
//   chain input    hook input, priority filter - 10, policy accept
//   chain forward  hook forward, same, only with Docker support on, so
//                  published containers are protected as well
// Each chain holds one rule per set, the allow sets' first, e.g.
//   ip saddr @ulvo4_allow accept
//   ip saddr @ulvo4 counter reject with icmp port-unreachable
//   ip6 saddr @ulvo6 counter reject with icmpv6 port-unreachable
//   ip6 saddr & ffff:ffff:ffff:ffff:: @ulvo6_64 counter reject with icmpv6 port-unreachable
// (accept ends only this table's verdict: other tables still judge the
// packet, as they would had ulvo never seen it.)
// That is what iptables' REJECT does without options: ICMP (ICMPv6) port
// unreachable for every protocol, TCP included (no TCP reset).
//
// Why no "flags interval" sets for prefixes: nftables 1.0.6 handles
// interval sets in user space at a cost that grows with the set (one
// element added to a set of 10,000 took 0.19 s, deleting 10,000 took 68 s),
// while hash sets stay at a tenth of a millisecond per element. A /N
// prefix is a masked lookup in a hash set of its own instead, and a prefix
// and an address inside it can both be elements.
//
// Addresses are checked and rewritten before they go into a command: a
// dotted IPv4 address (no prefix), an IPv6 address, or an IPv6 address with
// "/N" (N 0..128, no host bits set). The element text is printed from the
// parsed bytes, so no caller's text ever reaches libnftables.
//
// block adds one element (adding one that is there succeeds); unblock
// deletes one and fails when it is not there, as iptables -D does.
// blockMany and unblockMany are one transaction each: a single missing
// element fails the whole unblockMany and changes nothing (nftables 1.0.6
// has no "destroy"); the caller then splits the batch. (The first block of
// a new prefix length makes its empty set and rules in a transaction just
// before; they block nothing by themselves and stay if the elements fail.) All calls are
// serialised on one libnftables context; any thread may call.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/address.h"
#include "firewall/firewall.h"

struct nft_ctx;

namespace firewall {

inline constexpr const char* kNftTable = "ulvo";  // family inet
inline constexpr const char* kNftSet4 = "ulvo4";
inline constexpr const char* kNftSet6 = "ulvo6";
inline constexpr const char* kNftAllow4 = "ulvo4_allow";
inline constexpr const char* kNftAllow6 = "ulvo6_allow";

// A checked source address as a set element.
struct Element {
  bool v6 = false;
  int prefix = 32;   // 32 or 128 for one address, else the IPv6 prefix length
  std::string text;  // canonical address text (a prefix's masked address)
  std::string set;   // "ulvo4", "ulvo6" or "ulvo6_N"
};

// nullopt for anything but the forms above.
std::optional<Element> parseElement(std::string_view ip);

class Nftables : public Firewall {
 public:
  explicit Nftables(nft_ctx* ctx);  // takes the context; see openNftables
  ~Nftables() override;
  Nftables(const Nftables&) = delete;
  Nftables& operator=(const Nftables&) = delete;

  // In one transaction: replaces table inet ulvo by a fresh one (empty
  // sets, chain input, and chain forward when forward is true), so
  // leftovers of an earlier run and a change of the forward option are
  // gone. Prefix sets are created again as blocks need them. trusted
  // fills the allow sets.
  Result setUp(bool forward, const std::vector<common::Network>& trusted = {});

  Result block(const std::string& ip) override;
  Result unblock(const std::string& ip) override;
  Result blockMany(const std::vector<std::string>& ips) override;
  Result unblockMany(const std::vector<std::string>& ips) override;
  // A set per family (and IPv6 prefix) and port list, "ulvo4_p22_80",
  // made with its rules on its first block and emptied, not removed, as
  // its blocks end.
  Result blockPorts(const std::string& ip, const std::vector<uint16_t>& ports) override;
  Result unblockPorts(const std::string& ip, const std::vector<uint16_t>& ports) override;
  // A transaction of 100,000 elements takes a fraction of a second, and
  // one transaction keeps a batch all or nothing.
  size_t maxBatch(Change) const override { return SIZE_MAX; }
  // Lists table inet ulvo alone, with its elements, once; every blocked
  // source must be found in its set ("set ulvo4 holds 3 of 4 blocks").
  std::string check(const std::vector<std::string>& blocked) override;
  Result rebuild() override;

  // A list's first load makes its set and rules, then fills the set; every
  // later one empties and fills it in one transaction.
  Result replaceList(const std::string& name, bool v6, const std::vector<common::Network>& networks,
                     bool watch) override;
  Result removeList(const std::string& name) override;
  std::map<std::string, int64_t> listPackets() override;

 private:
  struct ListSet {
    std::string name;
    bool v6 = false;
    bool watch = false;
    std::vector<common::Network> networks;
  };
  Result makeList(const std::string& set, const ListSet& list);
  Result dropList(const std::string& set);
  Result run(const std::string& commands, bool json);
  Result ensurePrefixSets(const std::vector<Element>& elements);
  Result changeElements(const char* op, const std::vector<std::string>& ips);
  Result changePorts(const char* op, const std::string& ip, const std::vector<uint16_t>& ports);

  nft_ctx* ctx_;
  std::mutex mutex_;
  bool forward_ = false;
  std::vector<common::Network> trusted_;
  std::set<int> prefixSets_;              // lengths whose set and rules exist
  std::set<std::string> portSets_;        // port sets whose rules exist
  std::map<std::string, ListSet> lists_;  // by set name: what rebuild makes again
};

// A backend on a fresh libnftables context, checked by listing the tables
// (which fails without CAP_NET_ADMIN), or why there is none.
common::Result<std::unique_ptr<Nftables>> openNftables();

// The ruleset setUp loads, for documentation, tests and benchmarks.
std::string nftTableText(bool forward, const std::vector<common::Network>& trusted = {});

// Runs commands (nft syntax, or JSON when json is true) as one transaction
// on ctx, whose output and error streams must be buffered. The error text
// is libnftables' "Error:" lines without the position markers; output, when
// given, receives what a list command printed (without set elements when
// terse).
// handles: listings show each rule's handle.
Result runNft(nft_ctx* ctx, const std::string& commands, bool json, std::string* output = nullptr,
              bool terse = false, bool handles = false);

}  // namespace firewall
