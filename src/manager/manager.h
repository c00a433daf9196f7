// The blocking manager. The blocker thread owns the offender table: it
// decides every report from the queue in order, runs the tasks other
// threads post to the queue, and makes the reseter pass every 60 seconds.
// Nothing else touches the table once the thread runs, so nothing locks
// it; the other threads reach it only through its calls (Calls in
// manager/admin.h). Start-up loads the table, sets up the firewall of the
// configured mode (firewall/setup.h) and starts the blocker.
//
// For every report the order is fixed: the table change, a save that
// covers it, its log line, then its firewall command. A crash at any
// moment therefore loses no offender that already has a firewall rule.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "common/address.h"
#include "common/histogram.h"
#include "common/pattern.h"
#include "common/policy.h"
#include "common/queue.h"
#include "common/stop.h"
#include "conf/conf.h"
#include "firewall/firewall.h"
#include "firewall/setup.h"
#include "logging/logging.h"
#include "manager/hostname.h"
#include "manager/ipdb.h"
#include "manager/ownaddr.h"

namespace manager {

// Brings the firewall up in a mode (firewall::setUp by default).
using SetUpFirewall =
    std::function<common::Result<firewall::Up>(firewall::Mode, const logging::Logger&)>;

// What the manager needs from the world. Empty members get the daemon's
// own (iptables, the host's resolver, the wall clock, real sleeps); tests
// replace pieces of it.
struct Runtime {
  // Default: each family's iptables chain; start puts the firewall its
  // set-up brought up here.
  std::shared_ptr<firewall::Firewall> firewall;
  // Start-up's firewall set-up; default: firewall::setUp with the daemon's
  // own programs.
  SetUpFirewall setUpFirewall;
  std::function<HostName(const std::string& ip)> resolve;  // default: lookUpHostName
  std::function<int64_t()> now;  // seconds since the epoch; default: wall clock
  std::chrono::milliseconds reseterPause{60000};
  // How often the blocker checks that the firewall's own objects are in
  // place (repairFirewall).
  std::chrono::milliseconds firewallCheckPause{30000};
  // Called on the blocker thread after each block of a report (new or known
  // offender) whose firewall command succeeded, unless the report came from
  // the fleet; the fleet publishes there. rule: the bare name. Must return
  // at once. Empty: nobody is told.
  std::function<void(const std::string& ip, const std::string& rule, int64_t counter)> onBlock;
  // Called on the blocker thread for each block the reseter lifts once its
  // time is over, and once a firewall repair is done (found: what was
  // missing). Must return at once; empty: nobody is told.
  std::function<void(const std::string& ip, const std::string& rule)> onUnblock;
  std::function<void(const std::string& found)> onRepair;
  // Canonical addresses never blocked, like loopback: the fleet's NATS
  // servers, whose block would cut the host off from the fleet.
  std::vector<std::string> protectedAddresses;
};

// A copy of rt with the daemon's own parts wherever a member is empty.
Runtime withDefaults(Runtime rt);

// Block time in seconds for a counter: 1 -> 3600, 2 -> 86400, else 604800.
int64_t blockTime(int64_t counter);

// lastts + blockTime(counter), or INT64_MAX when the sum would overflow.
int64_t blockEnd(int64_t lastts, int64_t counter);

// lastts + the schedule's step for counter; common::kForever for a
// permanent step or an end beyond the 64-bit range.
int64_t scheduledEnd(const std::vector<int64_t>& schedule, int64_t lastts, int64_t counter);

// When the reseter forgets a record: fourteen days after its latest offence.
int64_t forgetTime(int64_t lastts);

// The trust patterns; null where the list is empty. networks: the CIDR
// lines of the address list.
struct TrustPatterns {
  std::shared_ptr<const RE2> ip;
  std::shared_ptr<const RE2> dns;
  std::vector<common::Network> networks;
};

// What the blocker has done since start, for the control socket's status
// and metrics; kept by the blocker thread like the table.
struct RuleCounts {
  int64_t offences = 0;  // reports
  int64_t blocks = 0;    // of those, blocked
  int64_t unblocks = 0;  // blocks of records with this rule lifted
  int64_t watched = 0;   // of the reports, the blocks a watching rule would have made
};
struct Counters {
  std::map<std::string, RuleCounts> byRule;  // by quoted rule name, see countsFor
  size_t fleetNodes = 0;                     // "fleet:NODE" keys in byRule
  size_t otherNames = 0;                     // keys of names no detector gives
  int64_t trustedSkips = 0;
  int64_t droppedReports = 0;  // addresses that are not addresses
  common::Histogram lookupSeconds = common::makeHistogram(common::defaultSecondsBounds());
  common::Histogram saveSeconds = common::makeHistogram(common::defaultSecondsBounds());
  int64_t lastReseterPass = 0;  // rt.now() at the latest pass, 0 before the first
  // Addresses whose block command succeeded at once, succeeded once the
  // firewall was rebuilt, or failed (which stops the daemon).
  int64_t firewallBlocked = 0, firewallBlockedAfterRepair = 0, firewallFailed = 0;
  int64_t firewallRepairs = 0;  // rebuilds of objects another tool removed
  // Blocks made (mode block) and would-be blocks (mode watch) by the
  // duration of their step ("1h", "forever").
  std::map<std::string, int64_t> blocksByStep, watchedByStep;
};

// What a watching rule would have blocked, by the source it would have
// blocked: kept apart from the table, changed by nothing else, forgotten
// with the forget delay.
struct Watched {
  std::string rule;  // quoted, of the latest would-be block
  std::string host;
  int64_t count = 0;   // would-be blocks
  int64_t lastts = 0;  // the latest
  int64_t end = 0;     // when that block would have ended (common::kForever)
};
inline constexpr size_t kMaxWatched = 100000;

// Whatever the fleet or a control client sends, the counters stay small:
// the fleet's rules are counted per node ("fleet:NODE") for this many
// nodes, then under "fleet:*"; names no detector gives (ban --rule, the
// rule of a loaded record) for this many, then under "*".
inline constexpr size_t kMaxFleetNodes = 64;
inline constexpr size_t kMaxOtherNames = 64;
RuleCounts& countsFor(Counters& c, const std::string& rule, bool detector);

// The blocker thread's state.
struct Blocker {
  Table table;
  std::string dataFile;
  TrustPatterns trust;
  const logging::Logger* logger = nullptr;
  Runtime rt;            // with its defaults filled in
  bool stop = false;     // set by a task: runBlocker returns (success)
  bool ipv6 = true;      // IPv6 offenders can be blocked (start-up found ip6tables working)
  int ipv6Prefix = 128;  // an IPv6 offender is blocked with its network of this length
  Counters counters{};
  // With the daemon's own resolver, the look-ups of the reports taken run
  // while they wait to be decided (null: rt.resolve, one at a time).
  std::shared_ptr<LookAhead> lookAhead;
  std::unordered_multiset<std::string> aheadStarted;  // started, not yet collected
  bool unsaved = false;       // fleet unbans not yet in the file (commitDecisions)
  common::Policies policies;  // block times, modes and ports of the rules
  std::map<std::string, Watched> watched;
  // The host's own interface addresses (canonical), never blocked while
  // policies.trustOwnAddresses; kept current by OwnAddresses (ownaddr.h).
  std::unordered_set<std::string> ownAddresses;
};

// A report decided: the log lines up to the decision are written and, for
// a block, the record is changed; its save, log line and firewall command
// are left to commitDecisions. The address is made canonical first; the
// trust lists are searched in it, and the record and the rule are for
// blockedSource(address, ipv6Prefix).
struct Decision {
  common::Outcome outcome = common::Outcome::dropped;
  // Set for a block: what its log line and the fleet need.
  std::string source;
  std::string rule;
  std::string host;
  bool known = false;  // the record was there before
  int64_t counter = 0;
  common::Origin origin = common::Origin::honeypot;
  bool lifted = false;          // a fleet unban that lifted the block of source
  std::vector<uint16_t> ports;  // a block of these ports only; empty: every port
  // A block made larger (more ports) than the one in force: its old ports
  // are lifted once the new block is in.
  std::vector<uint16_t> replaced;
  bool replacing = false;
  bool unchanged = false;  // a share that left the firewall as it was
};
// Whether ip (canonical) is one of the host's own addresses, when those are
// kept from blocking. The address is judged, not the network it is blocked
// with: a network that holds one is blocked as before.
bool isOwnAddress(const Blocker& b, const std::string& ip);

// A fleet unban (report.unban) lifts only a block whose record's rule came
// from the fleet, from any node: node names prove nothing, so holding to
// the node would add no safety, and an address several nodes reported
// keeps the rule of the last one. Blocks of the host's own detectors and
// of ban stay.
Decision decideReport(Blocker& b, const common::Report& report);

// A report's rule as log lines, the database and the counters show it:
// "NAME", or "fleet:NODE:NAME" for one from the fleet.
std::string shownRule(const common::Report& report);

// Group commit of decided reports: one save covering every block and
// fleet unban among them, then their log lines in order, then the blocks'
// firewall commands (one batch per family when there are several), then
// the unbans' (a failed one is logged as Error). Unbans without a block
// leave their save to the next one, at the latest when the queue runs
// empty: a crash before it blocks them again at start, the safe side, and
// a flood of unbans costs a save per lull rather than per window. Fails
// with the Fatal text of a failed save or block.
common::Status commitDecisions(Blocker& b, const std::vector<Decision>& decisions);

// One report, from the first log line to the firewall command: decide and
// commit. Gives the outcome, or the Fatal text when the save or the block
// fails.
common::Result<common::Outcome> handleReport(Blocker& b, const common::Report& report);

// saveTable of the blocker's table to its file, timed into its counters.
common::Status save(Blocker& b, std::string_view requestor);

// One reseter pass at rt.now(): lifts the blocks whose time is over (one
// firewall batch) and forgets records fourteen days after their latest
// offence (then saves). Fails with the Fatal text of a failed save.
common::Status reseterPass(Blocker& b);

// Whether the trust lists take in a record's source now: an address that
// a trusted-ip pattern matches or a trusted network holds, or a network
// that holds a trusted address or overlaps a trusted network (its block
// would refuse a trusted host). trusted-dns needs a look-up and is not
// asked.
bool trustedNow(const TrustPatterns& trust, const std::string& source);

// Start-up, before reblockPass: a record still within its block time whose
// source is trusted now (the administrator trusted the address he locked
// himself out with) is marked lifted, saved, and logged at Info, so that
// it is never blocked again. Fails with the text of a failed save.
common::Status skipTrusted(Blocker& b, int64_t now);

// Start-up: blocks again every record still within its block time at now
// that the file does not show as lifted (an unban through the control
// socket lasts over a restart), and sets blocked on every record, in one
// firewall batch. Does not save: the file already says what the table
// says, apart from blocked values.
void reblockPass(Blocker& b, int64_t now);

// Another firewall tool may flush what the daemon made (nft flush ruleset,
// iptables -F INPUT). The firewall's objects are checked against the
// blocked records; when something is missing they are rebuilt as start-up
// does and every blocked record but those of pending is blocked again,
// with one Warn naming what was found. Then the jumps the firewall keeps
// apart (Firewall::keepHooks: with Docker support, the hook watch's) are
// put back alone, with its own lines. found is empty when all was in
// place; fatal the Fatal text when the rebuild failed.
struct Repair {
  std::string found;
  std::string fatal;
};
Repair repairFirewall(Blocker& b, const std::vector<std::string>& pending = {});

// The blocker thread's loop: tasks and reports from the queue in order,
// a reseter pass whenever rt.reseterPause has passed since the last one,
// and a firewall check (repairFirewall) every rt.firewallCheckPause.
// Reports come off the queue as they arrive, up to kLookAheadWindow taken
// and not yet decided, freeing their places for the detectors, and their
// host-name look-ups start at once. A report is decided once its own
// look-up has ended and the earlier reports of its record are decided: a
// resolver that never answers costs each report one deadline, paid
// alongside the others, and no report waits for another's look-up. The
// reports decided together are committed together, one save for them;
// tasks run while look-ups wait. Fails with the Fatal text that ends the
// daemon; succeeds when a task set stop (once the reports taken are
// decided).
// 64 look-ups at once (up to 192 queries with the forward ones) stay within
// what a resolver's receive buffer takes in one burst; 128 overflowed
// dnsmasq's on loopback and cost retries.
inline constexpr size_t kLookAheadWindow = 64;
common::Status runBlocker(Blocker& b, common::ReportQueue& queue);

// The blocker thread, owned: stop() (and the destructor) posts a task that
// ends its loop once the report in hand is decided, and waits for the
// thread. The firewall's objects and blocks stay in force. A loop that
// fails (a failed save or block) hands its Fatal text to failed, on the
// blocker thread, and waits for the stop; a stop hands nothing.
using Failed = std::function<void(const std::string& fatal)>;
class BlockerThread {
 public:
  BlockerThread(std::unique_ptr<Blocker> blocker, common::ReportQueue& queue, Failed failed);
  ~BlockerThread();
  BlockerThread(const BlockerThread&) = delete;
  BlockerThread& operator=(const BlockerThread&) = delete;

  // Read and changed only by tasks on the queue once the thread runs.
  Blocker& blocker() { return *blocker_; }
  void stop();
  // Keeps the blocker's ownAddresses current from now on (ownaddr.h).
  void watchOwnAddresses();

 private:
  std::unique_ptr<Blocker> blocker_;
  std::unique_ptr<AddressWatch> addresses_;  // stopped before the blocker
  common::ReportQueue& queue_;
  common::Stop parked_;  // a failed loop's thread waits for it
  std::thread thread_;
};

// Removes the database's stale temporary files, loads it, sets up the
// firewall of the configured mode (firewall/setup.h), re-blocks the stored
// offenders still within their block time, and starts the blocker thread.
// Gives the running thread, or the Fatal text of a failed step (then
// nothing was started).
common::Result<std::unique_ptr<BlockerThread>> start(common::ReportQueue& queue,
                                                     const conf::Config& config,
                                                     const logging::Logger& logger,
                                                     const Runtime& rt = Runtime{},
                                                     Failed failed = nullptr);

}  // namespace manager
