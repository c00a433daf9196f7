// The bodies of the control socket's replies, rendered from plain structs
// the daemon fills: text for people (rendertext), JSON for scripts, so no
// client needs a JSON parser (renderjson), and the Prometheus text
// exposition format for metrics (exposition.cpp). Times are seconds since
// the epoch; text shows them in RFC 3339 local time, JSON as numbers.
// Every function is pure.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/histogram.h"

namespace control {

struct RuleStatus {
  std::string name;  // without quotes
  std::string kind;  // "honeypot", "logfile", "manual", ...
  bool enabled = false;
  int64_t offences = 0;  // reports since start
  int64_t blocks = 0;    // addresses blocked since start
  int64_t unblocks = 0;  // blocks lifted since start (reseter or control)
  // An enabled log-file rule's health: what its monitor did since start.
  bool health = false;  // the fields below are known
  int64_t linesRead = 0, linesMatched = 0, addressesQueued = 0;
  int64_t lastMatch = 0;  // epoch seconds, 0: no match yet
  // A rule with findtime that could have no inotify instance, so reads
  // its file once every interval rather than as it grows.
  bool readsPerInterval = false;
  // Read nothing for its silentafter: since when (epoch seconds of its last
  // read, or of its start); 0 while it reads.
  int64_t silentSince = 0;
  std::string source;   // what it reads: a path, or "the journal (MATCHES)"
  int64_t watched = 0;  // blocks it would have made while it only watched
};

// What a notify target did since start (notify::TargetCounts); never its
// secret or its URL.
struct NotifyStatus {
  std::string name, kind;
  int64_t sent = 0, batched = 0, retried = 0, dropped = 0, skipped = 0, pending = 0;
  std::string last;  // the latest answer, "HTTP 200"
};

// What one other node of the fleet sent since start (fleet/guard.h).
struct FleetNodeStatus {
  std::string node;
  int64_t lastMessage = 0;  // epoch seconds
  int64_t accepted = 0;
  std::vector<std::pair<std::string, int64_t>> dropped;  // cause label and count, those above 0
};

struct StatusInfo {
  std::string version;
  int64_t pid = 0;
  int64_t startTime = 0;  // epoch seconds
  int64_t uptimeSeconds = 0;
  std::string firewallMode;  // e.g. "iptables"
  std::vector<RuleStatus> rules;
  int64_t recordsTotal = 0;
  int64_t recordsBlocked = 0;
  int64_t queueLength = 0;
  int64_t queueHighWater = 0;
  int64_t queueCapacity = 0;
  int64_t lastReseterPass = 0;              // epoch seconds, 0: none yet
  std::vector<FleetNodeStatus> fleetNodes;  // shown only when the fleet heard of any
  std::vector<NotifyStatus> notify;         // the enabled targets; none: nothing is said
};

struct RecordInfo {
  std::string address;
  int64_t counter = 0;
  bool blocked = false;
  int64_t blockEnd = 0;  // when the block ends (shown only while blocked); INT64_MAX: never
  int64_t forgetAt = 0;  // when the reseter will remove the record
  std::string rule;      // without quotes
  std::string hostname;  // "-" or empty when none was found
  std::string firstOffence, lastOffence;  // as the database keeps them
};

// A block list as the daemon holds it (blocklist/lists.h).
struct ListInfo {
  std::string name, source;
  bool watch = false;
  int64_t entries = 0, skipped = 0, cut = 0;
  int64_t lastRefresh = 0, lastChange = 0, nextRefresh = 0;  // epoch seconds, 0: not yet
  int64_t refreshes = 0, failures = 0;
  int64_t packets = 0;  // matched by its rules, where the firewall counts them
  std::string error;    // of the latest refresh; empty when it succeeded
};

// A list whose networks hold an address: the network that does.
struct ListHolding {
  std::string name;
  bool watch = false;
  std::string network;
};
// What a rule that only watches would have blocked: the source, how many
// would-be blocks, the latest one's end and rule.
struct WatchedInfo {
  std::string address;
  int64_t count = 0;
  int64_t wouldEnd = 0;  // INT64_MAX: never
  std::string rule;      // without quotes
  std::string hostname;
  int64_t last = 0;  // the latest would-be block, epoch seconds
};

// list --watched, sorted by address like the records.
std::string renderWatched(std::vector<WatchedInfo> watched, bool json);

using common::Histogram;
using common::makeHistogram;
using common::observe;

struct Metrics {
  StatusInfo status;
  int64_t trustedSkips = 0;    // reports skipped as trusted
  int64_t droppedReports = 0;  // reports dropped (invalid address, queue full)
  Histogram hostnameLookup;    // seconds per look-up
  Histogram databaseSave;      // seconds per save
  // Addresses by the result of their firewall block command.
  int64_t firewallBlocked = 0, firewallBlockedAfterRepair = 0, firewallFailed = 0;
  int64_t firewallRepairs = 0;
  // Offences this host gave the fleet and took from it (0 without one).
  int64_t fleetSent = 0, fleetReceived = 0;
  // Messages of other nodes the fleet dropped, by cause (every cause, 0
  // without a fleet), so a dashboard always finds the series.
  std::vector<std::pair<std::string, int64_t>> fleetDropped;
  std::vector<ListInfo> lists;  // the block lists; none: no list metrics
  // Blocks made and would-be blocks of watching rules, by the duration of
  // their step ("1h", "forever").
  std::map<std::string, int64_t> blocksByStep, watchedByStep;
};

// Orders records by address: IPv4 before IPv6, each numerically; text that
// is no address last, by its bytes. The table has no order of its own.
void sortByAddress(std::vector<RecordInfo>& records);

std::string renderStatus(const StatusInfo& s, bool json);
// One line per record (text: a header line, columns aligned), in the order
// given. 100,000 records render into one buffer in well under a second.
std::string renderRecords(const std::vector<RecordInfo>& records, bool json);
std::string renderRecord(const RecordInfo& r, bool json);
// The answer of unban, forget and ban: "ADDRESS: OUTCOME", where outcome
// is e.g. "unblocked", "not blocked", "forgotten", "queued", "blocked",
// "already blocked", "trusted", "dropped".
std::string renderOutcome(std::string_view address, std::string_view outcome, bool json);
// The answer of unban --all: "unblocked N" ({"unblocked":N}).
std::string renderUnblockedCount(int64_t count, bool json);
// ulvoctl lists (renderlists.cpp): text, a header and a line per list
// (an error on a line of its own below), or one JSON object a line.
std::string renderLists(const std::vector<ListInfo>& lists, bool json);
// show ADDRESS with the lists holding it: the record (null: none) with
// "lists:" after it (JSON: a member "lists").
std::string renderShown(const std::string& address, const RecordInfo* record,
                        const std::vector<ListHolding>& holding, bool json);
// The Prometheus text exposition (exposition.cpp); what the metrics request
// and the HTTP listener serve.
std::string renderMetrics(const Metrics& m);

// "2d 3h 4m 5s", leading zero units left out.
std::string durationText(int64_t seconds);
// RFC 3339 local time; "-" for 0 or less, "never" for INT64_MAX.
std::string timeText(int64_t epochSeconds);

}  // namespace control
