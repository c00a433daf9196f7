#include "privsep/protocol.h"

#include <string>

#include "common/address.h"

namespace privsep {

namespace {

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
  if (f.empty() || f.size() > 6 || (f.size() > 1 && f[0] == '0')) return false;
  long v = 0;
  for (char c : f) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  return v >= low && v <= high;
}

}  // namespace

common::Status checkSetup(Args args) {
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
  if (!isFlag(args[3]) || (args[3] == "1" && (family != "6" || !address.empty())))
    return common::fail("bind dualstack only for any IPv6 address");
  if (address.empty()) return {};
  std::optional<std::string> canonical = common::canonicalAddress(address);
  if (!canonical || *canonical != address || common::isIPv6(address) != (family == "6"))
    return common::fail("bind address not canonical of its family");
  return {};
}

}  // namespace privsep
