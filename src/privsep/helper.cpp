/*
 * Runs the helper's request loop: serveHelper receives a record, answer finds its row in
 * kOperations, the row's checker judges the arguments, and the handler acts on the firewall held
 * in State. The handler's Reply goes back over the same socket, with a descriptor when it has one.
 * Handlers index their arguments and dereference parsed values without testing them, so they must
 * be reached only through answer, after the checker has passed.
 */
#include "privsep/helper.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "common/address.h"
#include "common/io.h"
#include "common/resident.h"
#include "firewall/nftlib.h"
#include "privsep/protocol.h"
#include "privsep/wire.h"

namespace privsep {

namespace {

// Lives as long as serveHelper's loop. A null fw is also the mark that setup has not yet
// succeeded.
struct State {
  logging::Logger& logger;
  SetUp setUp;
  std::shared_ptr<firewall::Firewall> fw;  // once set up
};

struct Reply {
  Fields fields;
  int fd = -1;  // sent with the reply, then closed here
};

Reply done(const firewall::Result& r) {
  if (!r.ok()) return {{"failed", r.error()}};
  return {{"ok"}};
}

std::vector<std::string> copyOf(Args args) { return {args.begin(), args.end()}; }

// fw is assigned only when the set-up succeeds, so after a failure the daemon may send setup
// again. The log level is changed before the attempt and stays changed even if it fails.
Reply setUpFirewall(State& s, Args args) {
  firewall::Mode mode;
  mode.nftables = args[0] == "1";
  mode.docker = args[1] == "1";
  s.logger.loglevel = std::stoll(args[2]);
  for (size_t i = 3; i < args.size(); ++i) mode.trusted.push_back(*common::parseNetwork(args[i]));
  common::Result<firewall::Up> up = s.setUp(mode, s.logger);
  if (!up.ok()) return {{"failed", up.error()}};
  s.fw = up->firewall;
  return {{"ok", up->ipv6 ? "1" : "0", std::to_string(s.fw->maxBatch(firewall::Change::block)),
           std::to_string(s.fw->maxBatch(firewall::Change::unblock))}};
}

// This handler and those below use s.fw without a null test, since answer refuses everything but
// setup until it is set.
Reply block(State& s, Args a) { return done(s.fw->block(a[0])); }
Reply unblock(State& s, Args a) { return done(s.fw->unblock(a[0])); }
Reply blockMany(State& s, Args a) { return done(s.fw->blockMany(copyOf(a))); }
Reply unblockMany(State& s, Args a) { return done(s.fw->unblockMany(copyOf(a))); }
Reply check(State& s, Args a) { return {{"ok", s.fw->check(copyOf(a))}}; }
Reply rebuild(State& s, Args) { return done(s.fw->rebuild()); }
Reply keepHooks(State& s, Args) {
  s.fw->keepHooks();
  return {{"ok"}};
}

std::vector<uint16_t> portsOf(Args a) {
  std::vector<uint16_t> ports;
  for (const std::string& p : a.subspan(1)) ports.push_back(static_cast<uint16_t>(std::stoi(p)));
  return ports;
}
Reply blockPorts(State& s, Args a) { return done(s.fw->blockPorts(a[0], portsOf(a))); }
Reply unblockPorts(State& s, Args a) { return done(s.fw->unblockPorts(a[0], portsOf(a))); }

Reply replaceList(State& s, Args a) {
  std::vector<common::Network> networks;
  // checkList guarantees at least three arguments; with fewer, this unsigned subtraction would
  // wrap. With exactly three, the list is replaced by an empty one.
  networks.reserve(a.size() - 3);
  for (const std::string& n : a.subspan(3)) networks.push_back(*common::parseNetwork(n));
  return done(s.fw->replaceList(a[0], a[1] == "6", networks, a[2] == "1"));
}
Reply removeList(State& s, Args a) { return done(s.fw->removeList(a[0])); }
Reply listPackets(State& s, Args) {
  Reply r{{"ok"}};
  // Names and counts alternate after "ok", so two lists make five fields: ok, a, 5, b, 0.
  for (const auto& [name, packets] : s.fw->listPackets()) {
    r.fields.push_back(name);
    r.fields.push_back(std::to_string(packets));
  }
  return r;
}

// A socket bound to a low port, for the daemon to listen on.
Reply bindLow(State&, Args a) {
  const bool v6 = a[0] == "6";
  sockaddr_storage ss{};
  socklen_t len = 0;
  common::Address address;
  if (!a[1].empty()) address = *common::parseAddress(a[1]);
  const uint16_t port = htons(static_cast<uint16_t>(std::stoi(a[2])));
  if (v6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = port;
    memcpy(&sa->sin6_addr, address.bytes.data(), 16);
    len = sizeof *sa;
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_port = port;
    memcpy(&sa->sin_addr, address.bytes.data(), 4);
    len = sizeof *sa;
  }
  int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {{"failed", "socket: " + common::errorText(errno)}};
  int on = 1, off = 0;
  const char* step = nullptr;
  // The chain stops at the first step that fails, so errno still belongs to the step named.
  // IPV6_V6ONLY is touched only for dualstack, which checkBind accepts only with family 6.
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
    step = "setsockopt";
  else if (a[3] == "1" && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0)
    step = "setsockopt";
  else if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0)
    step = "bind";
  if (step) {
    // The text is built before close, which may overwrite errno.
    Reply r{{"failed", std::string(step) + ": " + common::errorText(errno)}};
    close(fd);
    return r;
  }
  // The reply now owns the descriptor; serveHelper closes it once the record has been sent.
  return {{"ok"}, fd};
}

// The closed set of operations (protocol.h): each request is checked by
// its row's checker before its handler runs.
using Handler = Reply (*)(State&, Args);
struct Operation {
  std::string_view name;
  Checker check;
  Handler handle;
};
constexpr Operation kOperations[] = {
    {"setup", checkSetup, setUpFirewall},
    {"block", checkOneSource, block},
    {"unblock", checkOneSource, unblock},
    {"blockmany", checkBatch, blockMany},
    {"unblockmany", checkBatch, unblockMany},
    {"check", checkChecked, check},
    {"rebuild", checkNone, rebuild},
    {"keephooks", checkNone, keepHooks},
    {"bind", checkBind, bindLow},
    {"blockports", checkPorts, blockPorts},
    {"unblockports", checkPorts, unblockPorts},
    {"replacelist", checkList, replaceList},
    {"removelist", checkListName, removeList},
    {"listpackets", checkNone, listPackets},
};

Reply refuse(const logging::Logger& logger, const std::string& why) {
  logger.Warn("Firewall helper refused a request: " + why);
  return {{"refused", why}};
}

// Arguments are checked before the set-up state, so a malformed request gets the checker's reason
// even before setup. The state test refuses when both sides are equal: setup with a firewall
// present, or any other operation without one. That includes bind, although its handler does not
// use the firewall.
Reply answer(State& s, const Fields& request) {
  if (request.empty()) return refuse(s.logger, "empty request");
  for (const Operation& op : kOperations) {
    if (op.name != request[0]) continue;
    const Args args = Args(request).subspan(1);
    if (common::Status checked = op.check(args); !checked.ok())
      return refuse(s.logger, std::string(op.name) + ": " + checked.error());
    // setup comes first and once.
    if ((op.name == "setup") == static_cast<bool>(s.fw))
      return refuse(s.logger, s.fw ? "set up already" : std::string(op.name) + ": not set up yet");
    return op.handle(s, args);
  }
  return refuse(s.logger, "unknown operation");
}

}  // namespace

common::Result<firewall::Up> setUpHere(firewall::Mode mode, const logging::Logger& logger) {
  if (mode.nftables) {
    // A library that fails to load ends the set-up here, before firewall::setUp runs.
    if (common::Status loaded = firewall::nftlib::acquire(); !loaded.ok())
      return common::fail("Firewall mode nftables - " + loaded.error());
  }
  return firewall::setUp(mode, logger);
}

namespace {

// A helper idle for a second after a request gives back what its heap
// freed (a big batch's text), before it waits for the next one.
void awaitRequest(int sock, bool& trimDue) {
  // With nothing to trim there is no timeout, and the caller goes straight to its receive.
  if (!trimDue) return;
  pollfd wait{sock, POLLIN, 0};
  int ready;
  while ((ready = poll(&wait, 1, 1000)) < 0 && errno == EINTR) {
  }
  // Zero means the second passed in silence. Otherwise a request, a closed link or a poll error is
  // left for receiveRecord to deal with, and the trim stays due.
  if (ready != 0) return;
  common::giveBackFreeHeap();
  trimDue = false;
}

}  // namespace

void serveHelper(int sock, logging::Logger& logger, SetUp setUp) {
  State s{logger, setUp ? std::move(setUp) : SetUp(setUpHere), nullptr};
  bool trimDue = false;
  for (;;) {
    awaitRequest(sock, trimDue);
    common::Result<Received> got = receiveRecord(sock);
    if (!got.ok()) {
      // A record too long or cut short leaves the stream out of step.
      logger.Warn("Firewall helper refused a request: " + got.error());
      return;
    }
    if (got->ended) return;
    // Nothing the daemon sends carries a descriptor.
    if (got->fd >= 0) close(got->fd);
    // Read before answer, because the setup handler changes it. Comparing before and after makes
    // dropStartupPages run just once, after the setup that succeeds.
    const bool wasUp = static_cast<bool>(s.fw);
    // A garbled record is only refused and the loop goes on, unlike a failed receive, which ends
    // it.
    Reply reply = got->garbled.empty() ? answer(s, got->fields) : refuse(logger, got->garbled);
    common::Status sent = sendRecord(sock, reply.fields, reply.fd);
    // Closed before the send's result is looked at, so a failed send does not leak the descriptor.
    if (reply.fd >= 0) close(reply.fd);
    if (!sent.ok()) return;
    trimDue = true;
    // Once set up, the helper runs little of its code (common/resident.h).
    if (!wasUp && s.fw) common::dropStartupPages();
  }
}

}  // namespace privsep
