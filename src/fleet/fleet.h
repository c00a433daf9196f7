// Fleet: shares this host's offenders with other hosts through a NATS
// JetStream stream, and hands the other hosts' offenders to the caller.
//
// What goes on the wire: one message per offence on the stream's subject
// (fleet/offence.h), plus the Nats-Msg-Id the server uses to drop a resent
// copy; a signing node sends on its own subject SUBJECT.NODE and signs
// (fleet/signing.h). A received message that is malformed, oversized,
// names anything but a plain address, or that the guard refuses (another
// node's subject, unsigned, forged, replayed, over the node's rate:
// fleet/guard.h) is dropped, counted by node and cause, with one Warn per
// cause a minute, and terminated on the server, so it is not offered
// again.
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
// - The receiver thread hands each offence to deliver(), which may wait for
//   room locally until the deadline it is given; while it returns false the
//   message stays unacknowledged and is offered again, and nothing later is
//   fetched: only the fleet's stream waits.
// - The NATS library connects in the background and reconnects for ever,
//   0.25 s after a loss and then doubling up to 10 s, with jitter so that a
//   fleet does not come back in one wave. An outage gives one Warn, its end
//   one Info; a start without a reachable server is not an error. After
//   every reconnect, and every 30 s, the stream and the consumer are
//   checked and made again where missing (a server that lost its store).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "common/result.h"
#include "fleet/guard.h"
#include "fleet/offence.h"
#include "fleet/settings.h"
#include "logging/logging.h"

namespace fleet {

// publish(), connected() and counts() may be called from any thread while the Fleet
// runs, but not at the same time as start() or stop().
class Fleet {
 public:
  // Called on the fleet's receiver thread for every valid offence of
  // another node; it may wait for room until the deadline (a quarter of a
  // second away, so that stop() is not held up). False: no room, offer it
  // again.
  using Deliver =
      std::function<bool(const Offence&, std::chrono::steady_clock::time_point deadline)>;

  Fleet();
  ~Fleet();  // stop()
  Fleet(const Fleet&) = delete;
  Fleet& operator=(const Fleet&) = delete;

  // Checks the settings (checkFleetSettings), connects in the background
  // and starts the publisher and receiver threads. Fails on settings the
  // library refuses (unreadable TLS files, bad URLs); an unreachable server
  // is no error. The logger must outlive the Fleet.
  common::Status start(const FleetSettings& settings, const logging::Logger& logger,
                       Deliver deliver);

  // Queues one offence of this host for the fleet and returns at once. Node
  // is set to ours, a zero time to now, and the rest made to fit (fit). An
  // offence that checkOffence still refuses is dropped with a Warn.
  void publish(Offence offence);

  // Whether the stream and this node's consumer are in reach right now.
  bool connected() const;

  // Offences of this host the server has stored, and offences of other
  // hosts handed to deliver, since start.
  struct Counts {
    int64_t sent = 0;
    int64_t received = 0;
    std::vector<NodeFigures> nodes;  // what each other node sent, since start
  };
  Counts counts() const;

  // Ends both threads (within about half a second) and the connection.
  // Offences not yet sent are lost; those received but not yet delivered
  // are offered again on the next start with the same node.
  void stop();

 private:
  struct State;
  std::unique_ptr<State> st_;
  // Apart from st_, which start() sets: counts() may come meanwhile.
  struct Tally {
    std::atomic<int64_t> sent{0}, received{0};
    std::mutex mu;
    std::shared_ptr<const Guard> guard;  // the running fleet's
  };
  std::shared_ptr<Tally> tally_ = std::make_shared<Tally>();
};

}  // namespace fleet
