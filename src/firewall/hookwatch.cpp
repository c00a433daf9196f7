#include "firewall/hookwatch.h"

#include <string>
#include <utility>

namespace firewall {

namespace {

constexpr int64_t kWatcherPause = 30;

// The missing chain, said once until it turns up.
void logMissing(const logging::Logger& logger, bool ipv6) {
  if (ipv6)
    logger.Debug(
        "HookWatcher ip6tables chain DOCKER-USER not found - Docker does not filter IPv6 here, "
        "nothing to hook");
  else
    logger.Warn(
        "HookWatcher chain DOCKER-USER not found - traffic to docker containers is NOT "
        "blocked!");
}

}  // namespace

void hookWatcherPass(HookFlags& flags, const logging::Logger& logger, const IptablesPrograms& p,
                     bool ipv6) {
  const std::string who = ipv6 ? "HookWatcher ip6tables " : "HookWatcher ";
  if (!chainExists(p, "DOCKER-USER")) {
    if (!flags.warned) logMissing(logger, ipv6);
    flags.warned = true;
    flags.hooked = false;
  } else {
    JumpResult jump = ensureJump(p, "DOCKER-USER");
    if (!jump.result.ok()) {
      logger.Warn(who + "failed insert jump DOCKER-USER -> ULVO " + jump.result.error());
    } else {
      if (jump.inserted) {
        if (flags.hooked)
          logger.Warn(who + "jump DOCKER-USER -> ULVO was lost - recreated");
        else
          logger.Info(who + "hooked chain ULVO into DOCKER-USER - docker traffic is filtered");
      }
      flags.hooked = true;
      flags.warned = false;
    }
  }

  JumpResult input = ensureJump(p, "INPUT");
  if (input.inserted) logger.Warn(who + "jump INPUT -> ULVO was lost - recreated");
}

void hookWatcher(const logging::Logger& logger, IptablesPrograms v4, IptablesPrograms v6, bool ipv6,
                 std::function<void(int64_t seconds)> sleep) {
  HookFlags flags, flags6;
  for (;;) {
    hookWatcherPass(flags, logger, v4);
    if (ipv6) hookWatcherPass(flags6, logger, v6, true);
    sleep(kWatcherPause);
  }
}

}  // namespace firewall
