// The daemon's end of the socket pair to its firewall helper (helper.h):
// requests as protocol.h lists them, one at a time whatever the thread.
// RemoteFirewall is the blocker's Firewall over it; the helper's texts
// come back as they are, so the log reads as with the firewall in
// process. A link that breaks ends the daemon (Fatal): without its helper
// it cannot block.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "common/result.h"
#include "firewall/firewall.h"
#include "firewall/setup.h"
#include "logging/logging.h"
#include "privsep/wire.h"

namespace privsep {

class Client {
 public:
  // Takes the socket; the logger outlives the client.
  Client(int sock, const logging::Logger& logger) : sock_(sock), logger_(logger) {}
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The reply's fields after "ok", or the text after "failed" or
  // "refused". A descriptor on the reply goes to *fd (else it is closed).
  common::Result<Fields> call(const Fields& request, int* fd = nullptr);

  // A TCP socket bound to a port below 1024 (protocol.h's bind).
  common::Result<int> bindLow(bool v6, const std::string& address, int port, bool dualStack);

 private:
  int sock_;
  const logging::Logger& logger_;
  std::mutex mu_;  // one request and its reply at a time
};

// The setup request: the firewall set up in the helper, behind a
// RemoteFirewall.
common::Result<firewall::Up> setUpRemote(const std::shared_ptr<Client>& client,
                                         const firewall::Mode& mode, int64_t loglevel);

class RemoteFirewall : public firewall::Firewall {
 public:
  RemoteFirewall(std::shared_ptr<Client> client, size_t maxBlock, size_t maxUnblock)
      : client_(std::move(client)), maxBlock_(maxBlock), maxUnblock_(maxUnblock) {}
  firewall::Result block(const std::string& ip) override;
  firewall::Result unblock(const std::string& ip) override;
  firewall::Result blockMany(const std::vector<std::string>& ips) override;
  firewall::Result unblockMany(const std::vector<std::string>& ips) override;
  size_t maxBatch(firewall::Change change) const override {
    return change == firewall::Change::block ? maxBlock_ : maxUnblock_;
  }
  std::string check(const std::vector<std::string>& blocked) override;
  firewall::Result rebuild() override;
  void keepHooks() override;
  firewall::Result blockPorts(const std::string& ip, const std::vector<uint16_t>& ports) override;
  firewall::Result unblockPorts(const std::string& ip, const std::vector<uint16_t>& ports) override;
  firewall::Result replaceList(const std::string& name, bool v6,
                               const std::vector<common::Network>& networks, bool watch) override;
  firewall::Result removeList(const std::string& name) override;
  std::map<std::string, int64_t> listPackets() override;

 private:
  firewall::Result simple(Fields request);
  std::shared_ptr<Client> client_;
  size_t maxBlock_, maxUnblock_;
};

}  // namespace privsep
