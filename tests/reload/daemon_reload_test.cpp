// ulvoctl reload against the real daemon, in the test's private network
// namespace with its own control socket: each kind of change a reload
// makes, the reloads it refuses, and a thousand reloads in a row.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "control/socketclient.h"
#include "manager/fixture.h"

using controltest::ask;
using managertest::chainRules;
using managertest::iptables;
using managertest::Lines;
using testsupport::appendFile;
using testsupport::readFile;
using testsupport::RunResult;
using testsupport::TempDir;
using testsupport::waitUntil;
using testsupport::writeFile;

namespace {

struct LogRule {
  std::string name, file, error = "Failed";
  int timesmax = 1, findtime = 0;
};
struct Honeypot {
  std::string name, bind;
};

bool chainHas(const std::string& ip) {
  return managertest::contains(
      chainRules(), "-A ULVO -s " + ip + "/32 -j REJECT --reject-with icmp-port-unreachable");
}

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A TCP connection to 127.0.0.1:port is accepted.
bool connects(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(port);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;  // the daemon too: its allocator keeps freed memory
#else
constexpr bool kSanitized = false;
#endif

int64_t vmRSSKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atoll(line.c_str() + 6);
  return -1;
}

class DaemonReload : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!managertest::privateNetworkNamespace()) GTEST_SKIP() << "run through tests/netns-run";
    sock = dir.file("run/ulvo.sock");
    writeFile(dir.file("trusted-ip.txt"), "^127\\.\n");
    writeFile(dir.file("trusted-dns.txt"), "");
  }

  void TearDown() override {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (!managertest::privateNetworkNamespace()) return;
    while (iptables({"-D", "INPUT", "-j", "ULVO"}).status == 0) {
    }
    iptables({"-F", "ULVO"});
    iptables({"-X", "ULVO"});
  }

  void writeConfig(const std::vector<Honeypot>& honeypots, const std::vector<LogRule>& rules,
                   const std::string& settings = "") {
    std::string x = "<config><settings><control><socket>" + sock + "</socket></control>" +
                    settings + "</settings><honeypot>";
    for (const Honeypot& h : honeypots)
      x += "<honeypotrule><name>" + h.name + "</name><bind>" + h.bind +
           "</bind><enable>true</enable></honeypotrule>";
    x += "</honeypot><logmonitor>";
    for (const LogRule& r : rules) {
      if (!std::ifstream(dir.file(r.file))) writeFile(dir.file(r.file), "");
      x += "<logfilerule><name>" + r.name + "</name><logpath>" + dir.file(r.file) +
           "</logpath><error>" + r.error + "</error><timesmax>" + std::to_string(r.timesmax) +
           "</timesmax><interval>1</interval>" +
           (r.findtime ? "<findtime>" + std::to_string(r.findtime) + "</findtime>" : "") +
           "<enable>true</enable></logfilerule>";
    }
    writeFile(dir.file("config.xml"), x + "</logmonitor></config>");
  }

  void startDaemon() {
    pid = fork();
    if (pid == 0) {
      int out = open(dir.file("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      dup2(out, 1);  // the trust lists' echo
      testsupport::execProgram(testsupport::ulvoBinary(),
                               {"-c", dir.path, "-l", dir.file("log"), "-v", "5"});
    }
    ASSERT_TRUE(waitUntil([&] { return ctl({"status"}).status == 0; }))
        << readFile(dir.file("log"));
  }

  RunResult ctl(std::vector<std::string> args) {
    args.insert(args.begin(), {"-s", sock});
    return testsupport::run(testsupport::ulvoctlBinary(), args);
  }

  size_t logCount(const std::string& part) {
    size_t n = 0;
    for (const std::string& line : testsupport::unstampLines(readFile(dir.file("log"))))
      n += line.find(part) != std::string::npos;
    return n;
  }

  // Appends the line to the rule's file until its address is blocked: a
  // rule just (re)started skips what its file held when it opened it.
  bool blockedThrough(const std::string& file, const std::string& ip,
                      const std::string& what = "Failed") {
    return waitUntil([&] {
      if (chainHas(ip)) return true;
      appendFile(dir.file(file), what + " login from " + ip + "\n");
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      return chainHas(ip);
    });
  }

  TempDir dir;
  std::string sock;
  pid_t pid = -1;
};

// An unchanged rule keeps its window counts over the reload: two lines
// before it and one after make the three of its timesmax.
TEST_F(DaemonReload, LogRulesStartStopRestartOrKeepRunning) {
  writeConfig(
      {}, {{"keep", "keep.log", "Failed", 3, 600}, {"change", "change.log"}, {"drop", "drop.log"}});
  startDaemon();
  ASSERT_TRUE(waitUntil([&] { return logCount("Open logfile " + dir.file("keep.log")) == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // past its skip pass
  appendFile(dir.file("keep.log"),
             "Failed login from 203.0.113.1\nFailed login from 203.0.113.1\n");
  ASSERT_TRUE(waitUntil([&] { return logCount("Detect bad ip 203.0.113.1.") == 2; }));

  writeConfig({}, {{"keep", "keep.log", "Failed", 3, 600},
                   {"change", "change.log", "Refused"},
                   {"new", "new.log"}});
  RunResult r = ctl({"reload"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "rules started \"new\"\nrules stopped \"drop\"\nrules changed \"change\"\n");
  EXPECT_EQ(logCount("Reload configuration: rules started \"new\"; rules stopped \"drop\"; "
                     "rules changed \"change\""),
            1u);
  EXPECT_EQ(logCount("Open logfile " + dir.file("keep.log")), 1u);  // never reopened

  appendFile(dir.file("drop.log"), "Failed login from 203.0.113.4\n");
  appendFile(dir.file("keep.log"), "Failed login from 203.0.113.1\n");
  EXPECT_TRUE(waitUntil([&] { return chainHas("203.0.113.1"); })) << readFile(dir.file("log"));
  EXPECT_TRUE(blockedThrough("new.log", "203.0.113.2"));
  EXPECT_TRUE(blockedThrough("change.log", "203.0.113.3", "Refused"));
  EXPECT_FALSE(chainHas("203.0.113.4"));
  EXPECT_EQ(logCount("Detect bad ip 203.0.113.4."), 0u);

  // Nothing changed: nothing restarts.
  r = ctl({"reload"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "nothing changed\n");
}

// A honeypot opens and closes; one whose port is taken is an Error, and
// the rest of the reload goes on.
TEST_F(DaemonReload, HoneypotsOpenAndCloseAndABusyPortIsAnError) {
  writeConfig({{"trap", "127.0.0.1:23231"}}, {});
  startDaemon();
  ASSERT_TRUE(connects(23231));
  int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(23233);
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(taken, 1), 0);

  writeConfig({{"trap2", "127.0.0.1:23232"}, {"busy", "127.0.0.1:23233"}}, {});
  RunResult r = ctl({"reload"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "ulvoctl: reloaded, but \"busy\" Failed start honeypot.listen tcp 127.0.0.1:23233: "
            "bind: address already in use\n");
  EXPECT_EQ(logCount("ERROR|\"busy\" Failed start honeypot."), 1u);
  EXPECT_EQ(logCount("Reload configuration: rules started \"trap2\"; rules stopped \"trap\""), 1u);
  EXPECT_FALSE(connects(23231));
  EXPECT_TRUE(connects(23232));
  close(taken);

  // The port is free now: the next reload opens it.
  r = ctl({"reload"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "rules started \"busy\"\n");
  EXPECT_TRUE(connects(23233));
  EXPECT_EQ(kill(pid, 0), 0);
}

TEST_F(DaemonReload, TrustListsAndLogLevelChangeAtOnce) {
  const std::vector<Honeypot> trap = {{"trap", "127.0.0.1:23236"}};
  writeConfig(trap, {});
  startDaemon();
  writeFile(dir.file("trusted-ip.txt"), "^127\\.\n^192\\.0\\.2\\.51$\n");
  RunResult r = ctl({"reload"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "trust lists reloaded\n");
  r = ctl({"ban", "192.0.2.51", "--wait"});
  EXPECT_EQ(r.out, "192.0.2.51: trusted\n");
  r = ctl({"ban", "192.0.2.52", "--wait"});
  EXPECT_EQ(r.out, "192.0.2.52: blocked\n");

  // At level 3 the Info line of the reload itself is not written.
  writeConfig(trap, {}, "<log><level>3</level></log>");
  r = ctl({"reload"});
  EXPECT_EQ(r.out, "log level 3\n");
  writeConfig(trap, {});
  r = ctl({"reload"});
  EXPECT_EQ(r.out, "log level 5\n");  // -v's again
  EXPECT_EQ(logCount("INFO |Reload configuration: log level"), 1u);

  // A misspelt element is passed over, and said, at each reload.
  writeConfig(trap, {}, "<log><levle>3</levle></log>");
  for (int i = 0; i < 2; ++i) {
    r = ctl({"reload"});
    EXPECT_EQ(r.out, "nothing changed\n") << r.err;
  }
  EXPECT_EQ(
      logCount("WARN |unknown element config/settings/log/levle is ignored - check its spelling"),
      2u);
}

// A reload reads conf.d/ as the start does: a new drop-in changes a rule
// and adds one, a broken one is refused naming its file, and a drop-in
// taken away takes its changes with it.
TEST_F(DaemonReload, DropInsAreReadAtEachReload) {
  writeConfig({}, {{"ssh", "auth.log", "Failed", 3}});
  startDaemon();
  writeFile(dir.file("web.log"), "");
  ASSERT_EQ(mkdir(dir.file("conf.d").c_str(), 0755), 0);
  const std::string dropIn = dir.file("conf.d/10-local.xml");
  writeFile(dropIn,
            "<config><logmonitor><logfilerule><name>ssh</name><timesmax>1</timesmax>"
            "</logfilerule><logfilerule><name>web</name><logpath>" +
                dir.file("web.log") +
                "</logpath><error>Denied</error><timesmax>1</timesmax><interval>1</interval>"
                "<enable>true</enable></logfilerule></logmonitor></config>");
  RunResult r = ctl({"reload"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "rules started \"web\"\nrules changed \"ssh\"\n");
  EXPECT_TRUE(blockedThrough("auth.log", "203.0.113.21"));  // one line is enough now
  EXPECT_TRUE(blockedThrough("web.log", "203.0.113.22", "Denied"));

  writeFile(dir.file("conf.d/20-broken.xml"), "<config><settings></config>");
  r = ctl({"reload"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("ulvoctl: reload refused: Failed encode configuration file \"" +
                            dir.file("conf.d/20-broken.xml") + "\"",
                        0),
            0u)
      << r.err;

  unlink(dir.file("conf.d/20-broken.xml").c_str());
  unlink(dropIn.c_str());
  r = ctl({"reload"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "rules stopped \"web\"\nrules changed \"ssh\"\n");
}

// A refused reload changes nothing: every rule goes on as before.
TEST_F(DaemonReload, RefusedReloadsLeaveEveryRuleWorking) {
  writeConfig({{"trap", "127.0.0.1:23234"}}, {{"ssh", "auth.log"}});
  startDaemon();
  const std::string good = readFile(dir.file("config.xml"));

  struct Case {
    std::string config, error;
  };
  std::string badPattern = good;
  badPattern.replace(badPattern.find("<error>Failed</error>"), 21, "<error>Failed(</error>");
  std::string nft = good;
  nft.replace(nft.find("</settings>"), 0, "<firewall><mode>nftables</mode></firewall>");
  std::string moved = good;
  moved.replace(moved.find(sock), sock.size(), dir.file("other.sock"));
  std::string state = good;
  state.replace(state.find("</settings>"), 0, "<database><path>state/ipdb.csv</path></database>");
  for (const Case& c : std::vector<Case>{
           {badPattern, "reload refused: Rule \"ssh\" invalid patern in element <error>"},
           {nft, "reload refused: firewall mode \"iptables\" -> \"nftables\" needs a restart"},
           {moved, "reload refused: control socket \"" + sock + "\" -> \"" +
                       dir.file("other.sock") + "\" needs a restart"},
           {state, "reload refused: database \"" + dir.file("ipdb.csv") + "\" -> \"" +
                       dir.file("state/ipdb.csv") + "\" needs a restart"},
       }) {
    writeFile(dir.file("config.xml"), c.config);
    RunResult r = ctl({"reload"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("ulvoctl: " + c.error, 0), 0u) << r.err;
    EXPECT_EQ(logCount("ERROR|Reload refused: " + c.error.substr(16)), 1u) << c.error;
  }
  // The refusal says what ulvoctl check says.
  writeFile(dir.file("config.xml"), badPattern);
  RunResult check = testsupport::run(testsupport::ulvoctlBinary(), {"check", "-c", dir.path});
  RunResult r = ctl({"reload"});
  const std::string why = r.err.substr(std::string("ulvoctl: reload refused: ").size());
  EXPECT_NE(check.out.find(why.substr(0, why.size() - 1)), std::string::npos) << check.out;

  EXPECT_TRUE(blockedThrough("auth.log", "203.0.113.9"));
  EXPECT_TRUE(connects(23234));
}

// Rules and a honeypot started and stopped a thousand times leave the
// daemon's descriptors, threads and memory where they were.
TEST_F(DaemonReload, AThousandReloadsLeaveNothingBehind) {
  const char* env = std::getenv("ULVO_RELOAD_ROUNDS");
  const int rounds = env ? std::atoi(env) : 1000;
  const std::vector<LogRule> base = {{"ssh", "auth.log"}};
  const std::vector<LogRule> more = {{"ssh", "auth.log"}, {"web", "web.log"}};
  writeConfig({}, base);
  std::string one = (writeConfig({}, base), readFile(dir.file("config.xml")));
  std::string two =
      (writeConfig({{"trap", "127.0.0.1:23235"}}, more), readFile(dir.file("config.xml")));
  writeFile(dir.file("config.xml"), one);
  startDaemon();
  auto reloadTo = [&](const std::string& config) {
    writeFile(dir.file("config.xml"), config);
    return ask(sock, "reload\n");
  };
  // A few rounds first: the allocator and the libraries settle.
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(reloadTo(two).rfind("ok\n", 0), 0u);
    ASSERT_EQ(reloadTo(one).rfind("ok\n", 0), 0u);
  }
  // The thread that ran the last warm-up reload ends just after its reply.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const size_t fds = controltest::openFds(pid), tasks = controltest::threads(pid);
  const int64_t rss = vmRSSKiB(pid);
  for (int i = 0; i < rounds / 2; ++i) {
    ASSERT_EQ(reloadTo(two), "ok\nrules started \"trap\", \"web\"\n");
    ASSERT_EQ(reloadTo(one), "ok\nrules stopped \"trap\", \"web\"\n");
  }
  // The thread that ran the last reload may still be on its way out.
  EXPECT_TRUE(testsupport::waitUntil([&] {
    return controltest::openFds(pid) <= fds && controltest::threads(pid) <= tasks;
  })) << controltest::openFds(pid)
      << " descriptors (were " << fds << "), " << controltest::threads(pid) << " threads (were "
      << tasks << ")";
  if (!kSanitized) {
    EXPECT_LE(vmRSSKiB(pid), rss + 1024) << "from " << rss << " KiB";
  }
  EXPECT_TRUE(blockedThrough("auth.log", "203.0.113.7"));
}

}  // namespace
