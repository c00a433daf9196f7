// Fleet: shares this host's offenders with other hosts through a NATS
// JetStream stream, and hands the other hosts' offenders to the caller.
//
// What goes on the wire: one message per offence on the stream's subject,
// with an empty body and the fields as message headers, each of bounded
// length: Ulvo-Kind ("block" or "unban"), Ulvo-Address, Ulvo-Rule,
// Ulvo-Node, Ulvo-Time (unix seconds) and Ulvo-Counter, plus the
// Nats-Msg-Id the server uses to drop a resent copy. A received message that
// is malformed, oversized or names anything but a plain address is dropped
// with a Warn (and terminated on the server, so it is not offered again).
//
// Catching up: each host reads the stream through a durable pull consumer
// named after its node, so after downtime it resumes where it stopped. A
// consumer made for a new node starts with the last hour of offences, the
// shortest block time, rather than the stream's whole fourteen days.
//
// Never in the way of local protection:
// - publish() appends to a bounded buffer (oldest dropped when full, the
//   count logged once sending works again) and returns at once; the fleet's
//   own publisher thread drains it whenever the server can be reached.
// - The receiver thread hands each offence to deliver(); while deliver
//   returns false (no room locally) the message stays unacknowledged and is
//   offered again every 20 ms, and nothing later is fetched: only the
//   fleet's stream waits.
// - The NATS library connects in the background and reconnects for ever,
//   0.25 s after a loss and then doubling up to 10 s, with jitter so that a
//   fleet does not come back in one wave. An outage gives one Warn, its end
//   one Info; a start without a reachable server is not an error. After
//   every reconnect, and every 30 s, the stream and the consumer are
//   checked and made again where missing (a server that lost its store).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "myloger/myloger.h"

namespace fleet {

// <fleet> in config.xml's settings. checkFleetSettings fills the defaults.
struct FleetSettings {
  bool enable = false;
  std::string url;          // one or more NATS URLs, comma-separated; default nats://127.0.0.1:4222
  std::string credentials;  // file: a NATS .creds file, or one line "token TOKEN" or
                            // "user NAME PASSWORD" (blank and '#' lines aside);
                            // mode 0600 or stricter; empty: no credentials
  std::string ca;           // TLS: certificate authority file (turns TLS on)
  std::string cert, key;    // TLS: client certificate and its key (mode 0600), both or neither
  std::string stream = "ULVO";            // created if missing
  std::string subject = "ulvo.offences";  // the stream's subject for offences
  std::string node;                       // this host's name in the fleet; default: the host name
  size_t buffer = 10000;  // offences kept while NATS is out of reach (not in config.xml)
};

// Checks the settings of an enabled fleet and fills in the defaults; gives
// an error text, empty when fine. Settings with enable false are left alone.
// Node names are 1 to 64 letters, digits, '-' and '.'; the credentials and
// key files must be regular files not accessible to group or others. The
// error texts never carry a file's content.
std::string checkFleetSettings(FleetSettings& settings);

enum class Kind { block, unban };

struct Offence {
  Kind kind = Kind::block;
  std::string address;  // a plain IPv4 or IPv6 address text
  std::string rule;     // the catching rule's bare name
  std::string node;     // the publishing host's node
  int64_t time = 0;     // unix seconds of the block
  int64_t counter = 1;  // the offender's counter on the publishing host
};

// Why the offence may not travel, or empty. The address must be in the
// canonical text of inet_ntop and neither unspecified, loopback, multicast
// nor broadcast (blocking those would cut a host off from itself); the rule
// is 1 to 128 bytes without control characters, '"' or '\'; time >= 0,
// counter >= 1.
std::string checkOffence(const Offence& offence);

// The rule text under which a received offence goes onto the local bad-IP
// queue: "fleet:NODE:RULE" in quotes, e.g. "fleet:web-2:Telnet honeypot".
std::string localRule(const Offence& offence);

// Whether a report's rule is one that localRule made: a block on it came
// from the fleet and is not published again. (A rule of config.xml named
// "fleet:..." counts as one too.)
bool isFleetRule(std::string_view rule);

// publish() and connected() may be called from any thread while the Fleet
// runs, but not at the same time as start() or stop().
class Fleet {
 public:
  // Called on the fleet's receiver thread for every valid offence of
  // another node; false: no room now, offer it again later. It must not
  // wait for room itself.
  using Deliver = std::function<bool(const Offence&)>;

  Fleet();
  ~Fleet();  // stop()
  Fleet(const Fleet&) = delete;
  Fleet& operator=(const Fleet&) = delete;

  // Checks the settings (checkFleetSettings), connects in the background
  // and starts the publisher and receiver threads. An error text for
  // settings the library refuses (unreadable TLS files, bad URLs); an
  // unreachable server is no error. The loger must outlive the Fleet.
  std::string start(const FleetSettings& settings, const myloger::Loger& loger, Deliver deliver);

  // Queues one offence of this host for the fleet and returns at once. Node
  // is set to ours, a zero time to now; the address is put in canonical
  // form; a rule in quotes (as a Report carries it) is unquoted, cut to
  // 128 bytes and its bytes that may not travel become '_'. An offence that
  // checkOffence still refuses is dropped with a Warn.
  void publish(Offence offence);

  // Whether the stream and this node's consumer are in reach right now.
  bool connected() const;

  // Ends both threads (within about half a second) and the connection.
  // Offences not yet sent are lost; those received but not yet delivered
  // are offered again on the next start with the same node.
  void stop();

 private:
  struct State;
  std::unique_ptr<State> st_;
};

}  // namespace fleet
