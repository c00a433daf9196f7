// The supervisor: the table of parts in its order, and a whole daemon run
// in process, in the test's private network namespace, started, reloaded
// and stopped, and a part that fails while it runs.
#include "supervisor/supervisor.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "control/socketclient.h"
#include "manager/fixture.h"
#include "monitor/honeypot.h"
#include "supervisor/daemon.h"

using managertest::chainRules;
using managertest::iptables;
using managertest::Lines;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::unstampLines;
using testsupport::waitUntil;
using testsupport::writeFile;

namespace {

// Parts that write what they do into one list; "fail" fails its start.
std::vector<supervisor::Part> recordingTable(std::vector<std::string>& did,
                                             const std::vector<std::string>& names) {
  std::vector<supervisor::Part> table;
  for (const std::string& name : names)
    table.push_back({name, "t", "o", "s",
                     [&did, name]() -> common::Status {
                       did.push_back("start " + name);
                       if (name == "fail") return common::fail("no " + name);
                       return {};
                     },
                     [&did, name] { did.push_back("stop " + name); }});
  return table;
}

TEST(Parts, StartInOrderStopInReverseAndAFailedStartStopsItself) {
  struct Case {
    std::vector<std::string> names;
    std::string error;
    std::vector<std::string> started, stopped;  // what start did, then what stop added
  };
  const Case cases[] = {
      {{"a", "b", "c"}, "", {"start a", "start b", "start c"}, {"stop c", "stop b", "stop a"}},
      // The failed part may hold threads already: it is stopped at once;
      // the ones before it run until stop, the ones after it never start.
      {{"a", "fail", "c"}, "no fail", {"start a", "start fail", "stop fail"}, {"stop a"}},
      {{"fail"}, "no fail", {"start fail", "stop fail"}, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> did;
    supervisor::Parts parts(recordingTable(did, c.names));
    EXPECT_EQ(parts.start().error(), c.error);
    EXPECT_EQ(did, c.started);
    did.clear();
    parts.stop();
    EXPECT_EQ(did, c.stopped);
    did.clear();
    parts.stop();  // the destructor's stop finds nothing more to do
    EXPECT_TRUE(did.empty());
  }
}

TEST(Failures, TheFirstCountsAndTheDescriptorTurnsReadable) {
  supervisor::Failures failures;
  pollfd p{failures.fd(), POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0);
  EXPECT_FALSE(failures.first());
  failures.report("first");
  failures.report("second");
  EXPECT_EQ(poll(&p, 1, 0), 1);
  EXPECT_EQ(failures.first(), "first");
}

// This process's threads; one started and joined first, so that a
// sanitizer's own thread, made with the first, is counted from the start.
size_t threads() {
  static const bool warmedUp = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)warmedUp;
  return controltest::threads(getpid());
}

bool chainHas(const std::string& ip) {
  return managertest::contains(
      chainRules(), "-A ULVO -s " + ip + "/32 -j REJECT --reject-with icmp-port-unreachable");
}

class InProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!managertest::privateNetworkNamespace()) GTEST_SKIP() << "run through tests/netns-run";
    sock = dir.file("run/ulvo.sock");
    writeFile(dir.file("trusted-ip.txt"), "");
    writeFile(dir.file("trusted-dns.txt"), "");
    writeFile(dir.file("config.xml"),
              "<config><settings><control><socket>" + sock +
                  "</socket></control></settings><honeypot><honeypotrule><name>trap</name>"
                  "<bind>127.0.0.1:" +
                  std::to_string(kPort) +
                  "</bind><enable>true</enable></honeypotrule></honeypot></config>");
    logging::openLog(logger, dir.file("log"), 5);
    options.cfgdir = dir.path;
    options.logfilepath = dir.file("log");
    options.loglevel = 5;
  }
  void TearDown() override {
    if (!managertest::privateNetworkNamespace()) return;
    if (logger.fd > 2) close(logger.fd);
    while (iptables({"-D", "INPUT", "-j", "ULVO"}).status == 0) {
    }
    iptables({"-F", "ULVO"});
    iptables({"-X", "ULVO"});
  }
  bool logged(const std::string& line) {
    return managertest::contains(unstampLines(readFile(dir.file("log"))), line);
  }

  static constexpr int kPort = 23251;
  TempDir dir;
  std::string sock;
  logging::Logger logger;
  cli::Options options;
};

// Every row says what it runs, holds and how it stops; the notifier comes
// first (the blocker tells it, and it sends a fatal error's news last),
// then the blocker (every other part feeds or asks it), the control socket after the
// rules (once it answers, every detector runs).
TEST_F(InProcess, TheTableNamesEveryPartInItsOrder) {
  supervisor::Daemon daemon(options, logger);
  std::vector<std::string> names;
  for (const supervisor::Part& p : daemon.parts()) {
    names.push_back(p.name);
    EXPECT_FALSE(p.threads.empty() || p.owns.empty() || p.stops.empty()) << p.name;
    EXPECT_TRUE(p.start && p.stop) << p.name;
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"notifier", "blocker", "block lists", "rules and fleet",
                                      "control socket", "metrics listener"}));
}

// Started, asked, reloaded and stopped in process: every thread it started
// ends, the socket file goes, and the blocks stay in force.
TEST_F(InProcess, StartsReloadsAndStopsLeavingTheBlocks) {
  const size_t before = threads();
  {
    supervisor::Daemon daemon(options, logger);
    ASSERT_EQ(daemon.start().error(), "");
    EXPECT_GT(threads(), before);
    EXPECT_TRUE(waitUntil([&] { return testsupport::connectsTo(kPort); }));
    EXPECT_NE(controltest::ask(sock, "status\n").find("ulvo " ULVO_VERSION), std::string::npos);
    daemon.queue().put({"203.0.113.5", "trap"});
    EXPECT_TRUE(waitUntil([] { return chainHas("203.0.113.5"); })) << readFile(dir.file("log"));

    reload::Daemon::Outcome reloaded = daemon.reload();
    EXPECT_TRUE(reloaded.ok);
    EXPECT_EQ(reloaded.text, "nothing changed\n");
    EXPECT_TRUE(logged("INFO |Reload configuration: nothing changed"));
    daemon.stop();
    EXPECT_EQ(threads(), before);
    EXPECT_FALSE(testsupport::connectsTo(kPort));
    EXPECT_NE(access(sock.c_str(), F_OK), 0) << "the socket file stayed";
    EXPECT_FALSE(daemon.failure());
  }
  EXPECT_TRUE(chainHas("203.0.113.5"));
  EXPECT_EQ(testsupport::splitLines(readFile(dir.file("ipdb.csv"))).size(), 1u);
}

// A part that fails while it runs (the blocker, whose save finds no
// directory) reaches the owner as a value; the process goes on, and the
// rest still stops.
TEST_F(InProcess, ABlockerThatFailsIsReportedNotEnded) {
  supervisor::Daemon daemon(options, logger);
  ASSERT_EQ(daemon.start().error(), "");
  const std::string moved = dir.path + ".away";
  ASSERT_EQ(rename(dir.path.c_str(), moved.c_str()), 0);
  daemon.queue().put({"203.0.113.6", "trap"});
  pollfd p{daemon.failedFd(), POLLIN, 0};
  const int ready = poll(&p, 1, 20000);
  ASSERT_EQ(rename(moved.c_str(), dir.path.c_str()), 0);
  EXPECT_EQ(ready, 1);
  ASSERT_TRUE(daemon.failure());
  EXPECT_EQ(daemon.failure()->rfind("Failed to create cvs file " + dir.file("ipdb.csv"), 0), 0u)
      << *daemon.failure();
  daemon.stop();
  EXPECT_FALSE(logged("FATAL|"));
}

// A start that cannot go on gives its Fatal text; what started runs until
// the stop.
TEST_F(InProcess, AHoneypotThatCannotListenEndsTheStartWithItsText) {
  common::Result<int> taken = monitor::listenTCP("127.0.0.1:" + std::to_string(kPort));
  ASSERT_TRUE(taken.ok()) << taken.error();
  const size_t before = threads();
  {
    supervisor::Daemon daemon(options, logger);
    EXPECT_EQ(daemon.start().error(), "\"trap\" Failed start honeypot.listen tcp 127.0.0.1:" +
                                          std::to_string(kPort) + ": bind: address already in use");
    EXPECT_FALSE(logged("INFO |Reload configuration: nothing changed"));
  }
  EXPECT_EQ(threads(), before);
  close(taken.value());
}

}  // namespace
