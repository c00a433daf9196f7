/*
 * Turns list text into networks that can be handed to the firewall. parseList reads the entries,
 * cutOut takes the kept networks out of them, and normalise sorts the result and drops what is
 * repeated or nested; it has to come last, because entries cut separately can still overlap. The
 * kept networks come from loopbackKeeps, hostKeeps or the caller. No state is held between calls.
 */
#include "blocklist/netlist.h"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <tuple>

namespace blocklist {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// The first word of a line without its comment, or empty.
std::string_view firstWord(std::string_view line) {
  const size_t comment = line.find_first_of("#;");
  if (comment != std::string_view::npos) line = line.substr(0, comment);
  size_t start = 0;
  while (start < line.size() && isBlank(line[start])) ++start;
  size_t end = start;
  while (end < line.size() && !isBlank(line[end]) && line[end] != ',') ++end;
  return line.substr(start, end - start);
}

std::optional<common::Network> readNetwork(std::string_view word) {
  if (word.find('/') != std::string_view::npos) return common::parseNetwork(word);
  std::optional<common::Address> a = common::parseAddress(word);
  if (!a) return std::nullopt;
  // A mapped IPv6 address is the IPv4 address it maps.
  if (common::isMapped(*a)) return common::parseNetwork(common::addressText(*a) + "/32");
  return common::Network{a->v6, a->bytes, a->v6 ? 128 : 32};
}

// The network of one bit more, the bit given.
common::Network half(const common::Network& n, bool one) {
  common::Network h = n;
  h.prefix = n.prefix + 1;
  if (one) h.bytes[n.prefix / 8] |= static_cast<unsigned char>(0x80 >> (n.prefix % 8));
  return h;
}

// The first kept network overlapping n, or null.
const Keep* firstOverlap(const common::Network& n, const std::vector<const Keep*>& keep) {
  for (const Keep* k : keep)
    if (common::overlap(n, k->net)) return k;
  return nullptr;
}

// n without the kept networks, as CIDR networks: a half that overlaps
// nothing stays whole, one inside a kept network goes.
void split(const common::Network& n, const std::vector<const Keep*>& keep,
           std::vector<common::Network>& out) {
  const Keep* k = firstOverlap(n, keep);
  if (!k) {
    out.push_back(n);
    return;
  }
  // CIDR networks that overlap are nested, so a kept network at least as wide holds all of n.
  if (k->net.prefix <= n.prefix) return;
  split(half(n, false), keep, out);
  split(half(n, true), keep, out);
}

}  // namespace

Parsed parseList(std::string_view text) {
  Parsed parsed;
  size_t line = 0;
  while (!text.empty()) {
    // Blank and comment lines count here as well, so the numbers in warnings match the source
    // text.
    ++line;
    const size_t end = text.find('\n');
    const std::string_view current = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const std::string_view word = firstWord(current);
    if (word.empty()) continue;
    std::optional<common::Network> n = readNetwork(word);
    if (!n) {
      ++parsed.skipped;
      continue;
    }
    Entry e{*n, line};
    // An IPv4 /8 passes and a /7 is refused. A mapped network of /96 or longer arrives as IPv4 and
    // is held to the IPv4 limit.
    if (n->prefix < (n->v6 ? kMinPrefix6 : kMinPrefix4))
      parsed.refused.push_back(e);
    else
      parsed.entries.push_back(e);
  }
  return parsed;
}

std::vector<Keep> loopbackKeeps() {
  return {{*common::parseNetwork("127.0.0.0/8"), "loopback"},
          {*common::parseNetwork("::1/128"), "loopback"}};
}

std::vector<Keep> hostKeeps() {
  std::vector<Keep> keep;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return keep;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // getifaddrs gives a null address for an interface that has none.
    if (!i->ifa_addr) continue;
    common::Network n;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      // sin_addr is in network byte order already, the order bytes uses.
      std::memcpy(n.bytes.data(), &a->sin_addr, 4);
      n.prefix = 32;
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* a = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      std::memcpy(n.bytes.data(), &a->sin6_addr, 16);
      n.v6 = true;
      n.prefix = 128;
    } else {
      continue;
    }
    keep.push_back({n, "a host address"});
  }
  ::freeifaddrs(list);
  return keep;
}

CutResult cutOut(const std::vector<Entry>& entries, const std::vector<Keep>& keep) {
  CutResult result;
  result.networks.reserve(entries.size());
  std::vector<const Keep*> hit;
  for (const Entry& e : entries) {
    hit.clear();
    // Only the kept networks that touch this entry go to split, which searches them again at each
    // halving.
    for (const Keep& k : keep)
      if (common::overlap(e.net, k.net)) hit.push_back(&k);
    if (hit.empty()) {
      result.networks.push_back(e.net);
      continue;
    }
    const size_t before = result.networks.size();
    split(e.net, hit, result.networks);
    // Nothing added since before means that kept networks covered the entry completely.
    result.cuts.push_back({e, hit.front()->what, result.networks.size() == before});
  }
  return result;
}

void normalise(std::vector<common::Network>& networks) {
  std::sort(networks.begin(), networks.end(),
            [](const common::Network& a, const common::Network& b) {
              return std::tie(a.v6, a.bytes, a.prefix) < std::tie(b.v6, b.bytes, b.prefix);
            });
  // Sorted so, a network comes right after the one that holds it, or after
  // another network inside that one.
  size_t kept = 0;
  for (size_t i = 0; i < networks.size(); ++i) {
    if (kept > 0 && common::overlap(networks[kept - 1], networks[i])) continue;
    networks[kept++] = networks[i];
  }
  networks.resize(kept);
}

}  // namespace blocklist
