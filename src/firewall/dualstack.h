// Both address families behind one firewall: every address goes to the
// backend of its family, IPv4 or IPv6 (common::isIPv6).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "firewall/firewall.h"

namespace firewall {

class DualStack : public Firewall {
 public:
  DualStack(std::shared_ptr<Firewall> v4, std::shared_ptr<Firewall> v6)
      : v4_(std::move(v4)), v6_(std::move(v6)) {}
  Result block(const std::string& ip) override;
  Result unblock(const std::string& ip) override;
  // A batch goes whole to the backend of its family. A batch of both
  // families is refused, as the two backends cannot apply it all or
  // nothing; halving it (applyInHalves) ends in batches of one family.
  Result blockMany(const std::vector<std::string>& ips) override;
  Result unblockMany(const std::vector<std::string>& ips) override;

 private:
  Firewall* backend(const std::vector<std::string>& ips);
  std::shared_ptr<Firewall> v4_, v6_;
};

}  // namespace firewall
