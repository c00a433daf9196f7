/*
 * Makes one pass over the jumps into the chain: DOCKER-USER first, then INPUT, whatever the first
 * part came to. The flags outlive the pass and decide how a finding is logged; keepHooks passes in
 * those held in watch_.
 */
#include "firewall/hookwatch.h"

#include <string>

#include "logging/contract.h"

namespace firewall {

namespace {

// The missing chain, said once until it turns up.
void logMissing(const logging::Logger& logger, bool ipv6) {
  if (ipv6)
    logger.Debug(
        "HookWatcher ip6tables chain DOCKER-USER not found - Docker does not filter IPv6 here, "
        "nothing to hook");
  else
    logger.Warn(contract::kNoDockerChain);
}

}  // namespace

void hookWatcherPass(HookFlags& flags, const logging::Logger& logger, const IptablesPrograms& p,
                     bool ipv6) {
  const std::string who = ipv6 ? contract::kHookWatcher6 : contract::kHookWatcher;
  if (!chainExists(p, "DOCKER-USER")) {
    if (!flags.warned) logMissing(logger, ipv6);
    flags.warned = true;
    // Forgets the jump along with its chain, so putting it into a new DOCKER-USER is logged as a
    // first hook, not as a lost jump.
    flags.hooked = false;
  } else {
    JumpResult jump = ensureJump(p, "DOCKER-USER");
    if (!jump.result.ok()) {
      logger.Warn(who + contract::kFailedDockerJump + jump.result.error());
    } else {
      if (jump.inserted) {
        // Still set from an earlier pass, hooked means the jump was there and has since vanished.
        if (flags.hooked)
          logger.Warn(who + contract::kDockerJumpLost);
        else
          logger.Info(who + contract::kHookedDocker);
      }
      flags.hooked = true;
      flags.warned = false;
    }
  }

  // The check no longer looks at this jump: a failure is the watch's to say.
  JumpResult input = ensureJump(p, "INPUT");
  if (!input.result.ok())
    logger.Warn(who + contract::kFailedInputJump + input.result.error());
  else if (input.inserted)
    logger.Warn(who + contract::kInputJumpLost);
}

void Iptables::keepHooks() {
  if (watch_.logger) hookWatcherPass(watch_.flags, *watch_.logger, p_, watch_.ipv6);
}

}  // namespace firewall
