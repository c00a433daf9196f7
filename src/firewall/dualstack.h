// Both address families behind one firewall: every address goes to the
// backend of its family, IPv4 or IPv6 (common::isIPv6).
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "firewall/firewall.h"

namespace firewall {

class DualStack : public Firewall {
 public:
  // Without ipv6 (a host where the IPv6 chain could not be set up) only
  // the IPv4 backend is checked and rebuilt.
  DualStack(std::shared_ptr<Firewall> v4, std::shared_ptr<Firewall> v6, bool ipv6 = true)
      : v4_(std::move(v4)), v6_(std::move(v6)), ipv6_(ipv6) {}
  Result block(const std::string& ip) override;
  Result unblock(const std::string& ip) override;
  Result blockPorts(const std::string& ip, const std::vector<uint16_t>& ports) override;
  Result unblockPorts(const std::string& ip, const std::vector<uint16_t>& ports) override;
  // A batch goes whole to the backend of its family. A batch of both
  // families is refused, as the two backends cannot apply it all or
  // nothing; halving it (applyInHalves) ends in batches of one family.
  Result blockMany(const std::vector<std::string>& ips) override;
  Result unblockMany(const std::vector<std::string>& ips) override;
  size_t maxBatch(Change change) const override {
    return std::min(v4_->maxBatch(change), v6_->maxBatch(change));
  }
  // The IPv6 findings start with "ip6tables ".
  std::string check(const std::vector<std::string>& blocked) override;
  Result rebuild() override;
  void keepHooks() override;
  Result replaceList(const std::string& name, bool v6, const std::vector<common::Network>& networks,
                     bool watch) override;
  Result removeList(const std::string& name) override;
  std::map<std::string, int64_t> listPackets() override;

 private:
  Firewall* backend(const std::vector<std::string>& ips);
  std::shared_ptr<Firewall> v4_, v6_;
  bool ipv6_ = true;
};

}  // namespace firewall
