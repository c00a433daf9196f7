#include "manager/manager.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <deque>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/address.h"
#include "firewall/batch.h"
#include "logging/contract.h"
#include "manager/admin.h"
#include "manager/datetime.h"

namespace manager {

namespace {

constexpr int64_t kRetention = 1209600;  // fourteen days after the latest offence

// t + span, or INT64_MAX when that lies beyond the 64-bit range: a stored
// lastts can hold any value, and such an instant simply never comes.
int64_t addSaturated(int64_t t, int64_t span) {
  int64_t sum = 0;
  if (__builtin_add_overflow(t, span, &sum)) return span > 0 ? INT64_MAX : INT64_MIN;
  return sum;
}

std::string num(int64_t n) { return std::to_string(n); }

// Addresses waiting for one firewall batch, each with the lastts of its
// record.
using Pending = std::vector<std::pair<int64_t, std::string>>;

// The blocks of some ports only, which go one command each, beside them.
using Scoped = std::vector<std::pair<std::string, std::vector<uint16_t>>>;

// A blocked record's address into toblock, or into scoped when its block
// covers some ports only.
void addPending(Pending& whole, Scoped& scoped, const std::string& ip, const IPRecord& rec) {
  BlockTerms terms = blockTerms(rec);
  if (terms.ports.empty())
    whole.emplace_back(rec.lastts, ip);
  else
    scoped.emplace_back(ip, std::move(terms.ports));
}

// The scoped blocks made or lifted, one command each; gives those that
// failed.
size_t applyScoped(firewall::Firewall& fw, firewall::Change change, const Scoped& scoped) {
  size_t failed = 0;
  for (const auto& [ip, ports] : scoped) {
    const firewall::Result r =
        change == firewall::Change::block ? fw.blockPorts(ip, ports) : fw.unblockPorts(ip, ports);
    failed += !r.ok();
  }
  return failed;
}

// The addresses oldest lastts first. Rules are appended as offenders are
// blocked, so this is, as far as the table can tell, their order in the
// chain. iptables-restore looks for the rule of each delete from the start
// of the chain: deletes in chain order find their rules at once, deletes in
// any other order make each a walk over thousands of rules.
std::vector<std::string> inChainOrder(Pending pending) {
  std::stable_sort(pending.begin(), pending.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> ips;
  ips.reserve(pending.size());
  for (auto& [lastts, ip] : pending) ips.push_back(std::move(ip));
  return ips;
}

}  // namespace

int64_t blockTime(int64_t counter) {
  if (counter == 1) return 3600;
  if (counter == 2) return 86400;
  return 604800;
}

int64_t blockEnd(int64_t lastts, int64_t counter) {
  return addSaturated(lastts, blockTime(counter));
}

int64_t forgetTime(int64_t lastts) { return addSaturated(lastts, kRetention); }

int64_t scheduledEnd(const std::vector<int64_t>& schedule, int64_t lastts, int64_t counter) {
  return addSaturated(lastts, schedule[common::stepIndex(schedule, counter)]);
}

namespace {

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

HostName lookUp(Blocker& b, const std::string& ip) {
  const auto start = std::chrono::steady_clock::now();
  HostName host;
  if (!b.lookAhead) {
    host = b.rt.resolve(ip);
  } else {
    // A look-up started ahead is collected; any other starts now.
    if (auto it = b.aheadStarted.find(ip); it != b.aheadStarted.end()) b.aheadStarted.erase(it);
    host = b.lookAhead->finish(ip);
  }
  common::observe(b.counters.lookupSeconds, secondsSince(start));
  return host;
}

}  // namespace

common::Status save(Blocker& b, std::string_view requestor) {
  const auto start = std::chrono::steady_clock::now();
  common::Status saved = saveTable(b.table, requestor, b.dataFile, *b.logger);
  common::observe(b.counters.saveSeconds, secondsSince(start));
  if (saved.ok()) b.unsaved = false;
  return saved;
}

Runtime withDefaults(Runtime rt) {
  if (!rt.firewall) rt.firewall = firewall::iptablesFirewall();
  if (!rt.setUpFirewall)
    rt.setUpFirewall = [](firewall::Mode mode, const logging::Logger& logger) {
      return firewall::setUp(mode, logger);
    };
  if (!rt.resolve) rt.resolve = [](const std::string& ip) { return lookUpHostName(ip); };
  if (!rt.now) rt.now = [] { return static_cast<int64_t>(time(nullptr)); };
  return rt;
}

// ---------------------------------------------------------------------------
// Blocker

RuleCounts& countsFor(Counters& c, const std::string& rule, bool detector) {
  static const std::string kFleet = "\"fleet:";
  if (rule.rfind(kFleet, 0) == 0) {
    const size_t end = rule.find(':', kFleet.size());
    std::string key = rule.substr(0, end == std::string::npos ? rule.size() - 1 : end) + '"';
    if (!c.byRule.count(key)) {
      if (c.fleetNodes >= kMaxFleetNodes) return c.byRule["\"fleet:*\""];
      ++c.fleetNodes;
    }
    return c.byRule[key];
  }
  if (!detector && !c.byRule.count(rule)) {
    if (c.otherNames >= kMaxOtherNames) return c.byRule["\"*\""];
    ++c.otherNames;
  }
  return c.byRule[rule];
}

std::string shownRule(const common::Report& report) {
  if (report.origin == common::Origin::fleet)
    return logging::quote("fleet:" + report.node + ":" + report.rule);
  return logging::quote(report.rule);
}

namespace {

// A trusted address or network inside the network source, or nullopt: the
// CIDR lines of the trust list, and its pattern lines that name one
// address literally ("2001:db8::5", "^2001:db8::5$", "192\\.0\\.2\\.1").
std::optional<std::string> trustedInside(const TrustPatterns& trust, const std::string& source) {
  std::optional<common::Network> net = common::parseNetwork(source);
  if (!net) return std::nullopt;
  for (const common::Network& t : trust.networks)
    if (common::overlap(*net, t)) return common::networkText(t);
  if (!trust.ip) return std::nullopt;
  const std::string& pattern = trust.ip->pattern();
  for (size_t at = 0; at <= pattern.size();) {
    size_t end = pattern.find('|', at);
    if (end == std::string::npos) end = pattern.size();
    std::string line;
    for (size_t i = at; i < end; ++i)
      if (pattern[i] != '\\' && pattern[i] != '^' && pattern[i] != '$') line += pattern[i];
    at = end + 1;
    std::optional<std::string> address = common::canonicalAddress(line);
    if (address && common::contains(*net, *address)) return *address;
  }
  return std::nullopt;
}

}  // namespace

bool trustedNow(const TrustPatterns& trust, const std::string& source) {
  if (source.find('/') != std::string::npos) return trustedInside(trust, source).has_value();
  const auto inNetwork = [&source](const common::Network& n) {
    return common::contains(n, source);
  };
  return (trust.ip && common::matchesNonEmpty(*trust.ip, source)) ||
         std::any_of(trust.networks.begin(), trust.networks.end(), inNetwork);
}

namespace {

// A fleet unban, decided: see Decision.
Decision decideUnban(Blocker& b, const common::Report& report) {
  const std::string what = contract::kFleetUnban + logging::quote(report.ip) + contract::kFromNode +
                           report.node + contract::kNotApplied;
  std::optional<std::string> ip = common::canonicalAddress(report.ip);
  auto it = b.table.end();
  if (ip) it = b.table.find(common::blockedSource(*ip, b.ipv6Prefix));
  if (it == b.table.end() || !it->second.blocked) {
    b.logger->Info(what + contract::kNotBlocked);
    return {};
  }
  IPRecord& rec = it->second;
  if (rule(rec).rfind("\"fleet:", 0) != 0) {
    b.logger->Info(what + contract::kLocalRule + rule(rec));
    return {};
  }
  rec.blocked = false;
  ++countsFor(b.counters, rule(rec), false).unblocks;
  Decision d;
  d.source = it->first;
  d.rule = report.node;
  d.host = hostname(rec);
  d.origin = common::Origin::fleet;
  d.lifted = true;
  return d;
}

}  // namespace

bool isOwnAddress(const Blocker& b, const std::string& ip) {
  return b.policies.trustOwnAddresses && b.ownAddresses.count(ip) > 0;
}

namespace {

// Whether the source is one never blocked: a loopback network or a NATS
// server of the fleet; said at Warn.
bool neverBlocked(const Blocker& b, const std::string& ip, const std::string& source,
                  const std::string& rule) {
  const logging::Logger& logger = *b.logger;
  if (!common::isBlockable(source) || isOwnAddress(b, ip)) {
    logger.Warn(contract::kDropLoopback + logging::quote(ip) + contract::kRuleWord + rule +
                contract::kNeverBlocked);
    return true;
  }

  const std::vector<std::string>& kept = b.rt.protectedAddresses;
  if (std::any_of(kept.begin(), kept.end(), [&](const std::string& p) {
        return common::blockedSource(p, b.ipv6Prefix) == source;
      })) {
    logger.Warn(contract::kDropIp + ip + contract::kRuleWord + rule + contract::kNatsServer);
    return true;
  }
  return false;
}

// Whether a trust list holds the address or its confirmed host name.
bool isTrusted(const Blocker& b, const std::string& ip, const HostName& host) {
  const logging::Logger& logger = *b.logger;
  if (b.trust.dns && host.name != "-") {
    std::string_view match;
    if (common::matchesNonEmpty(*b.trust.dns, host.name, &match)) {
      if (host.confirmed) {
        logger.Info(contract::kSkipTrustedHostname + std::string(match));
        return true;
      }
      logger.Warn(contract::kFakedHostname + logging::quote(host.name) + contract::kIp + ip +
                  contract::kNotConfirmed);
    }
  }

  const auto inNetwork = [&ip](const common::Network& n) { return common::contains(n, ip); };
  if ((b.trust.ip && common::matchesNonEmpty(*b.trust.ip, ip)) ||
      std::any_of(b.trust.networks.begin(), b.trust.networks.end(), inNetwork)) {
    logger.Info(contract::kSkipTrustedIP + ip);
    return true;
  }
  return false;
}

// The policy a report is decided by: its rule's; the settings' for the
// fleet's, whose rule names are another host's.
const common::RulePolicy& policyOf(const Blocker& b, const common::Report& report) {
  if (report.origin == common::Origin::fleet) return b.policies.global;
  return common::policyFor(b.policies, report.rule);
}

// A rule that only watches, or a watching daemon; an administrator's ban
// still blocks.
bool watching(const Blocker& b, const common::Report& report, const common::RulePolicy& policy) {
  if (report.origin == common::Origin::control) return false;
  return policy.mode == common::WatchMode::watch ||
         b.policies.global.mode == common::WatchMode::watch;
}

// What a block would have been, said and noted beside the table.
Decision watch(Blocker& b, const common::Report& report, const std::string& source,
               const HostName& host, const common::RulePolicy& policy, int64_t now) {
  auto rec = b.table.find(source);
  const int64_t counter = rec == b.table.end() ? 1 : rec->second.counter + 1;
  const int64_t span = policy.schedule[common::stepIndex(policy.schedule, counter)];
  const std::string rule = shownRule(report);
  b.logger->Info(contract::kWouldBlock + source + " " + host.name + contract::kRuleWord + rule +
                 contract::kFor + common::durationText(span) + contract::kWatchOnly);
  ++b.counters.watchedByStep[common::durationText(span)];
  if (b.watched.size() < kMaxWatched || b.watched.count(source)) {
    Watched& w = b.watched[source];
    w.rule = rule;
    w.host = host.name;
    ++w.count;
    w.lastts = now;
    w.end = addSaturated(now, span);
  }
  return {common::Outcome::watched};
}

// Whether a block of ports held refuses all of wanted: empty is every port.
bool covers(const std::vector<uint16_t>& held, const std::vector<uint16_t>& wanted) {
  if (held.empty()) return true;
  if (wanted.empty()) return false;
  return std::includes(held.begin(), held.end(), wanted.begin(), wanted.end());
}

// An address blocked while a rule of some ports is involved (the block in
// force, or the rule reporting it): the rule's share joins the block, on
// its ports until its own end, unless a share in force covers both
// already. The block covers the union of the shares; each share ends on
// its own (reseterPass). Outcome blocked when a share joined, else dropped.
// Among rules of every port, a blocked address stays as it is.
Decision widen(Blocker& b, const common::Report& report, Table::iterator it,
               const common::RulePolicy& policy, int64_t now) {
  IPRecord& rec = it->second;
  const BlockTerms terms = blockTerms(rec);
  // A ban for a time of its own is a share too: ban ADDRESS forever makes
  // a block in force permanent.
  const bool scoped = !policy.ports.empty() || report.duration != 0 ||
                      std::any_of(terms.shares.begin(), terms.shares.end(),
                                  [](const BlockShare& p) { return !p.ports.empty(); });
  if (!scoped || watching(b, report, policy)) return {};
  const int64_t counter = rec.counter < INT64_MAX ? rec.counter + 1 : rec.counter;
  const int64_t span = report.duration != 0
                           ? report.duration
                           : policy.schedule[common::stepIndex(policy.schedule, counter)];
  const int64_t end = addSaturated(now, span);
  std::vector<BlockShare> shares = terms.shares;
  for (const BlockShare& p : shares)
    if (covers(p.ports, policy.ports) && p.end >= end) return {};
  auto same = std::find_if(shares.begin(), shares.end(),
                           [&policy](const BlockShare& p) { return p.ports == policy.ports; });
  if (same != shares.end())
    same->end = std::max(same->end, end);
  else
    shares.push_back({end, policy.ports});
  const BlockTerms grown = termsOf(std::move(shares));
  Decision d{common::Outcome::blocked,
             it->first,
             report.rule,
             hostname(rec),
             true,
             counter,
             report.origin};
  d.replaced = terms.ports;
  d.replacing = true;
  d.ports = grown.ports;
  d.unchanged = grown.ports == terms.ports;  // a longer share of ports already refused
  rec.counter = counter;
  setBlockTerms(rec, grown);
  ++b.counters.blocksByStep[common::durationText(span)];
  return d;
}

}  // namespace

Decision decideReport(Blocker& b, const common::Report& report) {
  using common::Outcome;
  if (report.unban) return decideUnban(b, report);
  const logging::Logger& logger = *b.logger;
  const std::string rule = shownRule(report);
  logger.Info(contract::kGotBadIp + logging::quote(report.ip) + contract::kRuleWord + rule);

  // A host name, a range or an empty text must never become a firewall
  // source, and garbage is not worth a name lookup either. Every spelling
  // of an address is one offender.
  // No host sends from an unspecified, multicast or broadcast address.
  std::optional<std::string> canonical = common::canonicalAddress(report.ip);
  if (!canonical || (!b.ipv6 && common::isIPv6(*canonical)) || !common::isHostAddress(*canonical)) {
    logger.Warn(contract::kDropInvalid + logging::quote(report.ip) + contract::kRuleWord + rule +
                contract::kNotIPv4);
    return {Outcome::dropped};
  }
  // ip: the reporting address, which the trust lists judge; source: what
  // is recorded and blocked, the whole network with an IPv6 prefix.
  // The network is judged, not the address: "::2" with a prefix of 64
  // would block ::1.
  const std::string& ip = *canonical;
  std::string source = common::blockedSource(ip, b.ipv6Prefix);
  if (neverBlocked(b, ip, source, rule)) return {Outcome::dropped};

  const HostName host = lookUp(b, ip);

  if (isTrusted(b, ip, host)) return {Outcome::trusted};

  // Blocking the network would refuse a trusted host in it.
  if (source != ip) {
    if (std::optional<std::string> held = trustedInside(b.trust, source)) {
      logger.Warn(contract::kBlockSingle + ip + contract::kInsteadOf + source +
                  contract::kHoldsTrusted + *held);
      source = ip;
    }
  }

  const int64_t now = b.rt.now();
  auto it = b.table.find(source);
  const common::RulePolicy& policy = policyOf(b, report);
  if (it != b.table.end() && it->second.blocked) {
    if (Decision wider = widen(b, report, it, policy, now); wider.outcome == Outcome::blocked)
      return wider;
    logger.Info(contract::kTheIp + source + contract::kAlreadyBocked);
    return {Outcome::alreadyBlocked};
  }
  if (watching(b, report, policy)) return watch(b, report, source, host, policy, now);
  const bool known = it != b.table.end();
  if (!known) {
    IPRecord rec;
    setFirstdt(rec, rfc3339(now));
    rec.counter = 1;
    it = b.table.emplace(source, std::move(rec)).first;
  } else if (it->second.counter < INT64_MAX) {  // a hand-edited counter may sit at the top
    it->second.counter += 1;
  }
  IPRecord& rec = it->second;
  setLastdt(rec, rfc3339(now));
  rec.lastts = now;
  rec.blocked = true;
  setRule(rec, rule);
  setHostname(rec, host.name);
  const int64_t span = report.duration != 0
                           ? report.duration
                           : policy.schedule[common::stepIndex(policy.schedule, rec.counter)];
  setBlockTerms(rec, {addSaturated(now, span), policy.ports});
  ++b.counters.blocksByStep[common::durationText(span)];
  Decision d{Outcome::blocked, std::move(source), report.rule, host.name, known,
             rec.counter,      report.origin};
  d.ports = policy.ports;
  return d;
}

namespace {

// The firewall commands of the blocks. Several go as one batch per family
// (firewall/batch.h), retried in halves should one fail; the Fatal names
// the first address in order that fails on its own, and the fleet hears
// of the blocks before it. A single block stays the single command.
// A port-scoped block, or one that grew, one command each: the new block,
// then the old one lifted.
firewall::Result blockScoped(Blocker& b, const Decision& d) {
  firewall::Result r = d.ports.empty() ? b.rt.firewall->block(d.source)
                                       : b.rt.firewall->blockPorts(d.source, d.ports);
  if (r.ok() && d.replacing) {
    firewall::Result old = d.replaced.empty() ? b.rt.firewall->unblock(d.source)
                                              : b.rt.firewall->unblockPorts(d.source, d.replaced);
    if (!old.ok()) b.logger->Error(contract::kUnblockFailed + d.source + " " + old.error());
  }
  return r;
}

common::Status blockInOrder(Blocker& b, const std::vector<const Decision*>& blocks) {
  const auto apply = [&b, &blocks](const std::vector<std::string>& ips) {
    std::vector<firewall::Failure> failed;
    std::vector<std::string> whole;
    for (const std::string& ip : ips) {
      const auto scoped = std::find_if(blocks.begin(), blocks.end(), [&ip](const Decision* d) {
        return d->source == ip && (!d->ports.empty() || d->replacing);
      });
      if (scoped == blocks.end()) {
        whole.push_back(ip);
      } else if (firewall::Result r = blockScoped(b, **scoped); !r.ok()) {
        failed.push_back({ip, r.error()});
      }
    }
    if (whole.size() > 1) {
      std::vector<firewall::Failure> more =
          firewall::applyPerFamily(*b.rt.firewall, firewall::Change::block, whole);
      failed.insert(failed.end(), more.begin(), more.end());
    } else if (whole.size() == 1) {
      if (firewall::Result r = b.rt.firewall->block(whole[0]); !r.ok())
        failed.push_back({whole[0], r.error()});
    }
    return failed;
  };
  std::vector<std::string> ips;
  for (const Decision* d : blocks)
    if (!d->unchanged) ips.push_back(d->source);
  std::vector<firewall::Failure> failed = apply(ips);
  const int64_t failedFirst = static_cast<int64_t>(failed.size());
  if (!failed.empty()) {
    // Another tool may have flushed the firewall: repaired, the failed
    // blocks get one more try.
    std::vector<std::string> pending;
    for (const firewall::Failure& f : failed) pending.push_back(f.ip);
    Repair repair = repairFirewall(b, pending);
    if (!repair.fatal.empty()) return common::fail(repair.fatal);
    if (!repair.found.empty()) failed = apply(pending);
  }
  const int64_t failedLast = static_cast<int64_t>(failed.size());
  b.counters.firewallBlocked += static_cast<int64_t>(ips.size()) - failedFirst;
  b.counters.firewallBlockedAfterRepair += failedFirst - failedLast;
  b.counters.firewallFailed += failedLast;
  for (const Decision* d : blocks) {
    for (const firewall::Failure& f : failed)
      if (f.ip == d->source) return common::fail(contract::kBlockFailed + f.ip + " " + f.error);
    // What came from the fleet does not travel again.
    if (b.rt.onBlock && d->origin != common::Origin::fleet && !d->unchanged)
      b.rt.onBlock(d->source, d->rule, d->counter);
  }
  return common::Status::success();
}

}  // namespace

common::Status commitDecisions(Blocker& b, const std::vector<Decision>& decisions) {
  std::vector<const Decision*> blocks;
  std::vector<std::string> lifts;  // fleet unbans, which share the save
  for (const Decision& d : decisions) {
    if (d.outcome == common::Outcome::blocked) blocks.push_back(&d);
    if (d.lifted) lifts.push_back(d.source);
  }
  if (blocks.empty() && lifts.empty()) return {};
  if (blocks.empty())
    b.unsaved = true;  // lifts alone wait for the next save
  else if (common::Status saved = save(b, contract::kBlocker); !saved.ok())
    return saved;
  {
    logging::Batch lines(*b.logger);
    const logging::LineWriter& info = b.logger->loginfo;
    for (const Decision& d : decisions) {
      if (d.lifted)
        lines.write(info,
                    {contract::kUnblock, d.source, " ", d.host, contract::kFromFleetNode, d.rule});
      else if (d.outcome == common::Outcome::blocked && d.known)
        lines.write(info, {contract::kBlockKnown, d.source, " ", d.host, contract::kCounter,
                           num(d.counter)});
      else if (d.outcome == common::Outcome::blocked)
        lines.write(info, {contract::kBlockNew, d.source, " ", d.host});
    }
  }
  if (!blocks.empty())
    if (common::Status blocked = blockInOrder(b, blocks); !blocked.ok()) return blocked;
  if (lifts.empty()) return {};
  // A rule that cannot be deleted goes with the next flush of the chain.
  for (const firewall::Failure& f :
       firewall::applyPerFamily(*b.rt.firewall, firewall::Change::unblock, lifts))
    b.logger->Error(contract::kUnblockFailed + f.ip + " " + f.error);
  return {};
}

common::Result<common::Outcome> handleReport(Blocker& b, const common::Report& report) {
  std::vector<Decision> one{decideReport(b, report)};
  if (common::Status committed = commitDecisions(b, one); !committed.ok())
    return common::fail(committed.error());
  return one.front().outcome;
}

namespace {

// A blocked record the firewall can hold: what start-up blocks again.
bool reblockable(const Blocker& b, const std::string& ip) {
  return common::isFirewallSource(ip) && common::isBlockable(ip) && (b.ipv6 || !common::isIPv6(ip));
}

// The start-up re-block's firewall step: one batch per family in chain
// order; a block that still fails on its own is lifted by the reseter as
// usual. Gives how many took effect.
size_t blockAgain(Blocker& b, Pending toblock, const Scoped& scoped = {}) {
  const size_t all = toblock.size() + scoped.size();
  const size_t failed = firewall::applyPerFamily(*b.rt.firewall, firewall::Change::block,
                                                 inChainOrder(std::move(toblock)))
                            .size();
  return all - failed - applyScoped(*b.rt.firewall, firewall::Change::block, scoped);
}

}  // namespace

Repair repairFirewall(Blocker& b, const std::vector<std::string>& pending) {
  Pending toblock;
  Scoped scoped;
  std::vector<std::string> blocked;
  for (const auto& [ip, rec] : b.table) {
    if (!rec.blocked || !reblockable(b, ip) ||
        std::find(pending.begin(), pending.end(), ip) != pending.end())
      continue;
    const size_t before = scoped.size();
    addPending(toblock, scoped, ip, rec);
    // The check counts the blocks of every port; a port-scoped one lives
    // in a set or rules of its own.
    if (scoped.size() == before) blocked.push_back(ip);
  }
  Repair repair;
  repair.found = b.rt.firewall->check(blocked);
  if (!repair.found.empty()) {
    if (firewall::Result r = b.rt.firewall->rebuild(); !r.ok()) {
      repair.fatal = contract::kFirewallCheck + repair.found + contract::kRebuildFailed + r.error();
      return repair;
    }
    const size_t again = blockAgain(b, std::move(toblock), scoped);
    ++b.counters.firewallRepairs;
    b.logger->Warn(contract::kFirewallCheck + repair.found + contract::kRebuilt +
                   num(static_cast<int64_t>(again)) + contract::kBlockedAgain);
    if (b.rt.onRepair) b.rt.onRepair(repair.found);
  }
  // The jumps the check leaves to the hook watch (Docker's chain made
  // afresh): put back alone, never a rebuild.
  b.rt.firewall->keepHooks();
  return repair;
}

// ---------------------------------------------------------------------------
// Reseter

namespace {

// A block some of whose shares ended: the ports it refused, and those it
// refuses from now on (empty: every port).
struct Narrowed {
  std::string ip;
  std::vector<uint16_t> was, now;
};

// The narrower block first, then the wider one lifted: the address is
// never free meanwhile. A failure is logged; the next start makes the
// firewall afresh.
void narrow(Blocker& b, const Narrowed& n) {
  firewall::Firewall& fw = *b.rt.firewall;
  firewall::Result r = n.now.empty() ? fw.block(n.ip) : fw.blockPorts(n.ip, n.now);
  if (r.ok()) r = n.was.empty() ? fw.unblock(n.ip) : fw.unblockPorts(n.ip, n.was);
  if (!r.ok()) b.logger->Error(contract::kUnblockFailed + n.ip + " " + r.error());
}

}  // namespace

common::Status reseterPass(Blocker& b) {
  const logging::LineWriter& info = b.logger->loginfo;
  logging::Batch lines(*b.logger);
  const int64_t now = b.rt.now();
  Pending toreset;
  Scoped scoped;
  std::vector<Narrowed> narrowed;
  std::vector<std::string> toremove;
  for (auto& [ip, rec] : b.table) {
    if (rec.blocked && blockEndOf(rec) < now) {
      addPending(toreset, scoped, ip, rec);
      rec.blocked = false;
      clearBlockTerms(rec);
      ++countsFor(b.counters, rule(rec), false).unblocks;
      lines.write(info, {contract::kReset, ip, " ", hostname(rec)});
      if (b.rt.onUnblock) b.rt.onUnblock(ip, rule(rec));
    } else if (std::optional<BlockTerms> was; rec.blocked && (was = dropEndedShares(rec, now))) {
      const std::vector<uint16_t> ports = blockTerms(rec).ports;
      const std::string left = ports.empty() ? "every port" : "ports " + common::portsText(ports);
      lines.write(info,
                  {contract::kReset, ip, " ", hostname(rec), contract::kStillBlockedOn, left});
      if (ports != was->ports) narrowed.push_back({ip, was->ports, ports});
    }
    // A block still in force keeps its record, a permanent one for ever.
    if (!rec.blocked && addSaturated(rec.lastts, b.policies.forgetAfter) < now)
      toremove.push_back(ip);
  }
  for (auto it = b.watched.begin(); it != b.watched.end();)
    it = addSaturated(it->second.lastts, b.policies.forgetAfter) < now ? b.watched.erase(it)
                                                                       : std::next(it);
  lines.flush();
  // Rules that cannot be deleted go at the next start, which flushes the
  // chains or makes the table afresh.
  (void)firewall::applyPerFamily(*b.rt.firewall, firewall::Change::unblock,
                                 inChainOrder(std::move(toreset)));
  (void)applyScoped(*b.rt.firewall, firewall::Change::unblock, scoped);
  for (const Narrowed& n : narrowed) narrow(b, n);
  if (toremove.empty()) return common::Status::success();
  for (const std::string& ip : toremove) {
    auto it = b.table.find(ip);
    lines.write(info, {contract::kRemove, ip, " ", hostname(it->second), contract::kFromDatabase});
    b.table.erase(it);
  }
  lines.flush();
  return save(b, contract::kReseter);
}

namespace {

using Clock = common::ReportQueue::Clock;

// A report taken off the queue and not yet decided.
struct Taken {
  common::Report report;
  std::string ip;      // the address whose look-up was started for it; empty: none
  std::string source;  // the record it concerns; empty: none (it is dropped)
};

// The reports taken and not yet decided, in queue order; at most
// kLookAheadWindow.
using Window = std::deque<Taken>;

// Takes a report into the window and starts the look-up of its address.
void takeIn(Blocker& b, Window& window, common::Report report) {
  Taken t{std::move(report)};
  if (std::optional<std::string> ip = common::canonicalAddress(t.report.ip)) {
    t.source = common::blockedSource(*ip, b.ipv6Prefix);
    if (b.lookAhead && !t.report.unban) {
      b.lookAhead->start(*ip);
      b.aheadStarted.insert(*ip);
      t.ip = std::move(*ip);
    }
  }
  window.push_back(std::move(t));
}

// decideReport of a taken report; a look-up it did not collect (a report
// dropped first) is given up.
Decision decideTaken(Blocker& b, const Taken& t) {
  const size_t started = t.ip.empty() ? 0 : b.aheadStarted.count(t.ip);
  Decision d = decideReport(b, t.report);
  if (started && b.aheadStarted.count(t.ip) == started) {
    b.aheadStarted.erase(b.aheadStarted.find(t.ip));
    b.lookAhead->release(t.ip);
  }
  return d;
}

// Decides the reports of the window whose look-up has ended, in queue
// order, and takes them out. A report waits only for its own look-up and
// for the earlier reports of its record, so that they are decided in their
// order (a block before a fleet unban of it, a counter after the other).
std::vector<std::pair<common::Report, Decision>> decideEnded(Blocker& b, Window& window) {
  std::vector<std::pair<common::Report, Decision>> decided;
  std::unordered_set<std::string> held;  // records of reports that wait
  for (auto it = window.begin(); it != window.end();) {
    if ((!it->source.empty() && held.count(it->source)) ||
        (!it->ip.empty() && b.lookAhead->pending(it->ip))) {
      if (!it->source.empty()) held.insert(it->source);
      ++it;
      continue;
    }
    Decision d = decideTaken(b, *it);
    decided.emplace_back(std::move(it->report), std::move(d));
    it = window.erase(it);
  }
  return decided;
}

// One step of the window: takes the reports waiting on the queue (up to
// the window's size, none once stop is set) and starts their look-ups,
// runs the tasks waiting (they go before reports), then decides and commits
// what can be decided. When nothing can, waits until a look-up ends, a
// task or a report comes, or until.
common::Status advance(Blocker& b, common::ReportQueue& queue, Window& window,
                       Clock::time_point until) {
  while (!b.stop && window.size() < kLookAheadWindow) {
    std::optional<common::Report> next = queue.tryTakeReport();
    if (!next) break;
    takeIn(b, window, std::move(*next));
  }
  while (std::optional<common::Task> task = queue.tryTakeTask()) (*task)();
  std::vector<std::pair<common::Report, Decision>> decided = decideEnded(b, window);
  if (decided.empty()) {
    std::vector<int> wake{queue.taskSignal()};
    if (!b.stop && window.size() < kLookAheadWindow) wake.push_back(queue.reportSignal());
    b.lookAhead->wait(wake, until);
    return common::Status::success();
  }
  std::vector<Decision> decisions;
  decisions.reserve(decided.size());
  for (const auto& [report, d] : decided) decisions.push_back(d);
  if (common::Status committed = commitDecisions(b, decisions); !committed.ok()) return committed;
  for (const auto& [report, d] : decided) noteHandled(b, report, d.outcome);
  return common::Status::success();
}

}  // namespace

common::Status runBlocker(Blocker& b, common::ReportQueue& queue) {
  Clock::time_point nextPass = Clock::now() + b.rt.reseterPause;
  Clock::time_point nextCheck = Clock::now() + b.rt.firewallCheckPause;
  if (b.lookAhead) {
    // Made now, not at the first look-up: the descriptors the blocker
    // holds stay the same from its start.
    (void)queue.taskSignal();
    (void)queue.reportSignal();
  }
  Window window;
  for (;;) {
    if (Clock::now() >= nextCheck) {
      if (Repair repair = repairFirewall(b); !repair.fatal.empty())
        return common::fail(repair.fatal);
      nextCheck = Clock::now() + b.rt.firewallCheckPause;
      continue;
    }
    // Checked before taking, so a steady flood of reports cannot put the
    // pass off for ever.
    if (Clock::now() >= nextPass) {
      if (common::Status passed = reseterPass(b); !passed.ok()) return passed;
      b.counters.lastReseterPass = b.rt.now();
      nextPass = Clock::now() + b.rt.reseterPause;
      continue;
    }
    if (window.empty()) {
      if (b.unsaved && queue.size() == 0)
        if (common::Status saved = save(b, contract::kBlocker); !saved.ok()) return saved;
      std::optional<common::Item> item = queue.takeUntil(std::min(nextPass, nextCheck));
      if (!item) continue;
      if (item->task) {
        item->task();
        if (b.stop) return common::Status::success();
        continue;
      }
      takeIn(b, window, std::move(*item->report));
    }
    if (common::Status s = advance(b, queue, window, std::min(nextPass, nextCheck)); !s.ok())
      return s;
    // Set by a task: the reports taken are decided first.
    if (b.stop && window.empty()) return common::Status::success();
  }
}

// ---------------------------------------------------------------------------
// Start-up

void reblockPass(Blocker& b, int64_t now) {
  const logging::Logger& logger = *b.logger;
  logging::Batch lines(logger);
  const auto skip = [&lines, &logger](IPRecord& rec, std::initializer_list<std::string_view> msg) {
    rec.blocked = false;
    lines.write(logger.logwarn, msg);
  };
  Pending toblock;
  Scoped scoped;
  toblock.reserve(b.table.size());
  for (auto& [ip, rec] : b.table) {
    if (rec.blocked && now < blockEndOf(rec)) {
      // The database file is not checked on load; an address text that
      // is not an address must not become a firewall source.
      if (!common::isFirewallSource(ip)) {
        skip(rec, {contract::kInitialSkipInvalid, logging::quote(ip)});
        continue;
      }
      if (!common::isBlockable(ip) ||
          isOwnAddress(b, ip)) {  // recorded by a version that blocked it
        skip(rec, {contract::kInitialSkipLoopback, logging::quote(ip)});
        continue;
      }
      if (std::count(b.rt.protectedAddresses.begin(), b.rt.protectedAddresses.end(), ip)) {
        skip(rec, {contract::kInitialSkip, ip, contract::kNatsServer});
        continue;
      }
      if (!b.ipv6 && common::isIPv6(ip)) {
        skip(rec, {contract::kInitialSkip, ip, contract::kNoIPv6});
        continue;
      }
      (void)dropEndedShares(rec, now);  // the shares that ended while it was down
      addPending(toblock, scoped, ip, rec);
      rec.blocked = true;
      lines.write(logger.loginfo, {contract::kInitialBlock, ip});
    } else {
      rec.blocked = false;
      lines.write(logger.logdebug, {contract::kInitialIgnore, ip});
    }
  }
  lines.flush();
  (void)blockAgain(b, std::move(toblock), scoped);
}

common::Status skipTrusted(Blocker& b, int64_t now) {
  std::vector<std::string> lifted;
  for (auto& [ip, rec] : b.table) {
    if (!rec.blocked || now >= blockEndOf(rec) || !trustedNow(b.trust, ip)) continue;
    rec.blocked = false;
    lifted.push_back(ip);
  }
  if (lifted.empty()) return common::Status::success();
  std::sort(lifted.begin(), lifted.end());  // the lines in an order of their own
  if (common::Status saved = save(b, "Initial"); !saved.ok()) return saved;
  for (const std::string& ip : lifted) b.logger->Info("Initial skip trusted ip " + ip);
  return common::Status::success();
}

BlockerThread::BlockerThread(std::unique_ptr<Blocker> blocker, common::ReportQueue& queue,
                             Failed failed)
    : blocker_(std::move(blocker)), queue_(queue) {
  Blocker* b = blocker_.get();
  // A failed loop waits for its stop, so that the thread stays the owner's
  // to join whenever the owner gets to it.
  thread_ = std::thread([this, b, &queue, failed = std::move(failed)] {
    common::Status ended = runBlocker(*b, queue);
    if (ended.ok()) return;
    if (failed) failed(ended.error());
    while (!parked_.waitFor(std::chrono::hours(1))) {
    }
  });
}

BlockerThread::~BlockerThread() { stop(); }

// A loop that has failed takes no more tasks but waits for parked_; the
// task, should a later blocker on the queue take it, finds this one gone
// and does nothing.
void BlockerThread::stop() {
  addresses_.reset();  // posts nothing more
  if (!thread_.joinable()) return;
  parked_.request();
  Blocker* b = blocker_.get();
  auto alive = std::make_shared<std::atomic<bool>>(true);
  queue_.post([b, alive] {
    if (*alive) b->stop = true;
  });
  thread_.join();
  *alive = false;
}

void BlockerThread::watchOwnAddresses() {
  Blocker* b = blocker_.get();
  common::ReportQueue& queue = queue_;
  addresses_ = std::make_unique<AddressWatch>([b, &queue](AddressSet now) {
    queue.post([b, now = std::move(now)]() mutable {
      if (now == b->ownAddresses) return;
      b->ownAddresses = std::move(now);
      b->logger->Debug("Host addresses now " + std::to_string(b->ownAddresses.size()) +
                       " - never blocked");
    });
  });
}

common::Result<std::unique_ptr<BlockerThread>> start(common::ReportQueue& queue,
                                                     const conf::Config& config,
                                                     const logging::Logger& logger,
                                                     const Runtime& runtime, Failed failed) {
  Runtime rt = runtime;

  removeStaleTemps(config.Common.DataFile, logger);
  common::Result<Table> loaded = loadTable(config.Common.DataFile, logger);
  if (!loaded.ok()) return common::fail(loaded.error());
  logger.Info(contract::kLoadDatabase + std::to_string(loaded->size()) + contract::kRecords);

  rt = withDefaults(std::move(rt));
  const firewall::Mode mode{config.Settings.FirewallMode == conf::kNftables,
                            config.Settings.SupportDocker, config.Common.TrustedNetworks};
  common::Result<firewall::Up> up = rt.setUpFirewall(mode, logger);
  if (!up.ok()) return common::fail(up.error());
  rt.firewall = up->firewall;
  const bool ipv6 = up->ipv6;

  auto b = std::make_unique<Blocker>(
      Blocker{std::move(loaded).value(), config.Common.DataFile,
              TrustPatterns{config.Common.TrustedIPPattern, config.Common.TrustedDNSPattern,
                            config.Common.TrustedNetworks},
              &logger, rt});
  b->ipv6 = ipv6;
  b->ipv6Prefix = static_cast<int>(config.Settings.IPv6Prefix);
  b->policies = conf::policiesOf(config);
  b->ownAddresses = hostAddresses();
  // The host's resolver runs ahead; a resolver handed in (tests) is asked
  // one report at a time.
  if (!runtime.resolve) b->lookAhead = std::make_shared<LookAhead>();
  if (common::Status skipped = skipTrusted(*b, rt.now()); !skipped.ok())
    return common::fail(skipped.error());
  reblockPass(*b, rt.now());
  // The passes' buffers (the firewall's batches, the log lines) lie free in
  // the heap now, which the allocator would keep resident: handed back.
  malloc_trim(0);
  auto thread = std::make_unique<BlockerThread>(std::move(b), queue, std::move(failed));
  thread->watchOwnAddresses();
  return thread;
}

}  // namespace manager
