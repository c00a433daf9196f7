// The daemon with block lists, in both firewall modes, in this test's
// private network namespace: a file list and one served over HTTP reach
// the firewall, ulvoctl shows them, a reload removes one, and a restart
// without the server blocks with the copy kept.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "support/support.h"

using testsupport::readFile;
using testsupport::RunResult;
using testsupport::writeFile;

namespace {

// listserver.py serving dir on 127.0.0.1; gone with the object.
struct Server {
  pid_t pid = -1;
  int port = 0;
  explicit Server(const std::string& dir) {
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    pid = ::fork();
    if (pid == 0) {
      ::dup2(out[1], 1);
      testsupport::execProgram(testsupport::sourceDir() + "/tests/blocklist/listserver.py", {dir});
    }
    ::close(out[1]);
    char buf[32] = {};
    // Blocks until the server prints its port or exits. At most 31 of the 32 zeroed bytes are
    // filled, so atoi finds an end; an end of file leaves port at 0, which SetUp refuses.
    const ssize_t n = ::read(out[0], buf, sizeof buf - 1);
    ::close(out[0]);
    port = n > 0 ? std::atoi(buf) : 0;
  }
  ~Server() { stop(); }
  void stop() {
    // A second call, as from the destructor after the test stopped the server itself, must do
    // nothing: with pid at -1, kill would signal every process this one may signal.
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
};

// The parameter picks the firewall: true runs the daemon with nftables, false with iptables and
// ipset. Config, socket, log and list files share one temporary directory, so a second
// startDaemon() finds what the first daemon left there.
class DaemonLists : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(dir.file("served"));
    writeFile(dir.file("served/remote.txt"), "198.51.100.0/24 ; served\n");
    // Started before writeConfig(), which puts the server's port into the remote list's URL.
    server = std::make_unique<Server>(dir.file("served"));
    ASSERT_GT(server->port, 0);
    writeFile(dir.file("local.txt"),
              "# a list of our own\n192.0.2.0/24\n2001:db8:5::/48\n127.0.0.0/8\nnot a network\n");
    writeFile(dir.file("seen.txt"), "203.0.113.0/24\n");
    writeFile(dir.file("trusted-ip.txt"), "");
    writeFile(dir.file("trusted-dns.txt"), "");
    writeConfig(true);
  }
  void TearDown() override {
    stopDaemon();
    // The daemon leaves its blocks in force when it stops, so they are taken down here for the
    // next mode. Both firewalls' commands run in both modes; those that find nothing to delete
    // fail, and their status is not looked at.
    testsupport::run("/usr/sbin/nft", {"delete", "table", "inet", "ulvo"});
    for (const char* p : {"/sbin/iptables", "/sbin/ip6tables"}) {
      // The order matters: iptables deletes a chain only once no rule jumps to it and it is empty.
      testsupport::run(p, {"-D", "INPUT", "-j", "ULVO"});
      testsupport::run(p, {"-F", "ULVO"});
      testsupport::run(p, {"-X", "ULVO"});
    }
    // Last, because ipset refuses to destroy a set that a firewall rule still refers to.
    testsupport::run("/sbin/ipset", {"destroy"});
  }

  void writeConfig(bool withRemote) {
    // The order local, seen, remote is also the order of the rows that the test reads from the
    // lists command.
    std::string lists = "<blocklist><name>local</name><source>" + dir.file("local.txt") +
                        "</source></blocklist>"
                        "<blocklist><name>seen</name><source>" +
                        dir.file("seen.txt") + "</source><mode>watch</mode></blocklist>";
    if (withRemote)
      lists +=
          "<blocklist><name>remote</name><source>http://127.0.0.1:" + std::to_string(server->port) +
          "/remote.txt</source><refresh>3600</refresh>" + "</blocklist>";
    writeFile(dir.file("config.xml"),
              "<config><settings><firewall><mode>" +
                  std::string(GetParam() ? "nftables" : "iptables") +
                  "</mode></firewall><control><socket>" + dir.file("ulvo.sock") +
                  "</socket></control></settings>"
                  "<honeypot><honeypotrule><name>trap</name><bind>:2323</bind>"
                  "<enable>false</enable></honeypotrule></honeypot>"
                  "<blocklists>" +
                  lists + "</blocklists></config>");
  }
  void startDaemon() {
    pid = ::fork();
    if (pid == 0)
      testsupport::execProgram(testsupport::ulvoBinary(),
                               {"-c", dir.path, "-l", dir.file("log"), "-v", "5"});
    // An answer on the control socket shows that the daemon is up, not that its lists are loaded;
    // refreshed() waits for that.
    ASSERT_TRUE(testsupport::waitUntil([&] { return ctl({"status"}).status == 0; }))
        << readFile(dir.file("log"));
  }
  void stopDaemon() {
    // Waiting for the process to end keeps a following startDaemon() from meeting the old daemon
    // on the same socket.
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
  RunResult ctl(std::vector<std::string> args) {
    args.insert(args.begin(), {"-s", dir.file("ulvo.sock")});
    return testsupport::run(testsupport::ulvoctlBinary(), args);
  }
  // Every list refreshed (or failed) once: no "null" last refresh left.
  bool refreshed(size_t lists) {
    return testsupport::waitUntil([&] {
      const RunResult r = ctl({"--json", "lists"});
      size_t done = 0;
      // A line that names a list counts once either counter has left 0. A failed fetch is thus
      // enough, which lets the wait after the restart end although the remote server is down.
      for (const std::string& line : testsupport::splitLines(r.out))
        done += line.find("\"name\"") != std::string::npos &&
                (line.find("\"failures\":0") == std::string::npos ||
                 line.find("\"refreshes\":0") == std::string::npos);
      return done == lists;
    });
  }
  // The networks the firewall holds for a list's family.
  std::string held(const std::string& list, bool v6) {
    // Set names differ by mode: the IPv4 set of "local" is bl_local_4 in the nftables table and
    // ulvo_local_4 in ipset. Only standard output is given, so a set that is gone reads as empty,
    // which the reload step waits for.
    if (GetParam())
      return testsupport::run("/usr/sbin/nft",
                              {"list", "set", "inet", "ulvo", "bl_" + list + (v6 ? "_6" : "_4")})
          .out;
    return testsupport::run("/sbin/ipset", {"list", "ulvo_" + list + (v6 ? "_6" : "_4")}).out;
  }

  testsupport::TempDir dir;
  std::unique_ptr<Server> server;
  pid_t pid = -1;
};

TEST_P(DaemonLists, ListsReachTheFirewallAndFollowReloadAndRestart) {
  startDaemon();
  ASSERT_TRUE(refreshed(3)) << ctl({"lists"}).out << readFile(dir.file("log"));
  EXPECT_NE(held("local", false).find("192.0.2.0/24"), std::string::npos);
  EXPECT_NE(held("local", true).find("2001:db8:5::/48"), std::string::npos);
  EXPECT_EQ(held("local", false).find("127.0.0.0"), std::string::npos);
  EXPECT_NE(held("remote", false).find("198.51.100.0/24"), std::string::npos);
  EXPECT_NE(held("seen", false).find("203.0.113.0/24"), std::string::npos);
  std::string log;
  // The time stamps are taken off and the lines joined again, so that one search can match level
  // and message together.
  for (const std::string& line : testsupport::unstampLines(readFile(dir.file("log"))))
    log += line + "\n";
  EXPECT_NE(log.find("WARN |Block list \"local\" line 4: 127.0.0.0/8 lies inside loopback - "
                     "dropped"),
            std::string::npos)
      << log;

  const RunResult lists = ctl({"lists"});
  ASSERT_EQ(lists.status, 0) << lists.err;
  const std::vector<std::string> lines = testsupport::splitLines(lists.out);
  // A heading and three lists; row 2 is "seen", the one in watch mode.
  ASSERT_EQ(lines.size(), 4u) << lists.out;
  EXPECT_EQ(lines[0].rfind("NAME ", 0), 0u);
  EXPECT_EQ(lines[1].rfind("local ", 0), 0u);
  EXPECT_NE(lines[2].find(" watch "), std::string::npos);
  const RunResult shown = ctl({"show", "192.0.2.7"});
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(shown.out, "address:        192.0.2.7\nlists:          local (192.0.2.0/24)\n");
  EXPECT_NE(ctl({"show", "198.51.100.200", "--json"}).out.find("\"name\":\"remote\""),
            std::string::npos);
  EXPECT_NE(ctl({"show", "10.9.9.9"}).status, 0);  // neither a record nor listed
  const std::string metrics = ctl({"metrics"}).out;
  EXPECT_NE(metrics.find("ulvo_blocklist_entries{list=\"local\",mode=\"block\"} 2\n"),
            std::string::npos)
      << metrics;
  EXPECT_NE(metrics.find("ulvo_blocklist_failures_total{list=\"remote\",mode=\"block\"} 0\n"),
            std::string::npos);

  // A reload that drops the remote list takes its set away.
  writeConfig(false);
  const RunResult reloaded = ctl({"reload"});
  EXPECT_EQ(reloaded.out, "block lists reloaded\n") << reloaded.err;
  // Polled, since the set may still be there when the reload command returns.
  EXPECT_TRUE(testsupport::waitUntil([&] { return held("remote", false).empty(); }));
  EXPECT_EQ(ctl({"show", "198.51.100.1"}).status, 1);

  // Back, then a restart while the server is down: the copy blocks.
  writeConfig(true);
  EXPECT_EQ(ctl({"reload"}).status, 0);
  // The remote set must be filled again before the stop: this download is what leaves the copy
  // that the second daemon starts from.
  ASSERT_TRUE(testsupport::waitUntil(
      [&] { return held("remote", false).find("198.51.100.0/24") != std::string::npos; }));
  stopDaemon();
  // The port member keeps its value, so the unchanged config now points at a port where nobody
  // answers.
  server->stop();
  startDaemon();
  ASSERT_TRUE(refreshed(3));
  EXPECT_NE(held("remote", false).find("198.51.100.0/24"), std::string::npos);
  // The list is in force and its row shows the failed fetch at the same time: an error does not
  // empty the set.
  EXPECT_NE(ctl({"lists"}).out.find("  error: Couldn't connect to server"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Modes, DaemonLists, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? "nftables" : "iptables";
                         });

}  // namespace
