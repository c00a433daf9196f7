#include "firewall/setup.h"

#include <string>
#include <vector>

#include "common/address.h"
#include "firewall/cleanup.h"
#include "firewall/dualstack.h"
#include "firewall/nftables.h"
#include "logging/contract.h"

namespace firewall {

namespace {

// iptables mode: a table left by a run in nftables mode goes first, then
// the chain ULVO as always.
Result setUpIptables(const IptablesPrograms& p, const std::vector<std::string>& trusted,
                     const logging::Logger& logger) {
  Removal table = removeNftablesTable();
  if (table.existed && !table.result.ok())
    return common::fail("Failed remove nftables " + table.what + " " + table.result.error());
  if (table.existed) logger.Info("Firewall mode iptables - removed stale nftables " + table.what);
  // Without nftables in the kernel there is no table to remove.
  if (!table.result.ok())
    logger.Warn("Firewall mode iptables - cannot look for nftables " + table.what + " " +
                table.result.error());

  // The hook watcher makes the jump from DOCKER-USER, and says so.
  if (Result r = rebuildChain(p, {trusted, false}); !r.ok())
    return common::fail(contract::kFailed + r.error());
  return {};
}

// Sets up and hooks the IPv6 chain as the IPv4 one. A host without a
// working ip6tables still blocks IPv4 offenders: one Warn, and false.
bool setUpIPv6(const IptablesPrograms& p, const std::vector<std::string>& trusted,
               const logging::Logger& logger) {
  // A missing program, or a kernel without IPv6 filtering, fails the flush.
  const std::string off = " - IPv6 offenders will not be blocked";
  (void)createChain(p);
  if (Result r = flushChain(p); !r.ok()) {
    logger.Warn("Failed flush ip6tables chain ULVO " + r.error() + off);
    return false;
  }
  if (Result r = appendTrusted(p, trusted); !r.ok()) {
    logger.Warn("Failed append trusted networks to ip6tables chain ULVO " + r.error() + off);
    return false;
  }
  if (JumpResult jump = ensureJump(p, "INPUT"); !jump.result.ok()) {
    logger.Warn("Failed insert ip6tables jump INPUT -> ULVO " + jump.result.error() + off);
    return false;
  }
  return true;
}

// nftables mode: the chains and jumps of a run in iptables mode go first,
// then table inet ulvo is made afresh.
common::Result<Up> setUpNftables(bool forward, const std::vector<common::Network>& trusted,
                                 const logging::Logger& logger) {
  for (const Removal& chain : removeIptablesChain()) {
    if (!chain.result.ok())
      return common::fail("Failed remove " + chain.what + " " + chain.result.error());
    if (chain.existed)
      logger.Info("Firewall mode nftables - removed stale " + chain.what + " and its jumps");
  }
  // The block lists' ipsets of iptables mode, unreferenced once the chain went.
  if (std::optional<Removal> sets = removeListSets(); sets && !sets->result.ok())
    logger.Warn("Firewall mode nftables - " + sets->what + " " + sets->result.error());
  common::Result<std::unique_ptr<Nftables>> opened = openNftables();
  if (!opened.ok()) return common::fail("Failed open nftables " + opened.error());
  std::shared_ptr<Nftables> nft = std::move(opened).value();
  if (Result r = nft->setUp(forward, trusted); !r.ok())
    return common::fail(std::string("Failed set up nftables table inet ") + kNftTable + " " +
                        r.error());
  // The forward hook covers published containers: no watcher needed.
  logger.Info(std::string("Firewall mode nftables - table inet ") + kNftTable +
              (forward ? ", docker traffic filtered in the forward hook" : ", input hook only"));
  return Up{std::move(nft), true};  // both families in the one table
}

// The trusted networks of one family as the chain's RETURN rules take them.
std::vector<std::string> trustedOf(const std::vector<common::Network>& trusted, bool v6) {
  std::vector<std::string> texts;
  for (const common::Network& n : trusted)
    if (n.v6 == v6) texts.push_back(common::networkText(n));
  return texts;
}

}  // namespace

std::shared_ptr<Firewall> iptablesFirewall(const Tools& tools, const Mode& mode, bool ipv6,
                                           const logging::Logger* logger) {
  const logging::Logger* watch = mode.docker ? logger : nullptr;
  return std::make_shared<DualStack>(
      std::make_shared<Iptables>(tools.iptables,
                                 ChainGuard{trustedOf(mode.trusted, false), mode.docker},
                                 HookWatch{watch, false, {}}),
      std::make_shared<Iptables>(tools.ip6tables,
                                 ChainGuard{trustedOf(mode.trusted, true), mode.docker},
                                 HookWatch{watch, true, {}}),
      ipv6);
}

common::Result<Up> setUp(Mode mode, const logging::Logger& logger, const Tools& tools) {
  if (mode.nftables) return setUpNftables(mode.docker, mode.trusted, logger);
  if (Result r = setUpIptables(tools.iptables, trustedOf(mode.trusted, false), logger); !r.ok())
    return common::fail(r.error());
  const bool ipv6 = setUpIPv6(tools.ip6tables, trustedOf(mode.trusted, true), logger);
  std::shared_ptr<Firewall> fw = iptablesFirewall(tools, mode, ipv6, &logger);
  if (mode.docker) {
    logger.Info(contract::kDockerOn);
    // The first pass at once; the blocker's firewall check makes the rest.
    fw->keepHooks();
  } else {
    logger.Info(contract::kDockerOff);
  }
  return Up{std::move(fw), ipv6};
}

}  // namespace firewall
