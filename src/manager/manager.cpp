#include "manager/manager.h"

#include <chrono>
#include <algorithm>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace manager {

namespace {

constexpr int64_t kRetention = 1209600;     // fourteen days after the latest offence
constexpr int64_t kReseterPause = 60;
constexpr int64_t kWatcherPause = 30;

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

int64_t getblocktime(int64_t counter) {
  if (counter == 1) return 3600;
  if (counter == 2) return 86400;
  return 604800;
}

int64_t blockEnd(int64_t lastts, int64_t counter) {
  return addSaturated(lastts, getblocktime(counter));
}

Runtime withDefaults(Runtime rt) {
  if (!rt.resolve) rt.resolve = [](const std::string& ip) { return gethostname(ip); };
  if (!rt.now) rt.now = [] { return static_cast<int64_t>(time(nullptr)); };
  if (!rt.sleep)
    rt.sleep = [](int64_t seconds) { std::this_thread::sleep_for(std::chrono::seconds(seconds)); };
  return rt;
}

// ---------------------------------------------------------------------------
// Blocker

TrustPatterns compileTrust(const myconfig::CommonParameter& common, const myloger::Loger& loger) {
  // The configuration loader refuses trust lists that do not compile, so a
  // failure here means the configuration was bypassed; blocking trusted
  // hosts would be worse than stopping.
  auto compile = [&](const std::string& text, const char* which) -> std::shared_ptr<const RE2> {
    if (text.empty()) return nullptr;
    std::string error;
    std::unique_ptr<RE2> rx = myconfig::compilePattern(text, &error);
    if (!rx) loger.Fatal(std::string("Blocker invalid trusted ") + which + " pattern " + error);
    return std::shared_ptr<const RE2>(std::move(rx));
  };
  TrustPatterns trust;
  trust.ip = compile(common.TrustedIP, "IP");
  trust.dns = compile(common.TrustedDNS, "DNS");
  return trust;
}

void handleMessage(const BadIPMessage& msg, const TrustPatterns& trust,
                   const std::string& pathtocsv, const myloger::Loger& loger,
                   const Runtime& rt) {
  const std::string& ip = msg.IP;
  loger.Info("Blocker got bad ip " + myloger::quote(ip) + " rule " + msg.Rule);

  // A host name, a range or an empty text must never become a firewall
  // source, and garbage is not worth a name lookup either.
  if (!isPlainIPv4(ip)) {
    loger.Warn("Blocker drop invalid ip " + myloger::quote(ip) + " rule " + msg.Rule +
               " - not an IPv4 address");
    return;
  }

  const HostName host = rt.resolve(ip);

  if (trust.dns && host.name != "-") {
    std::string_view match;
    if (myconfig::matchesNonEmpty(*trust.dns, host.name, &match)) {
      if (host.confirmed) {
        loger.Info("Blocker skip trusted hostname " + std::string(match));
        return;
      }
      loger.Warn("Blocker faked hostname " + myloger::quote(host.name) + " ip " + ip +
                 " is not forward-confirmed - block anyway");
    }
  }

  if (trust.ip && myconfig::matchesNonEmpty(*trust.ip, ip)) {
    loger.Info("Blocker skip trusted IP " + ip);
    return;
  }

  const int64_t now = rt.now();
  const std::string nowText = rfc3339(now);

  enum class Outcome { created, renewed, alreadyBlocked } outcome;
  int64_t counter = 0;
  {
    std::unique_lock<std::shared_mutex> hold(locker);
    auto it = ipdb.find(ip);
    if (it == ipdb.end()) {
      IPRecord rec;
      rec.ipaddr = ip;
      rec.firstdt = nowText;
      rec.lastdt = nowText;
      rec.lastts = now;
      rec.counter = 1;
      rec.blocked = true;
      rec.rule = msg.Rule;
      rec.hostname = host.name;
      ipdb.emplace(ip, std::move(rec));
      outcome = Outcome::created;
    } else if (it->second.blocked) {
      outcome = Outcome::alreadyBlocked;
    } else {
      IPRecord& rec = it->second;
      rec.lastdt = nowText;
      rec.lastts = now;
      // A hand-edited counter may sit at the top of the range.
      if (rec.counter < INT64_MAX) rec.counter += 1;
      rec.blocked = true;
      rec.rule = msg.Rule;
      rec.hostname = host.name;
      counter = rec.counter;
      outcome = Outcome::renewed;
    }
  }

  if (outcome == Outcome::alreadyBlocked) {
    loger.Info("The ip " + ip + " is already bocked");
    return;
  }
  savedb("Blocker", pathtocsv, loger);
  if (outcome == Outcome::created)
    loger.Info("Block new bad IP " + ip + " " + host.name);
  else
    loger.Info("Block known bad IP " + ip + " " + host.name + " counter " + num(counter));
  if (FwError err = blockip(rt.firewall, ip))
    loger.Fatal("Error by executing block command for " + ip + " " + *err);
}

void blocker(BadIPQueue& manq, myconfig::Config config, const myloger::Loger& loger, Runtime rt) {
  rt = withDefaults(std::move(rt));
  const TrustPatterns trust = compileTrust(config.Common, loger);
  for (;;) handleMessage(manq.take(), trust, config.Common.DataFile, loger, rt);
}

// ---------------------------------------------------------------------------
// Reseter

void reseterPass(const myloger::Loger& loger, const std::string& pathtocsv, const Runtime& rt) {
  const int64_t now = rt.now();
  std::vector<std::string> toremove;
  {
    // Held until the last removal, so the blocker cannot renew a record
    // that this pass has already chosen to forget.
    std::unique_lock<std::shared_mutex> hold(locker);
    Pending toreset;
    for (auto& [ip, rec] : ipdb) {
      if (blockEnd(rec.lastts, rec.counter) < now && rec.blocked) {
        toreset.emplace_back(rec.lastts, rec.ipaddr);
        rec.blocked = false;
        loger.Info("Reset ip " + rec.ipaddr + " " + rec.hostname);
      }
      if (addSaturated(rec.lastts, kRetention) < now) toremove.push_back(ip);
    }
    // Still under the lock: once it is released the blocker may block one of
    // these addresses again, and its new rule must come after the deletion
    // of the old one. Should the batch fail (a rule was missing, and
    // iptables-restore then applies none of it), one command each; a rule
    // left behind goes with the next flush.
    const std::vector<std::string> ips = inChainOrder(std::move(toreset));
    if (resetBatch(rt.firewall, ips))
      for (const std::string& ip : ips) resetip(rt.firewall, ip);
    if (toremove.empty()) return;
    for (const std::string& ip : toremove) {
      auto it = ipdb.find(ip);
      loger.Info("Remove ip " + ip + " " + it->second.hostname + " from database");
      ipdb.erase(it);
    }
  }
  savedb("Reseter", pathtocsv, loger);
}

void reseter(const myloger::Loger& loger, std::string pathtocsv, Runtime rt) {
  rt = withDefaults(std::move(rt));
  for (;;) {
    rt.sleep(kReseterPause);
    reseterPass(loger, pathtocsv, rt);
  }
}

// ---------------------------------------------------------------------------
// Docker hook watcher

void hookWatcherPass(HookFlags& flags, const myloger::Loger& loger, const Runtime& rt) {
  if (!chainExists(rt.firewall, "DOCKER-USER")) {
    if (!flags.warned)
      loger.Warn("HookWatcher chain DOCKER-USER not found - traffic to docker containers is NOT blocked!");
    flags.warned = true;
    flags.hooked = false;
  } else {
    JumpResult jump = ensureJump(rt.firewall, "DOCKER-USER");
    if (jump.error) {
      loger.Warn("HookWatcher failed insert jump DOCKER-USER -> ULVO " + *jump.error);
    } else {
      if (jump.inserted) {
        if (flags.hooked)
          loger.Warn("HookWatcher jump DOCKER-USER -> ULVO was lost - recreated");
        else
          loger.Info("HookWatcher hooked chain ULVO into DOCKER-USER - docker traffic is filtered");
      }
      flags.hooked = true;
      flags.warned = false;
    }
  }

  JumpResult input = ensureJump(rt.firewall, "INPUT");
  if (input.inserted) loger.Warn("HookWatcher jump INPUT -> ULVO was lost - recreated");
}

void hookWatcher(const myloger::Loger& loger, Runtime rt) {
  rt = withDefaults(std::move(rt));
  HookFlags flags;
  for (;;) {
    hookWatcherPass(flags, loger, rt);
    rt.sleep(kWatcherPause);
  }
}

// ---------------------------------------------------------------------------
// Start-up

void reblockPass(int64_t now, const myloger::Loger& loger, const Runtime& rt) {
  std::unique_lock<std::shared_mutex> hold(locker);
  Pending toblock;
  for (auto& [ip, rec] : ipdb) {
    if (now < blockEnd(rec.lastts, rec.counter)) {
      // The database file is not checked on load; an address text that
      // is not an address must not become a firewall source.
      if (!isPlainIPv4(rec.ipaddr)) {
        rec.blocked = false;
        loger.Warn("Initial skip invalid ip " + myloger::quote(rec.ipaddr));
        continue;
      }
      toblock.emplace_back(rec.lastts, rec.ipaddr);
      rec.blocked = true;
      loger.Info("Initial block ip " + rec.ipaddr);
    } else {
      rec.blocked = false;
      loger.Debug("Initial ignore ip " + rec.ipaddr);
    }
  }
  // One run of iptables-restore for all of them; should it refuse the batch,
  // one command each. A block that still fails is lifted by the reseter as
  // usual.
  const std::vector<std::string> ips = inChainOrder(std::move(toblock));
  if (blockBatch(rt.firewall, ips))
    for (const std::string& ip : ips) blockip(rt.firewall, ip);
}

void Start(BadIPQueue& manq, const myconfig::Config& config, const myloger::Loger& loger,
           const Runtime& runtime) {
  const Runtime rt = withDefaults(runtime);

  Table loaded = loaddb(config.Common.DataFile, loger);
  size_t count = 0;
  {
    std::unique_lock<std::shared_mutex> hold(locker);
    ipdb = std::move(loaded);
    count = ipdb.size();
  }
  loger.Info("Load database with " + std::to_string(count) + " records");

  createChain(rt.firewall);  // fails when the chain is left from an earlier run
  if (FwError err = flushChain(rt.firewall)) loger.Fatal("Failed flush chain ULVO " + *err);
  if (JumpResult jump = ensureJump(rt.firewall, "INPUT"); jump.error)
    loger.Fatal("Failed insert jump INPUT -> ULVO " + *jump.error);

  if (config.Settings.SupportDocker) {
    loger.Info("Docker support enabled - start watcher for chain DOCKER-USER");
    std::thread(hookWatcher, std::cref(loger), rt).detach();
  } else {
    loger.Info("Docker support disabled - chain ULVO hooked only into INPUT");
  }

  reblockPass(rt.now(), loger, rt);

  std::thread(blocker, std::ref(manq), config, std::cref(loger), rt).detach();
  std::thread(reseter, std::cref(loger), config.Common.DataFile, rt).detach();
}

}  // namespace manager
