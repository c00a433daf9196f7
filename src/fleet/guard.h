// What a receiver lets through of the other nodes' messages: a node it
// trusts, speaking on its own subject, signed where the fleet signs, not
// replayed, within its rate; and what it dropped, by node and by cause.
// Used by the fleet's receiver thread alone; figures() may come from any
// thread.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fleet/offence.h"
#include "fleet/signing.h"

namespace fleet {

enum class Drop {
  malformed,  // the wire format refused it
  unsigned_,  // a signing fleet got a message without stamp or signature
  signature,  // the signature is not the claimed node's
  unknown,    // a node the trusted file does not hold
  subject,    // sent on another node's subject
  replay,     // a stamp already seen, or older than the node's latest start
  stale,      // a signed time outside the stream's fourteen days or in the future
  rate,       // beyond the node's offences per minute
  unban,      // an unban from a node not marked for it
};
inline constexpr size_t kDrops = 9;
// "malformed", "unsigned", "bad signature", ...; the metrics' cause label.
const char* dropText(Drop drop);
const char* dropLabel(Drop drop);

struct GuardSettings {
  std::string subject;  // the fleet's subject; a node's own is SUBJECT.NODE
  bool signing = false;
  TrustedNodes trusted;   // signing only
  int64_t perMinute = 0;  // accepted offences a node may send a minute; 0: no limit
};

// Per node since start; nodes beyond the first 1,024 share the row "*".
struct NodeFigures {
  std::string node;
  int64_t lastMessage = 0;  // epoch seconds
  int64_t accepted = 0;
  std::array<int64_t, kDrops> dropped{};
};

class Guard {
 public:
  explicit Guard(GuardSettings settings) : s_(std::move(settings)) {}

  // Whether the offence, received on subject at now (epoch seconds), is let
  // through; else why not. Counted either way.
  std::optional<Drop> admit(const Offence& offence, const std::string& subject, int64_t now);
  // A message the wire format refused, from whatever node it named.
  void malformed(int64_t now);

  // Whether a drop of this cause is to be logged, and how many of it went
  // unlogged before: one Warn per cause a minute, but up to 20 for
  // malformed messages, whose reasons differ from one to the next.
  struct Warning {
    bool log = false;
    int64_t unlogged = 0;
  };
  Warning warning(Drop drop, int64_t now);

  std::vector<NodeFigures> figures() const;

 private:
  struct Window {  // a node's stamps: the latest start and the numbers seen of it
    int64_t epoch = -1;
    uint64_t high = 0;
    std::array<uint64_t, 16> seen{};  // a bit for each of the 1,024 numbers up to high
    bool any = false;
  };
  struct Rate {
    int64_t minute = 0;
    int64_t count = 0;
  };
  struct Node {
    NodeFigures figures;
    Window window;
    Rate rate;
  };
  std::optional<Drop> check(const Offence& offence, const std::string& subject, int64_t now,
                            Node& node);
  Node& node(const std::string& name);

  GuardSettings s_;
  mutable std::mutex mu_;  // nodes_, for figures()
  std::map<std::string, Node> nodes_;
  std::array<int64_t, kDrops> warnMinute_{}, warned_{}, unlogged_{};
};

}  // namespace fleet
