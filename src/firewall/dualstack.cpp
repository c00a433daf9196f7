#include "firewall/dualstack.h"

#include <algorithm>

#include "common/address.h"

namespace firewall {

namespace {

const char* kMixed = "addresses of both families in one batch";

}  // namespace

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

}  // namespace firewall
