// Honeypot listener: every peer that connects to the rule's address is an
// offender. Logs and queues the peer, then closes the connection without
// reading or writing a byte.
#pragma once

#include <sys/socket.h>

#include <string>

#include "manager/queue.h"
#include "myconfig/myconfig.h"
#include "myloger/myloger.h"

namespace monitor {

// The whole body of one honeypot thread; never returns.
[[noreturn]] void StartHoneypot(myconfig::HoneypotRule rule, manager::BadIPQueue& ipq,
                                const myloger::Loger& loger);

// A TCP listening socket on a host:port text, or the reason it could not be
// made ("listen tcp {bind}: bind: address already in use").
struct Listener {
  int fd = -1;
  std::string error;
};

// Listens on bind ("host:port", "[v6addr]:port" or ":port"). A name is
// resolved and its first IPv4 address taken (any usable address when it
// has none); an empty host listens on every local IPv4 and IPv6 address
// through one dual-stack socket.
Listener listenTCP(const std::string& bind);

// A peer's address and port as texts. An IPv4 peer that reached a
// dual-stack socket (an IPv4-mapped IPv6 address) gives its dotted address.
struct Peer {
  std::string ip;
  std::string port;
};
Peer peerAddress(const sockaddr_storage& sa);

}  // namespace monitor
