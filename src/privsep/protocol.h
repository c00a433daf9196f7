// The firewall helper's closed set of requests (wire.h frames them). A
// request's first field names its operation, the others are its
// arguments; the reply's first field is "ok" (then the results), "failed"
// (then the firewall's error text, as the log carries it) or "refused"
// (then why the helper would not run it).
//
//   operation    arguments                           results after "ok"
//   setup        nftables docker loglevel network... ipv6 maxbatch-block maxbatch-unblock
//   block        source                              -
//   unblock      source                              -
//   blockmany    source...                           -
//   unblockmany  source...                           -
//   check        source... (those held blocked)      findings ("" when all is in place)
//   rebuild      -                                   -
//   keephooks    -                                   -
//   bind         family address port dualstack      - (the bound socket rides on the reply)
//   blockports   source port...                      -
//   unblockports source port...                      -
//   replacelist  name family watch network...        -
//   removelist   name                                -
//   listpackets  -                                   name packets, name packets, ...
//
// setup comes first and once. A source is a firewall source that may be
// blocked (common::isFirewallSource and isBlockable: never loopback, the
// unspecified address or multicast); a network is a trusted one in the
// text networkText gives; flags are "0" or "1"; ports are 1 to 65535,
// ascending, at most 15 (what one multiport match takes); a block list's
// name is firewall::isListName's, its networks of the family given, none
// wider than /8 (IPv4) or /16 (IPv6), none touching loopback. Every
// argument is checked by the helper before anything reaches the firewall.
//
// The operations are one table, kOperations in helper.cpp: a row holds the
// name, the checker (declared here) and the handler. A new operation is
// one row there, its checker here, its handler there and its call in
// client.h.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "privsep/wire.h"

namespace privsep {

// The most sources of one blockmany or unblockmany (the client caps the
// firewall's maxBatch to it) and of one check (the whole table held
// blocked).
constexpr size_t kMaxBatch = 100000;
constexpr size_t kMaxChecked = 1000000;
constexpr size_t kMaxTrusted = 100000;
constexpr size_t kMaxPorts = 15;
constexpr size_t kMaxListNetworks = 1000000;

// The checker of each operation: the arguments, without the name. It
// refuses with the reason, which the helper logs and sends back.
using Args = std::span<const std::string>;
using Checker = common::Status (*)(Args args);

common::Status checkSetup(Args args);
common::Status checkOneSource(Args args);
common::Status checkBatch(Args args);
common::Status checkChecked(Args args);
common::Status checkNone(Args args);
common::Status checkBind(Args args);
common::Status checkPorts(Args args);
common::Status checkList(Args args);
common::Status checkListName(Args args);

}  // namespace privsep
