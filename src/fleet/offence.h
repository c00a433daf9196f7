// An offence as it travels between the hosts of a fleet, and its wire
// format: one message per offence with an empty body and the fields as
// message headers, each of bounded length: Ulvo-Kind ("block" or "unban"),
// Ulvo-Address, Ulvo-Rule, Ulvo-Node, Ulvo-Time (unix seconds) and
// Ulvo-Counter; a signing node adds Ulvo-Stamp and Ulvo-Signature
// (fleet/signing.h). Needs no NATS client: the connection hands the headers
// over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"

namespace fleet {

enum class Kind { block, unban };

struct Offence {
  Kind kind = Kind::block;
  std::string address;  // a plain IPv4 or IPv6 address text
  std::string rule;     // the catching rule's bare name
  std::string node;     // the publishing host's node
  int64_t time = 0;     // unix seconds of the block
  int64_t counter = 1;  // the offender's counter on the publishing host
  // Of a signing node, else empty: "EPOCH-NUMBER" (its start time in
  // nanoseconds and a running number) and the base64 signature.
  std::string stamp{};
  std::string signature{};
};

// "block" or "unban".
const char* kindText(Kind kind);

// Refuses an offence that may not travel. The address must be in the
// canonical text of inet_ntop and neither unspecified, loopback, multicast
// nor broadcast (blocking those would cut a host off from itself); the rule
// is 1 to 128 bytes without control characters, '"' or '\'; time >= 0,
// counter >= 1.
common::Status checkOffence(const Offence& offence);

// Makes a local offence fit to travel where it can: the address in
// canonical form; the rule, free text in config.xml, cut to 128 bytes with
// its bytes that may not travel made '_' ("unnamed" when empty).
void fit(Offence& offence);

// A received message as the wire format reads it: its body length and
// every value of every header.
struct Message {
  size_t body = 0;
  std::map<std::string, std::vector<std::string>> headers;
};

// The headers of an offence's message, in the order they are set.
std::vector<std::pair<const char*, std::string>> encode(const Offence& offence);

// The offence a message carries, or why it is refused: a body, more than
// 16 headers, a field missing, given twice or oversized, an unknown kind,
// a number that is none, or what checkOffence refuses. Stamp and
// signature are optional, each at most once and of bounded length.
common::Result<Offence> decode(const Message& message);

}  // namespace fleet
