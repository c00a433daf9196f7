// The framing between the daemon and its firewall helper, over one
// AF_UNIX stream socket pair. A record is a 4-byte big-endian length of
// what follows, then its fields, each a 4-byte big-endian length and that
// many bytes of text (no terminator, any byte allowed). A record is at
// most kMaxRecord bytes after its length; a longer one ends the link, as
// the stream cannot be trusted past it. A descriptor may travel with a
// record (SCM_RIGHTS on its first bytes).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace privsep {

using Fields = std::vector<std::string>;

// Room for a check of a million blocked IPv6 networks.
constexpr size_t kMaxRecord = 64u << 20;

// The body of a record (without its leading length), and back: decode
// refuses a body whose field lengths do not add up.
std::string encode(const Fields& fields);
common::Result<Fields> decode(std::string_view body);

// Sends one record, with passFd (when >= 0) attached.
common::Status sendRecord(int sock, const Fields& fields, int passFd = -1);

struct Received {
  Fields fields;
  int fd = -1;          // a descriptor that came with it, now the receiver's
  bool ended = false;   // the peer closed the link before a record began
  std::string garbled;  // why the body did not decode (no fields then)
};
// Receives one record. A failure (a short read, a length over kMaxRecord)
// leaves the link unusable; after a garbled body the next record can still
// be read.
common::Result<Received> receiveRecord(int sock);

}  // namespace privsep
