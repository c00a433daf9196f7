// The Docker hook watcher over fake iptables and ip6tables programs that
// record their calls and fail those they are told to; the real programs
// are driven by firewall_test.
#include "firewall/hookwatch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "firewall/setup.h"
#include "manager/fixture.h"

using firewall::HookFlags;
using firewall::hookWatcherPass;
using managertest::inChild;
using managertest::Lines;

namespace {

// The manager fixture for its fake programs, log and child processes.
class HookWatchTest : public managertest::ManagerTest {};

}  // namespace

TEST_F(HookWatchTest, StateTable) {
  enum Docker { missing, insertFails, inserted, present };
  struct Case {
    const char* name;
    HookFlags before;
    Docker docker;
    Lines lines;
    HookFlags after;
  };
  const std::string notFound =
      "WARN |HookWatcher chain DOCKER-USER not found - traffic to docker containers is NOT "
      "blocked!";
  // Docker without IPv6 makes no ip6tables chain of its own, and forwards
  // no IPv6 packet to a container: nothing to warn of.
  const std::string notFound6 =
      "DEBUG|HookWatcher ip6tables chain DOCKER-USER not found - Docker does not filter IPv6 "
      "here, nothing to hook";
  const Case cases[] = {
      {"missing, not warned", {true, false}, missing, {notFound}, {false, true}},
      {"missing, warned", {true, true}, missing, {}, {false, true}},
      {"insert fails, flags set",
       {true, true},
       insertFails,
       {"WARN |HookWatcher failed insert jump DOCKER-USER -> ULVO exit status 2"},
       {true, true}},
      {"insert fails, flags clear",
       {false, false},
       insertFails,
       {"WARN |HookWatcher failed insert jump DOCKER-USER -> ULVO exit status 2"},
       {false, false}},
      {"inserted, not hooked",
       {false, true},
       inserted,
       {"INFO |HookWatcher hooked chain ULVO into DOCKER-USER - docker traffic is filtered"},
       {true, false}},
      {"inserted, hooked",
       {true, true},
       inserted,
       {"WARN |HookWatcher jump DOCKER-USER -> ULVO was lost - recreated"},
       {true, false}},
      {"already there, not hooked", {false, true}, present, {}, {true, false}},
      {"already there, hooked", {true, false}, present, {}, {true, false}},
  };
  // The IPv6 chain's pass gives the same lines, naming ip6tables.
  for (bool ipv6 : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (ipv6 ? ", IPv6" : ""));
      fresh();
      if (c.docker == missing) failCommand("-S DOCKER-USER", 1, ipv6);
      if (c.docker == insertFails || c.docker == inserted)
        failCommand("-C DOCKER-USER -j ULVO", 1, ipv6);
      if (c.docker == insertFails) failCommand("-I DOCKER-USER 1 -j ULVO", 2, ipv6);

      HookFlags flags = c.before;
      hookWatcherPass(flags, logger, ipv6 ? tools.ip6tables : tools.iptables, ipv6);
      Lines expected = c.lines;
      if (ipv6) {
        for (std::string& line : expected)
          line = line == notFound ? notFound6
                                  : line.insert(line.find("HookWatcher ") + 12, "ip6tables ");
      }
      EXPECT_EQ(logLines(), expected);
      EXPECT_EQ(flags.hooked, c.after.hooked);
      EXPECT_EQ(flags.warned, c.after.warned);
      EXPECT_EQ((ipv6 ? calls6() : calls()).back(), "-C INPUT -j ULVO")
          << "INPUT is checked on every pass";
      EXPECT_TRUE((ipv6 ? calls() : calls6()).empty()) << "the other family is not touched";
    }
  }
}

TEST_F(HookWatchTest, RecreatesTheInputJumpAndSaysWhenItCannot) {
  HookFlags flags{true, false};
  failCommand("-C INPUT -j ULVO", 1);
  hookWatcherPass(flags, logger, tools.iptables);
  EXPECT_EQ(logLines(), (Lines{"WARN |HookWatcher jump INPUT -> ULVO was lost - recreated"}));
  EXPECT_EQ(calls(), (Lines{"-S DOCKER-USER", "-C DOCKER-USER -j ULVO", "-C INPUT -j ULVO",
                            "-I INPUT 1 -j ULVO"}));

  failCommand("-I INPUT 1 -j ULVO", 1);
  hookWatcherPass(flags, logger, tools.iptables);
  EXPECT_EQ(logLines().back(), "WARN |HookWatcher failed insert jump INPUT -> ULVO exit status 1")
      << "the check leaves this jump to the watch";
  EXPECT_TRUE(flags.hooked);
  EXPECT_FALSE(flags.warned);
}

TEST_F(HookWatchTest, DockerComingAndGoing) {
  HookFlags flags;
  auto pass = [&] {
    hookWatcherPass(flags, logger, tools.iptables);
    return takeLog();
  };
  const Lines notFound = {
      "WARN |HookWatcher chain DOCKER-USER not found - traffic to docker containers is NOT "
      "blocked!"};
  const Lines hooked = {
      "INFO |HookWatcher hooked chain ULVO into DOCKER-USER - docker traffic is filtered"};

  failCommand("-S DOCKER-USER", 1);
  EXPECT_EQ(pass(), notFound);
  EXPECT_EQ(pass(), Lines{});
  clearFailure("-S DOCKER-USER");
  failCommand("-C DOCKER-USER -j ULVO", 1);
  EXPECT_EQ(pass(), hooked);
  EXPECT_EQ(pass(), (Lines{"WARN |HookWatcher jump DOCKER-USER -> ULVO was lost - recreated"}));
  failCommand("-S DOCKER-USER", 1);
  EXPECT_EQ(pass(), notFound);
  clearFailure("-S DOCKER-USER");
  EXPECT_EQ(pass(), hooked) << "the missing chain cleared hooked";
}

// The watch is the chain's: keepHooks makes one pass per family (the IPv6
// one only with IPv6), and with a watch check leaves the jumps to it, so a
// lost jump is never a rebuild. Without Docker support nothing is watched
// and check keeps the jump from INPUT.
TEST_F(HookWatchTest, KeepHooksOwnsTheJumpsWithDockerSupport) {
  struct Case {
    const char* name;
    bool docker, ipv6;
    Lines v4, v6;
    std::string found;
  };
  const Lines pass{"-S DOCKER-USER", "-C INPUT -j ULVO"};
  const Case cases[] = {
      {"docker, both families", true, true, pass, pass, ""},
      {"docker, IPv4 only", true, false, pass, {}, ""},
      {"no docker", false, true, {}, {}, "chain ULVO has no jump from INPUT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    failCommand("-S DOCKER-USER", 1);
    failCommand("-S DOCKER-USER", 1, true);
    std::shared_ptr<firewall::Firewall> fw =
        firewall::iptablesFirewall(tools, {false, c.docker, {}}, c.ipv6, &logger);
    fw->keepHooks();
    EXPECT_EQ(calls(), c.v4);
    EXPECT_EQ(calls6(), c.v6);
    failCommand("-C INPUT -j ULVO", 1);
    EXPECT_EQ(fw->check({}), c.found);
    const Lines after = calls();
    EXPECT_EQ(std::count(after.begin(), after.end(), "-C INPUT -j ULVO"), 1)
        << "the pass's alone with a watch, the check's alone without";
  }
}
