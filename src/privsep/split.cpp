/*
 * Forks a firewall child joined to this process by a socket pair, but returns a null client when
 * CAP_NET_ADMIN is absent. The pair is made before the fork so that both sides inherit an end. The
 * parent drops its capabilities after the fork, because the child needs its own copy. The child
 * limits and filters itself in runHelper before it serves requests.
 */
#include "privsep/split.h"

#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/io.h"
#include "privsep/drop.h"
#include "privsep/filter.h"
#include "privsep/helper.h"

namespace privsep {

namespace {

[[noreturn]] void runHelper(int sock, pid_t parent, logging::Logger& logger) {
  // The helper dies with the daemon, even one killed with SIGKILL.
  (void)prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  // A parent that died before prctl took effect would send no death signal; the changed parent id
  // reveals that case.
  if (getppid() != parent) _exit(1);
  (void)prctl(PR_SET_NAME, "ulvo-firewall", 0, 0, 0);
  common::Status ready = keepFirewallCapabilities();
  if (ready.ok()) ready = filterHelper();
  if (!ready.ok()) {
    logger.Error("Firewall helper: " + ready.error());
    _exit(1);
  }
  serveHelper(sock, logger);
  // _exit skips the exit handlers and stdio buffers inherited from the daemon at the fork.
  _exit(0);
}

}  // namespace

common::Result<std::shared_ptr<Client>> split(logging::Logger& logger) {
  if (!(effectiveCapabilities() & (uint64_t{1} << CAP_NET_ADMIN))) return std::shared_ptr<Client>();
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
    return common::fail("Firewall helper: socketpair: " + common::errorText(errno));
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child < 0) return common::fail("Firewall helper: fork: " + common::errorText(errno));
  if (child == 0) {
    // With a copy of the daemon's end still open here, the helper would not see the link close
    // when the daemon goes.
    close(pair[0]);
    runHelper(pair[1], parent, logger);
  }
  // Likewise, the daemon sees end of stream after the helper's death because it keeps no copy of
  // that end.
  close(pair[1]);
  auto client = std::make_shared<Client>(pair[0], logger);
  common::Result<std::string> user = dropAll();
  if (!user.ok()) return common::fail("Privileges not dropped: " + user.error());
  if (common::Status filtered = filterMain(); !filtered.ok())
    return common::fail("Privileges not dropped: " + filtered.error());
  logger.Debug("Firewall helper started as process " + std::to_string(child) +
               ", the daemon runs as user " + user.value() + " without capabilities");
  return client;
}

}  // namespace privsep
