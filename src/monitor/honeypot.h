// Honeypot listener: every peer that connects to the rule's address is an
// offender. Logs and queues the peer, then closes the connection without
// reading or writing a byte.
#pragma once

#include <sys/socket.h>

#include <functional>
#include <string>

#include "common/queue.h"
#include "common/result.h"
#include "common/stop.h"
#include "conf/conf.h"
#include "logging/logging.h"

namespace monitor {

// The whole body of one honeypot thread: logs its launch, listens and
// serves for ever. Returns only with the Fatal text of a listen or accept
// that failed.
std::string serveHoneypot(conf::HoneypotRule rule, common::ReportQueue& queue,
                          const logging::Logger& logger);

// Serves a listening socket made by listenTCP for the rule until stop is
// requested (then gives "") or an accept fails (then the Fatal text);
// closes the socket either way.
std::string serveListener(const conf::HoneypotRule& rule, int listener, common::ReportQueue& queue,
                          const logging::Logger& logger, const common::Stop& stop);

// The launch line and the listen of serveHoneypot, for a caller that
// serves the socket on a thread of its own (serveListener): the socket,
// or the Fatal text of a listen that failed.
common::Result<int> launchHoneypot(const conf::HoneypotRule& rule, const logging::Logger& logger);

// Listens on bind ("host:port", "[v6addr]:port" or ":port"). A name is
// resolved and its first IPv4 address taken (any usable address when it
// has none); an empty host listens on every local IPv4 and IPv6 address
// through one dual-stack socket. Gives the listening socket, or the reason
// it could not be made ("listen tcp {bind}: bind: address already in use").
common::Result<int> listenTCP(const std::string& bind);

// Binds a TCP socket this process may not, a port below 1024 once the
// daemon has dropped its capabilities (privsep/split.h: the firewall
// helper binds it). listenTCP asks it after a bind refused with EACCES and
// listens on what it gives. Set once at start-up, before any thread;
// address is "" for every address.
using LowPortBinder = std::function<common::Result<int>(bool v6, const std::string& address,
                                                        int port, bool dualStack)>;
void setLowPortBinder(LowPortBinder binder);

// A peer's address and port as texts. An IPv4 peer that reached a
// dual-stack socket (an IPv4-mapped IPv6 address) gives its dotted address.
struct Peer {
  std::string ip;
  std::string port;
};
Peer peerAddress(const sockaddr_storage& sa);

}  // namespace monitor
