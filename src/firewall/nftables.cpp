#include "firewall/nftables.h"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <unordered_set>

#include "common/address.h"
#include "firewall/listsets.h"
#include "firewall/nftlib.h"
#include "logging/logging.h"

namespace firewall {

namespace {

// Longer than any address with prefix; refused before parsing.
constexpr size_t kMaxAddressText = 64;
constexpr size_t kMaxErrorText = 500;
// libnftables needs about half a kilobyte of heap per element while it
// works on a transaction (50 MB for 100,000) and frees it in pieces that
// the C library keeps; after a batch this large it is given back.
constexpr size_t kTrimAfter = 1000;

std::string printAddress(bool v6, const unsigned char* bytes) {
  common::Address a{v6, {}};
  std::copy(bytes, bytes + (v6 ? 16 : 4), a.bytes.begin());
  return common::systemText(a);
}

// The mask of an IPv6 prefix length, e.g. "ffff:ffff:ffff:ffff::" for 64.
std::string prefixMask(int prefix) {
  unsigned char mask[16] = {};
  for (int bit = 0; bit < prefix; ++bit)
    mask[bit / 8] |= static_cast<unsigned char>(0x80 >> (bit % 8));
  return printAddress(true, mask);
}

std::string prefixSetName(int prefix) {
  return std::string(kNftSet6) + "_" + std::to_string(prefix);
}

// One rule that rejects sources found in a set; mask is empty for a
// lookup of the whole address.
std::string rejectRule(bool v6, const std::string& set, const std::string& mask = "") {
  std::string rule = v6 ? "ip6 saddr " : "ip saddr ";
  if (!mask.empty()) rule += "& " + mask + " ";
  rule += "@" + set + " counter reject with ";
  rule += v6 ? "icmpv6 port-unreachable" : "icmp port-unreachable";
  return rule;
}

std::string chainText(const char* hook) {
  return std::string("\tchain ") + hook + " {\n\t\ttype filter hook " + hook +
         " priority filter - 10; policy accept;\n\t\tip saddr @" + kNftAllow4 +
         " accept\n\t\tip6 saddr @" + kNftAllow6 + " accept\n\t\t" + rejectRule(false, kNftSet4) +
         "\n\t\t" + rejectRule(true, kNftSet6) + "\n\t}\n";
}

// An interval set of the trusted networks of one family; auto-merge takes
// overlapping lines.
std::string allowSetText(const char* name, bool v6, const std::vector<common::Network>& trusted) {
  std::string elements;
  for (const common::Network& n : trusted)
    if (n.v6 == v6) elements += (elements.empty() ? "" : ", ") + common::networkText(n);
  std::string text = std::string("\tset ") + name + " {\n\t\ttype " +
                     (v6 ? "ipv6_addr" : "ipv4_addr") + "\n\t\tflags interval\n\t\tauto-merge\n";
  if (!elements.empty()) text += "\t\telements = { " + elements + " }\n";
  return text + "\t}\n";
}

// libnftables' error stream, e.g. "internal:0:0-0: Error: Could not process
// rule: No such file or directory\n\n" or "Error: syntax error, ...\n<the
// command>\n   ^^^\n": the messages only, without their position, the
// echoed command and the markers (with 100,000 elements the command is
// megabytes).
std::string errorText(const char* buffer) {
  std::string text;
  std::string_view rest = buffer ? buffer : "";
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    size_t at = line.find("Error: ");
    if (at == std::string_view::npos) continue;
    if (!text.empty()) text += "; ";
    text += line.substr(at + 7);
  }
  if (text.empty()) return "nftables: transaction failed";
  if (text.size() > kMaxErrorText) text = text.substr(0, kMaxErrorText) + "...";
  return text;
}

// One transaction in libnftables' JSON form, which it reads about twice as
// fast as nft syntax for long element lists:
// {"nftables":[{"add":{"element":{"family":"inet","table":"ulvo",
//   "name":"ulvo4","elem":["192.0.2.1",...]}}}, ...one per set]}
std::string elementsJson(const char* op, const std::vector<Element>& elements) {
  std::map<std::string, std::string> lists;  // set name -> "\"a\",\"b\""
  for (const Element& e : elements) {
    std::string& list = lists[e.set];
    if (!list.empty()) list += ',';
    list += '"';
    list += e.text;
    list += '"';
  }
  std::string json = "{\"nftables\":[";
  bool first = true;
  for (const auto& [set, list] : lists) {
    if (!first) json += ',';
    first = false;
    json += std::string("{\"") + op + "\":{\"element\":{\"family\":\"inet\",\"table\":\"" +
            kNftTable + "\",\"name\":\"" + set + "\",\"elem\":[" + list + "]}}}";
  }
  json += "]}";
  return json;
}

}  // namespace

std::optional<Element> parseElement(std::string_view ip) {
  if (ip.empty() || ip.size() > kMaxAddressText || ip.find('\0') != std::string_view::npos)
    return std::nullopt;
  const size_t slash = ip.find('/');
  const std::string address(ip.substr(0, slash));
  const std::optional<common::Address> parsed = common::parseAddress(address);
  if (!parsed) return std::nullopt;
  const unsigned char* bytes = parsed->bytes.data();
  Element e;
  if (!parsed->v6) {
    if (slash != std::string_view::npos) return std::nullopt;  // no IPv4 prefixes
    e.text = printAddress(false, bytes);
    e.set = kNftSet4;
    return e;
  }
  e.v6 = true;
  e.prefix = 128;
  if (slash != std::string_view::npos) {
    std::string_view digits = ip.substr(slash + 1);
    if (digits.empty() || digits.size() > 3 || (digits.size() > 1 && digits[0] == '0'))
      return std::nullopt;
    e.prefix = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      e.prefix = e.prefix * 10 + (c - '0');
    }
    if (e.prefix > 128) return std::nullopt;
    // "2001:db8::1/64" names no prefix: the caller sends it masked.
    for (int bit = e.prefix; bit < 128; ++bit)
      if (bytes[bit / 8] & (0x80 >> (bit % 8))) return std::nullopt;
  }
  e.text = printAddress(true, bytes);
  e.set = e.prefix == 128 ? kNftSet6 : prefixSetName(e.prefix);
  return e;
}

std::string nftTableText(bool forward, const std::vector<common::Network>& trusted) {
  // Added first so that the delete finds it: the transaction replaces the
  // table whether or not an earlier run left one.
  std::string text = std::string("add table inet ") + kNftTable + "\ndelete table inet " +
                     kNftTable + "\ntable inet " + kNftTable + " {\n";
  text += std::string("\tset ") + kNftSet4 + " {\n\t\ttype ipv4_addr\n\t}\n";
  text += std::string("\tset ") + kNftSet6 + " {\n\t\ttype ipv6_addr\n\t}\n";
  text += allowSetText(kNftAllow4, false, trusted);
  text += allowSetText(kNftAllow6, true, trusted);
  text += chainText("input");
  if (forward) text += chainText("forward");
  text += "}\n";
  return text;
}

Result runNft(nft_ctx* ctx, const std::string& commands, bool json, std::string* output, bool terse,
              bool handles) {
  // libnftables reads JSON instead of nft syntax when JSON output is on.
  nftlib::api().nft_ctx_output_set_flags(ctx, (json ? NFT_CTX_OUTPUT_JSON : 0) |
                                                  (terse ? NFT_CTX_OUTPUT_TERSE : 0) |
                                                  (handles ? NFT_CTX_OUTPUT_HANDLE : 0));
  const int rc = nftlib::api().nft_run_cmd_from_buffer(ctx, commands.c_str());
  // Reading a buffer also empties it for the next command.
  const char* out = nftlib::api().nft_ctx_get_output_buffer(ctx);
  const char* err = nftlib::api().nft_ctx_get_error_buffer(ctx);
  if (output) *output = out ? out : "";
  if (rc == 0) return Result::success();
  return Result::failure(errorText(err));
}

Nftables::Nftables(nft_ctx* ctx) : ctx_(ctx) {}

Nftables::~Nftables() {
  nftlib::api().nft_ctx_free(ctx_);
  nftlib::release();
}

Result Nftables::run(const std::string& commands, bool json) {
  return runNft(ctx_, commands, json);
}

Result Nftables::setUp(bool forward, const std::vector<common::Network>& trusted) {
  std::lock_guard<std::mutex> hold(mutex_);
  Result r = run(nftTableText(forward, trusted), false);
  if (r.ok()) {
    forward_ = forward;
    trusted_ = trusted;
    prefixSets_.clear();
    portSets_.clear();
  }
  return r;
}

Result Nftables::rebuild() {
  std::vector<common::Network> trusted;
  bool forward = false;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    trusted = trusted_;
    forward = forward_;
  }
  if (Result r = setUp(forward, trusted); !r.ok()) return r;
  std::lock_guard<std::mutex> hold(mutex_);
  for (const auto& [set, list] : lists_)
    if (Result r = makeList(set, list); !r.ok()) return r;
  return Result::success();
}

namespace {

// The elements of each set in a listing of the table, by set name, as the
// canonical text parseElement gives ("\tset ulvo4 {\n ... elements = {
// 192.0.2.1, 192.0.2.2,\n\t\t\t     192.0.2.3 }\n\t}"); a set without
// elements lists none.
std::map<std::string, std::unordered_set<std::string>> setElements(const std::string& listing) {
  std::map<std::string, std::unordered_set<std::string>> sets;
  const std::string head = "\tset ";
  for (size_t at = listing.find(head); at != std::string::npos; at = listing.find(head, at + 1)) {
    const size_t name = at + head.size();
    const size_t brace = listing.find(" {\n", name);
    const size_t end = listing.find("\n\t}", name);
    if (brace == std::string::npos || end == std::string::npos || brace > end) continue;
    std::unordered_set<std::string>& elements = sets[listing.substr(name, brace - name)];
    size_t open = listing.find("elements = {", brace);
    if (open == std::string::npos || open > end) continue;
    const size_t close = listing.find('}', open + 12);
    std::string_view list(listing.data() + open + 12, std::min(close, end) - open - 12);
    while (!list.empty()) {
      const size_t first = list.find_first_not_of(", \t\n");
      if (first == std::string_view::npos) break;
      list.remove_prefix(first);
      const size_t stop = std::min(list.find_first_of(", \t\n"), list.size());
      if (std::optional<common::Address> a = common::parseAddress(list.substr(0, stop)))
        elements.insert(common::systemText(*a));
      list.remove_prefix(stop);
    }
  }
  return sets;
}

// Each set of the blocked sources must hold every one of them.
std::vector<std::string> compareElements(const std::string& listing,
                                         const std::vector<std::string>& blocked) {
  std::vector<std::string> found;
  std::map<std::string, std::unordered_set<std::string>> want;
  for (const std::string& ip : blocked)
    if (std::optional<Element> e = parseElement(ip)) want[e->set].insert(e->text);
  if (want.empty()) return found;
  const std::map<std::string, std::unordered_set<std::string>> held = setElements(listing);
  for (const auto& [set, elements] : want) {
    auto it = held.find(set);
    if (it == held.end()) continue;  // found missing with the other objects
    size_t in = 0;
    for (const std::string& e : elements) in += it->second.count(e);
    if (in == 0)
      found.push_back("set " + set + " lost its elements");
    else if (in < elements.size())
      found.push_back("set " + set + " holds " + std::to_string(in) + " of " +
                      std::to_string(elements.size()) + " blocks");
  }
  return found;
}

}  // namespace

// One listing of the table with every element, about as long as the
// chain's listing in iptables mode (0.7 s for 100,000 elements, where each
// lookup of a single element costs half of that: libnftables loads every
// set first).
std::string Nftables::check(const std::vector<std::string>& blocked) {
  std::lock_guard<std::mutex> hold(mutex_);
  std::string listing;
  const auto list = [this](std::string& into) {
    return runNft(ctx_, std::string("list table inet ") + kNftTable, false, &into).ok();
  };
  if (!list(listing)) return std::string("table inet ") + kNftTable + " is missing";
  std::vector<std::string> found;
  std::vector<std::string> sets{kNftSet4, kNftSet6, kNftAllow4, kNftAllow6};
  for (int prefix : prefixSets_) sets.push_back(prefixSetName(prefix));
  for (const auto& [set, list] : lists_) sets.push_back(set);
  for (const std::string& set : sets)
    if (listing.find("set " + set + " {") == std::string::npos)
      found.push_back("set " + set + " is missing");
  std::vector<const char*> chains{"input"};
  if (forward_) chains.push_back("forward");
  for (const char* chain : chains)
    if (listing.find(std::string("chain ") + chain + " {") == std::string::npos)
      found.push_back(std::string("chain ") + chain + " is missing");
  // Two allow rules and a reject rule per set of blocks in every chain.
  const size_t want = chains.size() * (4 + prefixSets_.size() + lists_.size());
  size_t rules = 0;
  for (size_t at = listing.find(" saddr "); at != std::string::npos;
       at = listing.find(" saddr ", at + 1))
    ++rules;
  if (found.empty() && rules < want)
    found.push_back("the chains hold " + std::to_string(rules) + " of " + std::to_string(want) +
                    " rules");
  // The kernel lists a hash set it is resizing (after many elements came
  // at once) without some of them: what is short counts only when a second
  // listing shows it too.
  std::vector<std::string> lost = compareElements(listing, blocked);
  if (!lost.empty() && list(listing)) lost = compareElements(listing, blocked);
  found.insert(found.end(), lost.begin(), lost.end());
  if (listing.size() >= kTrimAfter * 16) {
    std::string().swap(listing);
    malloc_trim(0);
  }
  std::string text;
  for (const std::string& f : found) text += (text.empty() ? "" : "; ") + f;
  return text;
}

// A /N set and its rules are made on the first block of such a prefix, in
// a transaction of their own: an empty set with its rules blocks nothing,
// so it may stay when the elements then fail.
Result Nftables::ensurePrefixSets(const std::vector<Element>& elements) {
  std::set<int> missing;
  for (const Element& e : elements)
    if (e.v6 && e.prefix < 128 && !prefixSets_.count(e.prefix)) missing.insert(e.prefix);
  if (missing.empty()) return Result::success();
  std::string commands;
  for (int prefix : missing) {
    const std::string set = prefixSetName(prefix);
    const std::string rule = rejectRule(true, set, prefixMask(prefix));
    commands += std::string("add set inet ") + kNftTable + " " + set + " { type ipv6_addr; }\n";
    commands += std::string("add rule inet ") + kNftTable + " input " + rule + "\n";
    if (forward_) commands += std::string("add rule inet ") + kNftTable + " forward " + rule + "\n";
  }
  Result r = run(commands, false);
  if (r.ok()) prefixSets_.insert(missing.begin(), missing.end());
  return r;
}

Result Nftables::changeElements(const char* op, const std::vector<std::string>& ips) {
  if (ips.empty()) return Result::success();
  std::vector<Element> elements;
  elements.reserve(ips.size());
  for (const std::string& ip : ips) {
    std::optional<Element> e = parseElement(ip);
    if (!e) return Result::failure("invalid address " + logging::quote(ip));
    elements.push_back(std::move(*e));
  }

  std::lock_guard<std::mutex> hold(mutex_);
  if (std::string_view(op) == "add") {
    Result made = ensurePrefixSets(elements);
    if (!made.ok()) return made;
  }
  Result r = run(elementsJson(op, elements), true);
  if (elements.size() >= kTrimAfter) {
    std::vector<Element>().swap(elements);
    malloc_trim(0);
  }
  return r;
}

Result Nftables::block(const std::string& ip) { return changeElements("add", {ip}); }

Result Nftables::unblock(const std::string& ip) { return changeElements("delete", {ip}); }

Result Nftables::blockMany(const std::vector<std::string>& ips) {
  return changeElements("add", ips);
}

Result Nftables::unblockMany(const std::vector<std::string>& ips) {
  return changeElements("delete", ips);
}

namespace {

// The rule of a list's set: after the two allow rules, before the blocks.
std::string listRule(const char* chain, const std::string& set, bool v6, bool watch) {
  std::string rule = std::string("insert rule inet ") + kNftTable + " " + chain + " index 2 " +
                     (v6 ? "ip6" : "ip") + " saddr @" + set + " counter";
  if (!watch)
    rule += v6 ? " reject with icmpv6 port-unreachable" : " reject with icmp port-unreachable";
  return rule + "\n";
}

// The handles of the rules that name @set in a listing with handles
// ("\t\tip saddr @bl_x_4 counter packets 0 bytes 0 reject ... # handle 7").
std::vector<std::string> ruleHandles(const std::string& listing, const std::string& set) {
  std::vector<std::string> handles;
  const std::string ref = "@" + set + " ";
  for (size_t at = listing.find(ref); at != std::string::npos; at = listing.find(ref, at + 1)) {
    const size_t end = listing.find('\n', at);
    const size_t mark = listing.rfind("# handle ", end);
    if (mark == std::string::npos || mark < at) continue;
    handles.push_back(
        listing.substr(mark + 9, end == std::string::npos ? std::string::npos : end - mark - 9));
  }
  return handles;
}

}  // namespace

Result Nftables::makeList(const std::string& set, const ListSet& list) {
  std::string commands = std::string("add set inet ") + kNftTable + " " + set + " { type " +
                         (list.v6 ? "ipv6_addr" : "ipv4_addr") + "; flags interval; }\n";
  commands += listRule("input", set, list.v6, list.watch);
  if (forward_) commands += listRule("forward", set, list.v6, list.watch);
  if (Result r = run(commands, false); !r.ok()) return r;
  Result r = run(nftReplaceJson(set, list.networks), true);
  if (list.networks.size() >= kTrimAfter) malloc_trim(0);
  return r;
}

Result Nftables::dropList(const std::string& set) {
  std::string commands;
  for (const char* chain : {"input", "forward"}) {
    std::string listing;
    if (!runNft(ctx_, std::string("list chain inet ") + kNftTable + " " + chain, false, &listing,
                true, true)
             .ok())
      continue;
    for (const std::string& handle : ruleHandles(listing, set))
      commands +=
          std::string("delete rule inet ") + kNftTable + " " + chain + " handle " + handle + "\n";
  }
  commands += std::string("delete set inet ") + kNftTable + " " + set + "\n";
  return run(commands, false);
}

Result Nftables::replaceList(const std::string& name, bool v6,
                             const std::vector<common::Network>& networks, bool watch) {
  if (!isListName(name)) return Result::failure("invalid list name " + logging::quote(name));
  for (const common::Network& n : networks)
    if (n.v6 != v6) return Result::failure("a network of the other family in list " + name);
  const std::string set = nftListSet(name, v6);
  std::lock_guard<std::mutex> hold(mutex_);
  auto it = lists_.find(set);
  ListSet list{name, v6, watch, networks};
  Result r = Result::success();
  if (it != lists_.end() && it->second.watch == watch) {
    r = run(nftReplaceJson(set, networks), true);
    if (networks.size() >= kTrimAfter) malloc_trim(0);
  } else {
    // A new list, or one that switches between blocking and watching: its
    // rules change too.
    if (it != lists_.end()) (void)dropList(set);
    r = makeList(set, list);
  }
  if (r.ok()) lists_[set] = std::move(list);
  return r;
}

Result Nftables::removeList(const std::string& name) {
  std::lock_guard<std::mutex> hold(mutex_);
  for (bool v6 : {false, true}) {
    const std::string set = nftListSet(name, v6);
    if (!lists_.count(set)) continue;
    if (Result r = dropList(set); !r.ok()) return r;
    lists_.erase(set);
  }
  return Result::success();
}

// The counters of the lists' rules in a listing of the chains alone, which
// spares libnftables the blocked sources' elements ("ip saddr @bl_x_4
// counter packets 12 bytes 720 reject ...").
std::map<std::string, int64_t> Nftables::listPackets() {
  std::lock_guard<std::mutex> hold(mutex_);
  std::map<std::string, int64_t> packets;
  std::string listing;
  if (lists_.empty()) return packets;
  for (const char* chain : {"input", "forward"}) {
    if (std::string_view(chain) == "forward" && !forward_) continue;
    std::string one;
    if (runNft(ctx_, std::string("list chain inet ") + kNftTable + " " + chain, false, &one, true)
            .ok())
      listing += one;
  }
  for (const auto& [set, list] : lists_) {
    int64_t& count = packets[list.name];
    const std::string ref = "@" + set + " counter packets ";
    for (size_t at = listing.find(ref); at != std::string::npos; at = listing.find(ref, at + 1))
      count += std::strtoll(listing.c_str() + at + ref.size(), nullptr, 10);
  }
  return packets;
}

// The set of a port-scoped block and the rule that reads it: sources in
// the set are refused on those ports, TCP and UDP.
Result Nftables::changePorts(const char* op, const std::string& ip,
                             const std::vector<uint16_t>& ports) {
  std::optional<Element> e = parseElement(ip);
  if (!e) return Result::failure("invalid address " + logging::quote(ip));
  if (ports.empty()) return Result::failure("a block of no ports");
  std::string names, list;
  for (uint16_t port : ports) {
    names += "_" + std::to_string(port);
    list += (list.empty() ? "" : ", ") + std::to_string(port);
  }
  const std::string set = e->set + "_p" + names.substr(1);
  const bool add = std::string_view(op) == "add";
  std::lock_guard<std::mutex> hold(mutex_);
  std::string commands;
  if (add && !portSets_.count(set)) {
    std::string rule = e->v6 ? "ip6 saddr " : "ip saddr ";
    if (e->v6 && e->prefix < 128) rule += "& " + prefixMask(e->prefix) + " ";
    rule += "@" + set + " meta l4proto { tcp, udp } th dport { " + list +
            " } counter reject with " + (e->v6 ? "icmpv6" : "icmp") + " port-unreachable";
    commands += std::string("add set inet ") + kNftTable + " " + set + " { type " +
                (e->v6 ? "ipv6_addr" : "ipv4_addr") + "; }\n";
    commands += std::string("add rule inet ") + kNftTable + " input " + rule + "\n";
    if (forward_) commands += std::string("add rule inet ") + kNftTable + " forward " + rule + "\n";
  }
  commands += std::string(op) + " element inet " + kNftTable + " " + set + " { " + e->text + " }\n";
  Result r = run(commands, false);
  if (r.ok() && add) portSets_.insert(set);
  return r;
}

Result Nftables::blockPorts(const std::string& ip, const std::vector<uint16_t>& ports) {
  return changePorts("add", ip, ports);
}

Result Nftables::unblockPorts(const std::string& ip, const std::vector<uint16_t>& ports) {
  return changePorts("delete", ip, ports);
}

common::Result<std::unique_ptr<Nftables>> openNftables() {
  if (common::Status loaded = nftlib::acquire(); !loaded.ok()) return common::fail(loaded.error());
  const nftlib::Api& nft = nftlib::api();
  nft_ctx* ctx = nft.nft_ctx_new(NFT_CTX_DEFAULT);
  const auto failed = [ctx, &nft](std::string error) {
    if (ctx) nft.nft_ctx_free(ctx);
    nftlib::release();
    return common::fail(std::move(error));
  };
  if (!ctx) return failed("nftables: cannot create a context");
  if (nft.nft_ctx_buffer_output(ctx) != 0 || nft.nft_ctx_buffer_error(ctx) != 0)
    return failed("nftables: cannot buffer the output");
  Result probe = runNft(ctx, "list tables", false);
  if (!probe.ok()) return failed(probe.error());
  return std::make_unique<Nftables>(ctx);
}

}  // namespace firewall
