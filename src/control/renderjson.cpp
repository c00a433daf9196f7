/*
 * Writes status, record and outcome replies as JSON through a JsonWriter that appends to a local
 * string, with a line feed added at the end. The helpers write into the caller's writer, so a
 * record comes out the same alone or in a list. Every object() and array() needs its own end(), in
 * reverse order.
 */
#include "control/renderjson.h"

#include <climits>

#include "control/rendertext.h"
#include "manager/datetime.h"
#include "protocol/json.h"

namespace control {

namespace {

// name_rfc3339: the time t as RFC 3339 in UTC, the form of every other
// time in the output, or null for none (0 or less) and for never.
void rfc3339(JsonWriter& w, std::string_view name, int64_t t) {
  w.key(std::string(name) + "_rfc3339");
  if (t <= 0 || t == INT64_MAX) {
    w.null();
    return;
  }
  std::string text;
  manager::appendDateTime(text, {t, 0});
  w.string(text);
}

// A time as epoch seconds, as scripts have read it, or null for none and
// for never; then its RFC 3339 form beside it.
void time(JsonWriter& w, std::string_view name, int64_t t) {
  w.key(name);
  if (t <= 0 || t == INT64_MAX) {
    w.null();
  } else {
    w.number(t);
  }
  rfc3339(w, name, t);
}

// Writes a complete object, opened and ended here, so it serves both as an array element and as a
// whole reply.
void record(JsonWriter& w, const RecordInfo& r) {
  w.object().string("address", r.address).number("counter", r.counter);
  w.boolean("blocked", r.blocked);
  // A block that lasts forever gives null as well, so block_end has to be read together with
  // "blocked": true with null is a block without an end, false with null is no block.
  time(w, "block_end", r.blocked ? r.blockEnd : 0);  // as the text: none once lifted
  time(w, "forget_at", r.forgetAt);
  w.string("rule", r.rule).key("hostname");
  if (noHost(r.hostname)) {
    w.null();
  } else {
    w.string(r.hostname);
  }
  w.string("first_offence", r.firstOffence).string("last_offence", r.lastOffence).end();
}

// Without known health its members are left out rather than written as 0, so a script can tell
// "not known" from "nothing read".
void rule(JsonWriter& w, const RuleStatus& r) {
  w.object().string("name", r.name).string("kind", r.kind).boolean("enabled", r.enabled);
  w.number("offences", r.offences).number("blocks", r.blocks).number("unblocks", r.unblocks);
  if (r.health) {
    w.number("lines_read", r.linesRead).number("lines_matched", r.linesMatched);
    w.number("addresses_queued", r.addressesQueued);
    time(w, "last_match", r.lastMatch);
    // Present only when true, while "silent" below is written whenever the health is known, and
    // silent_since only for a silent rule.
    if (r.readsPerInterval) w.boolean("reads_per_interval", true);
    w.string("source", r.source).boolean("silent", r.silentSince > 0);
    if (r.silentSince > 0) time(w, "silent_since", r.silentSince);
  }
  w.end();
}

}  // namespace

std::string statusJson(const StatusInfo& s) {
  std::string out;
  JsonWriter w(out);
  w.object().string("version", s.version).number("pid", s.pid);
  // Written directly and not through time(), so start_time is a number even when it is 0; only its
  // RFC 3339 form turns null then.
  w.number("start_time", s.startTime);
  rfc3339(w, "start_time", s.startTime);
  w.number("uptime_seconds", s.uptimeSeconds);
  w.string("firewall", s.firewallMode).key("rules").array();
  for (const RuleStatus& r : s.rules) rule(w, r);
  w.end();
  w.key("records").object().number("total", s.recordsTotal);
  w.number("blocked", s.recordsBlocked).end();
  w.key("queue").object().number("length", s.queueLength);
  w.number("high_water", s.queueHighWater).number("capacity", s.queueCapacity).end();
  time(w, "last_reseter_pass", s.lastReseterPass);
  // The member is missing, not an empty array, while no other node was heard of.
  if (!s.fleetNodes.empty()) {
    w.key("fleet_nodes").array();
    for (const FleetNodeStatus& n : s.fleetNodes) {
      w.object().string("node", n.node);
      time(w, "last_message", n.lastMessage);
      w.number("accepted", n.accepted).key("dropped").object();
      // The causes become member names, so each should occur once per node.
      for (const auto& [cause, count] : n.dropped) w.number(cause, count);
      w.end().end();
    }
    w.end();
  }
  w.end();
  out += '\n';
  return out;
}

std::string recordsJson(const std::vector<RecordInfo>& records) {
  std::string out;
  // An estimate that saves reallocations: 1,000 records reserve 220,064 bytes. Longer records only
  // make the string grow.
  out.reserve(64 + records.size() * 220);
  JsonWriter w(out);
  w.object().key("records").array(true);
  for (const RecordInfo& r : records) record(w, r);
  w.end().end();
  out += '\n';
  return out;
}

// renderShown cuts the last two characters off this reply to add a member, so it has to end with
// exactly the closing brace and one line feed.
std::string recordJson(const RecordInfo& r) {
  std::string out;
  JsonWriter w(out);
  record(w, r);
  out += '\n';
  return out;
}

std::string outcomeJson(std::string_view address, std::string_view outcome) {
  std::string out;
  JsonWriter(out).object().string("address", address).string("outcome", outcome).end();
  out += '\n';
  return out;
}

}  // namespace control
