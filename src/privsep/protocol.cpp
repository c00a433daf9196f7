/*
 * Judges the text arguments of each helper request and returns either success or the reason for
 * refusal, changing nothing. What passes here is what the handlers in helper.cpp rely on when they
 * index arguments and convert them unchecked, so loosening a rule here means looking at the
 * matching handler. Networks and bind addresses must also equal their own canonical text, which
 * leaves one accepted spelling for each.
 */
#include "privsep/protocol.h"

#include <string>

#include "common/address.h"
#include "firewall/firewall.h"

namespace privsep {

namespace {

// Callers must ensure that args holds at least first entries, or the unsigned subtraction wraps.
// No sources at all is accepted, so an empty batch passes. Refused text is cut to 64 characters to
// keep the reply and the log line short.
common::Status checkSources(Args args, size_t first, size_t most) {
  if (args.size() - first > most)
    return common::fail(std::to_string(args.size() - first) + " sources, more than " +
                        std::to_string(most));
  for (size_t i = first; i < args.size(); ++i)
    if (!common::isFirewallSource(args[i]) || !common::isBlockable(args[i]))
      return common::fail("not a source that may be blocked: " + args[i].substr(0, 64));
  return {};
}

bool isFlag(const std::string& f) { return f == "0" || f == "1"; }

// A decimal number from low to high, without a sign or leading zeros.
bool inRange(const std::string& f, long low, long high) {
  // At most six digits keeps v within 999999, so it cannot overflow. "0" gets past this line,
  // while "007" and an empty field do not.
  if (f.empty() || f.size() > 6 || (f.size() > 1 && f[0] == '0')) return false;
  long v = 0;
  for (char c : f) {
    if (c < '0' || c > '9') return false;
    // "443" builds up as 4, 44, 443.
    v = v * 10 + (c - '0');
  }
  return v >= low && v <= high;
}

}  // namespace

common::Status checkSetup(Args args) {
  // The count comes first, as the lines below index three arguments and subtract three from the
  // size.
  if (args.size() < 3) return common::fail("setup needs nftables, docker and loglevel");
  if (!isFlag(args[0]) || !isFlag(args[1])) return common::fail("setup flags must be 0 or 1");
  if (!inRange(args[2], 1, 6)) return common::fail("setup loglevel out of range");
  if (args.size() - 3 > kMaxTrusted) return common::fail("too many trusted networks");
  for (size_t i = 3; i < args.size(); ++i) {
    std::optional<common::Network> n = common::parseNetwork(args[i]);
    if (!n || common::networkText(*n) != args[i])
      return common::fail("not a network: " + args[i].substr(0, 64));
  }
  return {};
}

common::Status checkOneSource(Args args) {
  // checkSources alone would let an empty request through, and the handlers read a[0].
  if (args.size() != 1) return common::fail("one source expected");
  return checkSources(args, 0, 1);
}

common::Status checkBatch(Args args) { return checkSources(args, 0, kMaxBatch); }

common::Status checkChecked(Args args) { return checkSources(args, 0, kMaxChecked); }

common::Status checkNone(Args args) {
  if (!args.empty()) return common::fail("no arguments expected");
  return {};
}

// Only what the daemon cannot bind itself: a port below 1024, on any
// address or on one address of the family, given as canonicalAddress
// gives it.
common::Status checkBind(Args args) {
  if (args.size() != 4) return common::fail("bind needs family, address, port and dualstack");
  const std::string &family = args[0], &address = args[1];
  if (family != "4" && family != "6") return common::fail("bind family must be 4 or 6");
  if (!inRange(args[2], 1, 1023)) return common::fail("bind port must be 1 to 1023");
  // Family 6 with an empty address may ask for dualstack; with "::1", or with family 4, the flag
  // must be 0.
  if (!isFlag(args[3]) || (args[3] == "1" && (family != "6" || !address.empty())))
    return common::fail("bind dualstack only for any IPv6 address");
  // An empty address stands for any address, so there is no text left to compare.
  if (address.empty()) return {};
  std::optional<std::string> canonical = common::canonicalAddress(address);
  if (!canonical || *canonical != address || common::isIPv6(address) != (family == "6"))
    return common::fail("bind address not canonical of its family");
  return {};
}

common::Status checkPorts(Args args) {
  if (args.size() < 2 || args.size() - 1 > kMaxPorts)
    return common::fail("a source and 1 to " + std::to_string(kMaxPorts) + " ports expected");
  if (common::Status r = checkSources(args.first(1), 0, 1); !r.ok()) return r;
  // Starting from 0 lets any valid first port pass. Each later one must be larger: 22, 80, 443
  // passes, while 22, 80, 80 stops at the second 80.
  long last = 0;
  for (size_t i = 1; i < args.size(); ++i) {
    if (!inRange(args[i], 1, 65535)) return common::fail("not a port: " + args[i].substr(0, 16));
    const long port = std::stol(args[i]);
    if (port <= last) return common::fail("ports must ascend, each once");
    last = port;
  }
  return {};
}

common::Status checkListName(Args args) {
  // The size test guards args[0], and the message repeats that guard because an empty request also
  // ends up here.
  if (args.size() != 1 || !firewall::isListName(args[0]))
    return common::fail("not a list name: " + (args.empty() ? "" : args[0].substr(0, 32)));
  return {};
}

namespace {

// Networks no block list may hold or touch: blocking them would cut the
// host off from itself, or from everything.
bool untouchable(const common::Network& n) {
  // Parsed once, on the first call, since checkList may ask for up to a million networks. The
  // literals must stay parseable, as the results are dereferenced untested.
  static const common::Network kept[] = {
      *common::parseNetwork("0.0.0.0/8"),   *common::parseNetwork("127.0.0.0/8"),
      *common::parseNetwork("224.0.0.0/4"), *common::parseNetwork("::/128"),
      *common::parseNetwork("::1/128"),     *common::parseNetwork("ff00::/8")};
  for (const common::Network& k : kept)
    if (k.v6 == n.v6 && common::overlap(k, n)) return true;
  return false;
}

}  // namespace

common::Status checkList(Args args) {
  if (args.size() < 3) return common::fail("replacelist needs name, family and watch");
  if (common::Status r = checkListName(args.first(1)); !r.ok()) return r;
  const std::string& family = args[1];
  if (family != "4" && family != "6") return common::fail("list family must be 4 or 6");
  if (!isFlag(args[2])) return common::fail("list watch flag must be 0 or 1");
  // The count is bounded before the loop, so an oversized list is refused without parsing any of
  // it.
  if (args.size() - 3 > kMaxListNetworks)
    return common::fail(std::to_string(args.size() - 3) + " networks, more than " +
                        std::to_string(kMaxListNetworks));
  const bool v6 = family == "6";
  for (size_t i = 3; i < args.size(); ++i) {
    std::optional<common::Network> n = common::parseNetwork(args[i]);
    if (!n || common::networkText(*n) != args[i] || n->v6 != v6)
      return common::fail("not a network of the list's family: " + args[i].substr(0, 64));
    // A smaller prefix is a wider network: for IPv4 a /7 is refused and a /8 passes this test, for
    // IPv6 a /15 is refused and a /16 passes. The text already equals its canonical form here, so
    // it is reported uncut.
    if (n->prefix < (v6 ? 16 : 8)) return common::fail("a network too wide: " + args[i]);
    if (untouchable(*n)) return common::fail("a network holding loopback: " + args[i]);
  }
  return {};
}

}  // namespace privsep
