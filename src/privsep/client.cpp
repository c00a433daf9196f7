/*
 * Forwards firewall operations to a helper process over one socket, as records of text fields, and
 * turns the replies into results. RemoteFirewall's methods build a request whose first field names
 * the operation and pass it to Client::call, most of them through simple. call lets one exchange
 * run at a time under mu_. A refusal by the helper comes back as an error, while a lost connection
 * is fatal.
 */
#include "privsep/client.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "common/address.h"
#include "privsep/protocol.h"

namespace privsep {

Client::~Client() { close(sock_); }

common::Result<Fields> Client::call(const Fields& request, int* fd) {
  common::Result<Received> got = common::fail("");
  {
    // Held over both the send and the receive: requests carry no number to match a reply by, so a
    // second thread in between could take the wrong answer.
    std::lock_guard<std::mutex> hold(mu_);
    common::Status sent = sendRecord(sock_, request);
    if (!sent.ok()) logger_.Fatal("Firewall helper gone: " + sent.error());
    got = receiveRecord(sock_);
  }
  // The lines below use got without testing it again, so they count on Fatal not returning.
  if (!got.ok()) logger_.Fatal("Firewall helper gone: " + got.error());
  if (got->ended) logger_.Fatal("Firewall helper gone: closed");
  // A received descriptor belongs to this process: it goes to a caller that asked for one, and is
  // closed otherwise, or it would leak.
  if (got->fd >= 0) {
    if (fd)
      *fd = got->fd;
    else
      close(got->fd);
  }
  Fields& reply = got->fields;
  if (reply.empty()) return common::fail("empty reply");
  // A refusal carries its message in the second field, or is itself the message when it stands
  // alone. A descriptor that came with it is closed and set back to -1. This reads *fd even when
  // none came, so a caller must set it to -1 first.
  if (reply[0] != "ok") {
    if (fd && *fd >= 0) close(*fd), *fd = -1;
    return common::fail(reply.size() > 1 ? reply[1] : reply[0]);
  }
  // With "ok" taken off, callers find the first value at index 0.
  reply.erase(reply.begin());
  // reply is a reference into got, so a plain return would copy the fields.
  return std::move(reply);
}

common::Result<firewall::Up> setUpRemote(const std::shared_ptr<Client>& client,
                                         const firewall::Mode& mode, int64_t loglevel) {
  Fields request{"setup", mode.nftables ? "1" : "0", mode.docker ? "1" : "0",
                 std::to_string(loglevel)};
  for (const common::Network& n : mode.trusted) request.push_back(common::networkText(n));
  common::Result<Fields> r = client->call(request);
  if (!r.ok()) return common::fail(r.error());
  // Field 0 is the flag passed on in Up; fields 1 and 2 are the two batch sizes, capped below.
  if (r->size() != 3) return common::fail("setup: a reply of " + std::to_string(r->size()));
  // No batch over what the helper takes, whatever the backend could.
  const auto capped = [](const std::string& n) {
    return std::min<size_t>(std::stoull(n), kMaxBatch);
  };
  auto fw = std::make_shared<RemoteFirewall>(client, capped(r.value()[1]), capped(r.value()[2]));
  return firewall::Up{std::move(fw), r.value()[0] == "1"};
}

// On success the descriptor is the caller's to close. An "ok" that brings no descriptor counts as
// a failure.
common::Result<int> Client::bindLow(bool v6, const std::string& address, int port, bool dualStack) {
  int fd = -1;
  common::Result<Fields> r =
      call({"bind", v6 ? "6" : "4", address, std::to_string(port), dualStack ? "1" : "0"}, &fd);
  if (!r.ok()) return common::fail(r.error());
  if (fd < 0) return common::fail("bind: no socket came back");
  return fd;
}

// Keeps only whether the request succeeded; values in the reply are dropped.
firewall::Result RemoteFirewall::simple(Fields request) {
  common::Result<Fields> r = client_->call(request);
  if (!r.ok()) return common::fail(r.error());
  return {};
}

firewall::Result RemoteFirewall::block(const std::string& ip) { return simple({"block", ip}); }
firewall::Result RemoteFirewall::unblock(const std::string& ip) { return simple({"unblock", ip}); }

firewall::Result RemoteFirewall::blockMany(const std::vector<std::string>& ips) {
  // An empty list succeeds without asking the helper. Any other goes out as one record and is not
  // split here, so the caller has to keep to the batch size.
  if (ips.empty()) return {};
  Fields request{"blockmany"};
  request.insert(request.end(), ips.begin(), ips.end());
  return simple(std::move(request));
}

firewall::Result RemoteFirewall::unblockMany(const std::vector<std::string>& ips) {
  if (ips.empty()) return {};
  Fields request{"unblockmany"};
  request.insert(request.end(), ips.begin(), ips.end());
  return simple(std::move(request));
}

std::string RemoteFirewall::check(const std::vector<std::string>& blocked) {
  // What the helper would refuse to block is in no firewall to look for.
  Fields request{"check"};
  for (const std::string& source : blocked)
    if (common::isFirewallSource(source) && common::isBlockable(source)) request.push_back(source);
  common::Result<Fields> r = client_->call(request);
  // The answer is text rather than a Result, so a failed call is reported in the same string as a
  // finding. An empty reply gives an empty string.
  if (!r.ok()) return "firewall helper: " + r.error();
  return r->empty() ? std::string() : r.value()[0];
}

firewall::Result RemoteFirewall::rebuild() { return simple({"rebuild"}); }

namespace {

// Ports follow the address as decimal text: 80 and 443 add the fields "80" and "443".
Fields withPorts(const char* op, const std::string& ip, const std::vector<uint16_t>& ports) {
  Fields request{op, ip};
  for (uint16_t p : ports) request.push_back(std::to_string(p));
  return request;
}

}  // namespace

firewall::Result RemoteFirewall::blockPorts(const std::string& ip,
                                            const std::vector<uint16_t>& ports) {
  return simple(withPorts("blockports", ip, ports));
}

firewall::Result RemoteFirewall::unblockPorts(const std::string& ip,
                                              const std::vector<uint16_t>& ports) {
  return simple(withPorts("unblockports", ip, ports));
}

firewall::Result RemoteFirewall::replaceList(const std::string& name, bool v6,
                                             const std::vector<common::Network>& networks,
                                             bool watch) {
  // An empty network list is still sent, unlike in blockMany, since replacing a list with nothing
  // is a change of its own. The 4 in the reserve is for these leading fields.
  Fields request{"replacelist", name, v6 ? "6" : "4", watch ? "1" : "0"};
  request.reserve(networks.size() + 4);
  for (const common::Network& n : networks) request.push_back(common::networkText(n));
  return simple(std::move(request));
}

firewall::Result RemoteFirewall::removeList(const std::string& name) {
  return simple({"removelist", name});
}

// The reply alternates name and count. The bound i + 1 < size leaves out an unpaired last field:
// five fields give two entries. A failed call gives an empty map, which the caller cannot tell
// from having no lists.
std::map<std::string, int64_t> RemoteFirewall::listPackets() {
  std::map<std::string, int64_t> packets;
  common::Result<Fields> r = client_->call({"listpackets"});
  if (!r.ok()) return packets;
  for (size_t i = 0; i + 1 < r->size(); i += 2)
    packets[r.value()[i]] = std::strtoll(r.value()[i + 1].c_str(), nullptr, 10);
  return packets;
}
// A refusal is ignored here, but a lost helper is still fatal inside call.
void RemoteFirewall::keepHooks() { (void)simple({"keephooks"}); }

}  // namespace privsep
