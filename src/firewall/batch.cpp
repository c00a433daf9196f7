#include "firewall/batch.h"

#include <algorithm>

#include "common/address.h"

namespace firewall {

namespace {

using Iter = std::vector<std::string>::const_iterator;

// top: a whole piece of the list, which goes to the firewall as a batch
// even when it holds one address, as every list does the first time.
// whole: the list itself when [first, last) is all of it, spared a copy.
void apply(Firewall& fw, Change change, Iter first, Iter last, bool top,
           std::vector<Failure>& failed, const std::vector<std::string>* whole = nullptr) {
  const size_t n = static_cast<size_t>(last - first);
  if (n == 0) return;
  if (n == 1 && !top) {
    Result r = change == Change::block ? fw.block(*first) : fw.unblock(*first);
    if (!r.ok()) failed.push_back({*first, r.error()});
    return;
  }
  const auto many = [&fw, change](const std::vector<std::string>& ips) {
    return change == Change::block ? fw.blockMany(ips) : fw.unblockMany(ips);
  };
  if ((whole ? many(*whole) : many({first, last})).ok()) return;
  if (n == 1) return apply(fw, change, first, last, false, failed);
  auto middle = first + static_cast<std::ptrdiff_t>(n / 2);
  apply(fw, change, first, middle, false, failed);
  apply(fw, change, middle, last, false, failed);
}

}  // namespace

std::vector<Failure> applyInHalves(Firewall& fw, Change change,
                                   const std::vector<std::string>& ips) {
  std::vector<Failure> failed;
  const size_t piece = std::max<size_t>(fw.maxBatch(change), 1);
  if (ips.size() <= piece) {
    apply(fw, change, ips.begin(), ips.end(), true, failed, &ips);
    return failed;
  }
  for (size_t at = 0; at < ips.size(); at += piece) {
    const size_t n = std::min(piece, ips.size() - at);
    apply(fw, change, ips.begin() + static_cast<std::ptrdiff_t>(at),
          ips.begin() + static_cast<std::ptrdiff_t>(at + n), true, failed);
  }
  return failed;
}

std::vector<Failure> applyPerFamily(Firewall& fw, Change change,
                                    const std::vector<std::string>& ips) {
  std::vector<std::string> v4, v6;
  for (const std::string& ip : ips) (common::isIPv6(ip) ? v6 : v4).push_back(ip);
  std::vector<Failure> failed = applyInHalves(fw, change, v4);
  for (Failure& f : applyInHalves(fw, change, v6)) failed.push_back(std::move(f));
  return failed;
}

}  // namespace firewall
