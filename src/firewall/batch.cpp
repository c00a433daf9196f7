#include "firewall/batch.h"

#include "common/address.h"

namespace firewall {

namespace {

// top: the whole list, which goes to the firewall as a batch even when it
// holds one address, as every list does the first time.
size_t apply(Firewall& fw, Change change, std::vector<std::string>::const_iterator first,
             std::vector<std::string>::const_iterator last, bool top) {
  const size_t n = static_cast<size_t>(last - first);
  if (n == 0) return 0;
  if (n == 1 && !top) {
    Result r = change == Change::block ? fw.block(*first) : fw.unblock(*first);
    return r.ok() ? 0 : 1;
  }
  std::vector<std::string> part(first, last);
  Result r = change == Change::block ? fw.blockMany(part) : fw.unblockMany(part);
  if (r.ok()) return 0;
  if (n == 1) return apply(fw, change, first, last, false);
  auto middle = first + static_cast<std::ptrdiff_t>(n / 2);
  return apply(fw, change, first, middle, false) + apply(fw, change, middle, last, false);
}

}  // namespace

size_t applyInHalves(Firewall& fw, Change change, const std::vector<std::string>& ips) {
  return apply(fw, change, ips.begin(), ips.end(), true);
}

size_t applyPerFamily(Firewall& fw, Change change, const std::vector<std::string>& ips) {
  std::vector<std::string> v4, v6;
  for (const std::string& ip : ips) (common::isIPv6(ip) ? v6 : v4).push_back(ip);
  return applyInHalves(fw, change, v4) + applyInHalves(fw, change, v6);
}

}  // namespace firewall
