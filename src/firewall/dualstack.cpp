/*
 * Routes each firewall call to the IPv4 or the IPv6 backend. Calls for one address choose by that
 * address, batches choose once through backend() after an empty list has returned, and replaceList
 * goes by its v6 argument. Calls about the firewall as a whole run IPv4 first and reach the IPv6
 * backend only while ipv6_ is set; block and unblock calls do not look at that flag.
 */
#include "firewall/dualstack.h"

#include <algorithm>

#include "common/address.h"

namespace firewall {

namespace {

const char* kMixed = "addresses of both families in one batch";

}  // namespace

// Reads the first address, so ips must not be empty. Null means that a later address differs in
// family from the first; the callers turn that into the kMixed failure.
Firewall* DualStack::backend(const std::vector<std::string>& ips) {
  const bool v6 = common::isIPv6(ips.front());
  if (std::any_of(ips.begin(), ips.end(),
                  [v6](const std::string& ip) { return common::isIPv6(ip) != v6; }))
    return nullptr;
  return v6 ? v6_.get() : v4_.get();
}

Result DualStack::block(const std::string& ip) {
  return (common::isIPv6(ip) ? v6_ : v4_)->block(ip);
}

Result DualStack::unblock(const std::string& ip) {
  return (common::isIPv6(ip) ? v6_ : v4_)->unblock(ip);
}

Result DualStack::blockPorts(const std::string& ip, const std::vector<uint16_t>& ports) {
  return (common::isIPv6(ip) ? v6_ : v4_)->blockPorts(ip, ports);
}

Result DualStack::unblockPorts(const std::string& ip, const std::vector<uint16_t>& ports) {
  return (common::isIPv6(ip) ? v6_ : v4_)->unblockPorts(ip, ports);
}

Result DualStack::blockMany(const std::vector<std::string>& ips) {
  if (ips.empty()) return Result::success();
  Firewall* fw = backend(ips);
  return fw ? fw->blockMany(ips) : Result::failure(kMixed);
}

Result DualStack::unblockMany(const std::vector<std::string>& ips) {
  if (ips.empty()) return Result::success();
  Firewall* fw = backend(ips);
  return fw ? fw->unblockMany(ips) : Result::failure(kMixed);
}

std::string DualStack::check(const std::vector<std::string>& blocked) {
  std::vector<std::string> v4, v6;
  for (const std::string& ip : blocked) (common::isIPv6(ip) ? v6 : v4).push_back(ip);
  std::string found = v4_->check(v4);
  if (!ipv6_) return found;
  std::string found6 = v6_->check(v6);
  if (found6.empty()) return found;
  // Each finding of the IPv6 chain names its program.
  std::string named;
  // With found6 "a; b" the first round takes "a" and moves to 3, the second takes "b" up to the
  // end and moves to 6, past the size, which ends the loop.
  for (size_t at = 0; at <= found6.size();) {
    size_t end = found6.find("; ", at);
    if (end == std::string::npos) end = found6.size();
    named += (named.empty() ? "ip6tables " : "; ip6tables ") + found6.substr(at, end - at);
    at = end + 2;
  }
  return found.empty() ? named : found + "; " + named;
}

Result DualStack::rebuild() {
  // An IPv4 failure returns at once, so the IPv6 chain is left as it is in that call.
  if (Result r = v4_->rebuild(); !r.ok()) return r;
  if (!ipv6_) return Result::success();
  Result r = v6_->rebuild();
  return r.ok() ? r : Result::failure("ip6tables " + r.error());
}

Result DualStack::replaceList(const std::string& name, bool v6,
                              const std::vector<common::Network>& networks, bool watch) {
  if (v6 && !ipv6_) return Result::failure("ip6tables is not working");
  return (v6 ? v6_ : v4_)->replaceList(name, v6, networks, watch);
}

Result DualStack::removeList(const std::string& name) {
  if (Result r = v4_->removeList(name); !r.ok()) return r;
  return ipv6_ ? v6_->removeList(name) : Result::success();
}

std::map<std::string, int64_t> DualStack::listPackets() {
  std::map<std::string, int64_t> packets = v4_->listPackets();
  // A name that only IPv6 reports starts from the zero that operator[] makes.
  if (ipv6_)
    for (const auto& [name, count] : v6_->listPackets()) packets[name] += count;
  return packets;
}

void DualStack::keepHooks() {
  v4_->keepHooks();
  if (ipv6_) v6_->keepHooks();
}

}  // namespace firewall
