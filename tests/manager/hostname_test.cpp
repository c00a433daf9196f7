// Looks names up against a real DNS server (dnsmasq) on loopback, inside
// the test program's private network namespace.
#include "manager/hostname.h"

#include <ares.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "manager/fixture.h"
#include "manager/manager.h"
#include "support/support.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using manager::HostName;
using manager::Resolver;

// A UDP socket on 127.0.0.1 that receives and never answers.
struct SilentServer {
  SilentServer() {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~SilentServer() { close(fd); }
  // Queries that reached the socket since the last call.
  int received() {
    int n = 0;
    unsigned char buf[512];
    ssize_t len;
    while ((len = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
      ++n;
      // The question's name follows the 12-byte header.
      char* name = nullptr;
      long used = 0;
      if (len > 12 &&
          ares_expand_name(buf + 12, buf, static_cast<int>(len), &name, &used) == ARES_SUCCESS) {
        asked.insert(name);
        ares_free_string(name);
      }
    }
    return n;
  }
  // The names asked so far, each once however often it was sent.
  const std::set<std::string>& names() {
    received();
    return asked;
  }
  std::string servers() const { return "127.0.0.1:" + std::to_string(port); }
  int fd = -1;
  int port = 0;
  std::set<std::string> asked;
};

// A UDP port on 127.0.0.1 where nobody listens: every query to it is
// answered by ICMP port unreachable.
int closedPort() {
  SilentServer taken;
  return taken.port;  // free again once it closes
}

bool udpPortTaken(int port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool taken = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
  close(fd);
  return taken;
}

// Starts dnsmasq on 127.0.0.1:port with the given records, answering from
// them alone, and waits until it listens.
pid_t startDnsmasq(int port, const std::vector<std::string>& records) {
  std::vector<std::string> args = {"/usr/sbin/dnsmasq",
                                   "--no-resolv",
                                   "--no-hosts",
                                   "--no-daemon",
                                   "--conf-file=/dev/null",
                                   "--pid-file=",
                                   "--port=" + std::to_string(port),
                                   "--listen-address=127.0.0.1",
                                   "--bind-interfaces"};
  args.insert(args.end(), records.begin(), records.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return 0;
  testsupport::waitUntil([&] { return udpPortTaken(port); }, std::chrono::seconds(5));
  return pid;
}

void stopDnsmasq(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

// The ip6.arpa name of an IPv6 address: its 32 nibbles in reverse.
std::string ip6Arpa(const std::string& ip) {
  unsigned char a[16];
  EXPECT_EQ(inet_pton(AF_INET6, ip.c_str(), a), 1) << ip;
  static const char hex[] = "0123456789abcdef";
  std::string name;
  for (int i = 15; i >= 0; --i) {
    name += hex[a[i] & 15];
    name += '.';
    name += hex[a[i] >> 4];
    name += '.';
  }
  return name + "ip6.arpa";
}

// One dnsmasq for the whole program, with the records the cases need.
class HostnameTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    port = 5300 + getpid() % 500;  // the namespace is ours alone
    dnsmasq =
        startDnsmasq(port, {
                               // Reverse name with a forward lookup that fails.
                               "--ptr-record=3.2.0.192.in-addr.arpa,nofwd.example.net",
                               // Confirmed among several IPv4 and IPv6 answers.
                               "--ptr-record=4.2.0.192.in-addr.arpa,multi.example.net",
                               "--host-record=multi.example.net,198.51.100.1,2001:db8::1",
                               "--host-record=multi.example.net,192.0.2.4,2001:db8::4",
                               "--host-record=multi.example.net,198.51.100.2",
                               // Forward answers that are all different.
                               "--ptr-record=5.2.0.192.in-addr.arpa,other.example.net",
                               "--host-record=other.example.net,198.51.100.5,2001:db8::5",
                               // Only an IPv4-mapped IPv6 answer.
                               "--ptr-record=7.2.0.192.in-addr.arpa,mapped.example.net",
                               "--host-record=mapped.example.net,::ffff:192.0.2.7",
                               // Several reverse names; only the first counts.
                               "--ptr-record=8.2.0.192.in-addr.arpa,first.example.net",
                               "--ptr-record=8.2.0.192.in-addr.arpa,second.example.net",
                               "--host-record=first.example.net,192.0.2.8",
                               // An IPv6 address, confirmed.
                               "--host-record=six.example.net,2001:db8::66",
                               // IPv6: a reverse name whose forward lookup fails, one with only an
                               // IPv4 answer, one with another IPv6 answer.
                               "--ptr-record=" + ip6Arpa("2001:db8::3") + ",nofwd6.example.net",
                               "--ptr-record=" + ip6Arpa("2001:db8::7") + ",v4only.example.net",
                               "--host-record=v4only.example.net,192.0.2.70",
                               "--ptr-record=" + ip6Arpa("2001:db8::8") + ",wrong6.example.net",
                               "--host-record=wrong6.example.net,2001:db8::88",
                           });
    ASSERT_TRUE(udpPortTaken(port)) << "dnsmasq did not start";
  }
  static void TearDownTestSuite() { stopDnsmasq(dnsmasq); }

  static HostName lookup(const std::string& ip) {
    return manager::lookUpHostName(ip, Resolver{"127.0.0.1:" + std::to_string(port)});
  }

  static inline pid_t dnsmasq = 0;
  static inline int port = 0;
};

TEST_F(HostnameTest, ReverseAndForwardCases) {
  struct Case {
    std::string ip;
    std::string name;
    bool confirmed;
  };
  std::vector<Case> cases = {
      {"192.0.2.1", "-", false},                    // no reverse name
      {"192.0.2.3", "nofwd.example.net", false},    // forward lookup fails
      {"192.0.2.4", "multi.example.net", true},     // among several answers
      {"198.51.100.2", "multi.example.net", true},  // reverse from host-record
      {"192.0.2.5", "other.example.net", false},    // all answers different
      {"192.0.2.7", "mapped.example.net", true},    // ::ffff:192.0.2.7 equals it
      {"2001:db8::66", "six.example.net", true},
      // IPv6: ip6.arpa, then the AAAA answers.
      {"2001:db8::4", "multi.example.net", true},    // among several answers of both families
      {"2001:db8::3", "nofwd6.example.net", false},  // forward lookup fails
      {"2001:db8::7", "v4only.example.net", false},  // no AAAA answer
      {"2001:db8::8", "wrong6.example.net", false},  // another AAAA answer
      {"2001:db8::99", "-", false},                  // no reverse name
      {"not-an-address", "-", false},
      {"192.0.2.07", "-", false},  // not an address text
  };
  for (const Case& c : cases) {
    HostName h = lookup(c.ip);
    EXPECT_EQ(h.name, c.name) << c.ip;
    EXPECT_EQ(h.confirmed, c.confirmed) << c.ip;
  }
}

// The name in the first answer record of a PTR query, read straight from
// the server's reply.
std::string firstPtrAnswer(const std::string& servers, const std::string& qname) {
  ares_channel ch = nullptr;
  ares_options o{};
  char lookups[] = "b";
  o.lookups = lookups;
  EXPECT_EQ(ares_init_options(&ch, &o, ARES_OPT_LOOKUPS), ARES_SUCCESS);
  ares_set_servers_ports_csv(ch, servers.c_str());
  std::string first;
  ares_query(
      ch, qname.c_str(), 1 /* IN */, 12 /* PTR */,
      [](void* arg, int status, int, unsigned char* abuf, int alen) {
        if (status != ARES_SUCCESS || alen < 12) return;
        char* name = nullptr;
        long len = 0;
        const unsigned char* p = abuf + 12;
        // Question: name, type, class.
        if (ares_expand_name(p, abuf, alen, &name, &len) != ARES_SUCCESS) return;
        ares_free_string(name);
        p += len + 4;
        // First answer: owner name, type, class, ttl, rdlength, then the PTR name.
        if (ares_expand_name(p, abuf, alen, &name, &len) != ARES_SUCCESS) return;
        ares_free_string(name);
        p += len + 10;
        if (ares_expand_name(p, abuf, alen, &name, &len) != ARES_SUCCESS) return;
        *static_cast<std::string*>(arg) = name;
        ares_free_string(name);
      },
      &first);
  for (;;) {
    fd_set r, w;
    FD_ZERO(&r);
    FD_ZERO(&w);
    int n = ares_fds(ch, &r, &w);
    if (n == 0) break;
    timeval tv{}, *t = ares_timeout(ch, nullptr, &tv);
    select(n, &r, &w, nullptr, t);
    ares_process(ch, &r, &w);
  }
  ares_destroy(ch);
  return first;
}

TEST_F(HostnameTest, OnlyTheFirstOfSeveralReverseNamesIsUsed) {
  // dnsmasq 2.90 answers several PTR records in the reverse order of its
  // options; take the order from the reply itself. Only first.example.net
  // resolves back to the address.
  std::string first = firstPtrAnswer("127.0.0.1:" + std::to_string(port), "8.2.0.192.in-addr.arpa");
  ASSERT_TRUE(first == "first.example.net" || first == "second.example.net") << first;
  HostName h = lookup("192.0.2.8");
  EXPECT_EQ(h.name, first);
  EXPECT_EQ(h.confirmed, first == "first.example.net");
}

// The host's own resolver (no server list) reads the hosts file, where a
// name may be written with a trailing dot. The test swaps /etc/hosts and
// /etc/resolv.conf in a private mount namespace of a child process.
TEST(Hostname, HostsFileNameLosesOneTrailingDot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  testsupport::TempDir dir;
  testsupport::writeFile(dir.file("hosts"),
                         "192.0.2.7 mail.example.net. alias.example.net\n"
                         "192.0.2.7 mail.example.net\n"
                         "192.0.2.9 dots.example.net..\n");
  testsupport::writeFile(dir.file("resolv.conf"), "nameserver 127.0.0.1\n");
  std::string hosts = dir.file("hosts"), resolv = dir.file("resolv.conf");
  EXPECT_EXIT(
      {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0 ||
            mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
          fprintf(stderr, "mount namespace: %s\n", strerror(errno));
          _exit(2);
        }
        HostName a = manager::lookUpHostName("192.0.2.7");
        HostName b = manager::lookUpHostName("192.0.2.9");
        fprintf(stderr, "[%s %d] [%s %d]\n", a.name.c_str(), a.confirmed, b.name.c_str(),
                b.confirmed);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "\\[mail\\.example\\.net 1\\] \\[dots\\.example\\.net\\. 0\\]");
}

// The hostent as c-ares fills it: from DNS every PTR name in h_aliases and
// the last again in h_name, from the hosts file the entry's first name in
// h_name.
TEST(Hostname, FirstReverseNameOfAHostent) {
  struct Case {
    const char* name;
    const char* hName;
    std::vector<const char*> aliases;
    std::optional<std::string> first;
  };
  const Case cases[] = {
      {"DNS, one name", "a.example", {"a.example"}, "a.example"},
      {"DNS, three names", "c.example", {"a.example", "b.example", "c.example"}, "a.example"},
      {"hosts file", "h.example", {"alias1", "alias2"}, "h.example"},
      {"no aliases", "h.example", {}, "h.example"},
      {"no name", nullptr, {"a.example"}, std::nullopt},
  };
  for (const Case& c : cases) {
    std::vector<char*> aliases;
    for (const char* a : c.aliases) aliases.push_back(const_cast<char*>(a));
    aliases.push_back(nullptr);
    hostent host{};
    host.h_name = const_cast<char*>(c.hName);
    host.h_aliases = aliases.data();
    EXPECT_EQ(manager::firstReverseName(&host), c.first) << c.name;
  }
  EXPECT_EQ(manager::firstReverseName(nullptr), std::nullopt);
}

TEST(Hostname, EmptyAddressMakesNoLookup) {
  SilentServer silent;
  auto start = Clock::now();
  HostName h = manager::lookUpHostName("", Resolver{silent.servers()});
  EXPECT_EQ(h.name, "-");
  EXPECT_FALSE(h.confirmed);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1000));
  EXPECT_EQ(silent.received(), 0);
}

TEST(Hostname, DefaultDeadlineIsFiveSeconds) {
  EXPECT_EQ(Resolver{}.deadline, std::chrono::seconds(5));
  EXPECT_TRUE(Resolver{}.servers.empty());
}

TEST(Hostname, ServerThatNeverAnswersEndsAtTheDeadline) {
  SilentServer silent;
  auto start = Clock::now();
  HostName h =
      manager::lookUpHostName("192.0.2.9", Resolver{silent.servers(), std::chrono::seconds(1)});
  auto took = Clock::now() - start;
  EXPECT_EQ(h.name, "-");
  EXPECT_FALSE(h.confirmed);
  EXPECT_GE(took, std::chrono::milliseconds(950));
  EXPECT_LT(took, std::chrono::milliseconds(2000));
  EXPECT_GE(silent.received(), 1);
}

TEST_F(HostnameTest, ForwardLookupThatHangsEndsAtTheSameDeadline) {
  // The reverse name comes from dnsmasq; its forward lookup goes to a
  // server that never answers. The whole call still ends at the deadline.
  SilentServer silent;
  pid_t pid =
      startDnsmasq(port + 1, {"--ptr-record=10.2.0.192.in-addr.arpa,slow.example.org",
                              "--server=/example.org/127.0.0.1#" + std::to_string(silent.port)});
  ASSERT_GT(pid, 0);

  auto start = Clock::now();
  HostName h = manager::lookUpHostName(
      "192.0.2.10", Resolver{"127.0.0.1:" + std::to_string(port + 1), std::chrono::seconds(1)});
  auto took = Clock::now() - start;
  stopDnsmasq(pid);

  EXPECT_EQ(h.name, "slow.example.org");
  EXPECT_FALSE(h.confirmed);
  EXPECT_GE(took, std::chrono::milliseconds(950));
  EXPECT_LT(took, std::chrono::milliseconds(2000));
}

// A UDP relay on 127.0.0.1 that passes every query on to a server after a
// delay and sends the server's reply back to the asker. Each query gets a
// thread of its own, so retries and parallel queries are delayed alike.
class SlowRelay {
 public:
  SlowRelay(int serverPort, std::chrono::milliseconds delay) : delay_(delay) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    server_ = loopback(serverPort);
    listener_ = std::thread([this] { listen(); });
  }
  ~SlowRelay() {
    stop_ = true;
    listener_.join();
    for (std::thread& t : queries_) t.join();
    close(fd_);
  }
  std::string servers() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  static sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }

  void listen() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      std::vector<char> query(4096);
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n =
          recvfrom(fd_, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      query.resize(static_cast<size_t>(n));
      queries_.emplace_back([this, query, from] { pass(query, from); });
    }
  }

  void pass(const std::vector<char>& query, sockaddr_in from) {
    std::this_thread::sleep_for(delay_);
    int up = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    timeval wait{1, 0};
    setsockopt(up, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    sendto(up, query.data(), query.size(), 0, reinterpret_cast<const sockaddr*>(&server_),
           sizeof server_);
    char reply[4096];
    ssize_t n = recv(up, reply, sizeof reply, 0);
    if (n > 0)
      sendto(fd_, reply, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from),
             sizeof from);
    close(up);
  }

  std::chrono::milliseconds delay_;
  int fd_ = -1;
  int port_ = 0;
  sockaddr_in server_{};
  std::atomic<bool> stop_{false};
  std::thread listener_;
  std::vector<std::thread> queries_;  // touched by the listener only, until it is joined
};

TEST_F(HostnameTest, BothLookupsShareOneDeadline) {
  for (const char* ip : {"192.0.2.4", "2001:db8::4"}) {
    SCOPED_TRACE(ip);
    // Each answer takes 0.6 s: the reverse one arrives in time, the forward
    // one would arrive at 1.2 s, after the deadline of 1 s that both share.
    {
      SlowRelay relay(port, std::chrono::milliseconds(600));
      auto start = Clock::now();
      HostName h = manager::lookUpHostName(ip, Resolver{relay.servers(), std::chrono::seconds(1)});
      auto took = Clock::now() - start;
      EXPECT_EQ(h.name, "multi.example.net");
      EXPECT_FALSE(h.confirmed);
      EXPECT_GE(took, std::chrono::milliseconds(900));
      EXPECT_LT(took, std::chrono::milliseconds(2000));
    }
    // With 0.2 s per answer both fit in the same deadline.
    {
      SlowRelay relay(port, std::chrono::milliseconds(200));
      HostName h = manager::lookUpHostName(ip, Resolver{relay.servers(), std::chrono::seconds(1)});
      EXPECT_EQ(h.name, "multi.example.net");
      EXPECT_TRUE(h.confirmed);
    }
  }
}

TEST_F(HostnameTest, CallsFromSeveralThreads) {
  std::vector<std::thread> threads;
  std::vector<HostName> results(4);
  for (int t = 0; t < 4; ++t) threads.emplace_back([&, t] { results[t] = lookup("192.0.2.4"); });
  for (std::thread& t : threads) t.join();
  for (const HostName& h : results) {
    EXPECT_EQ(h.name, "multi.example.net");
    EXPECT_TRUE(h.confirmed);
  }
}

// Look-ups started together run together: forty addresses against a server
// that never answers cost one deadline, not forty.
TEST(LookAhead, SlowResolverCostsOneDeadlinePerWindow) {
  SilentServer silent;
  manager::LookAhead ahead(Resolver{silent.servers(), std::chrono::milliseconds(500)});
  std::vector<std::string> ips;
  for (int i = 1; i <= 40; ++i) ips.push_back("192.0.2." + std::to_string(i));
  auto start = Clock::now();
  for (const std::string& ip : ips) ahead.start(ip);
  for (const std::string& ip : ips) EXPECT_EQ(ahead.finish(ip).name, "-") << ip;
  auto took = Clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(450));
  EXPECT_LT(took, std::chrono::milliseconds(1500));
}

TEST_F(HostnameTest, LookAheadGivesWhatSingleLookUpsGive) {
  manager::LookAhead ahead(Resolver{"127.0.0.1:" + std::to_string(port)});
  const std::vector<std::string> ips = {"192.0.2.3", "192.0.2.4",    "192.0.2.5",      "192.0.2.8",
                                        "192.0.2.4", "2001:db8::66", "not an address", ""};
  for (const std::string& ip : ips) ahead.start(ip);
  for (const std::string& ip : ips) {
    HostName want = lookup(ip), got = ahead.finish(ip);
    EXPECT_EQ(got.name, want.name) << ip;
    EXPECT_EQ(got.confirmed, want.confirmed) << ip;
  }
  EXPECT_EQ(ahead.finish("192.0.2.4").name, "multi.example.net") << "finish alone starts it";
}

// Each look-up has its own deadline from its own start: one started later
// waits longer, and one that ends at its deadline is dropped, not waited for.
TEST(LookAhead, EachLookUpHasItsOwnDeadline) {
  SilentServer silent;
  manager::LookAhead ahead(Resolver{silent.servers(), std::chrono::milliseconds(400)});
  auto start = Clock::now();
  ahead.start("192.0.2.1");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ahead.start("192.0.2.2");
  ahead.finish("192.0.2.1");
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(550));
  ahead.finish("192.0.2.2");
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(580));
  EXPECT_LE(ahead.running(), 2u) << "dropped look-ups wait only for their answers";
}

// A resolver that refuses answers at once: no name, and no look-up waits
// for its deadline. With several servers a look-up ends so only once every
// one has refused; until then the others are asked as before (c-ares
// moves on after a refusal or, for the queries whose refusal another one's
// hid, after its 1 s retry timer: hence the longer deadline there).
TEST_F(HostnameTest, ARefusalFromEveryServerIsAnAnswer) {
  SilentServer silent;
  const std::string closed = "127.0.0.1:" + std::to_string(closedPort());
  const std::string dns = "127.0.0.1:" + std::to_string(port);
  std::vector<std::string> ips = {"192.0.2.4"};  // multi.example.net, confirmed
  for (int i = 101; i < 164; ++i) ips.push_back("192.0.2." + std::to_string(i));  // no names
  using ms = std::chrono::milliseconds;
  struct Case {
    std::string servers;
    ms deadline;
    std::string name;
    bool confirmed;
    size_t expired;
  };
  const Case cases[] = {
      {closed, ms(1500), "-", false, 0},
      {closed + "," + dns, ms(10000), "multi.example.net", true, 0},
      {closed + "," + silent.servers(), ms(1500), "-", false, ips.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.servers);
    manager::LookAhead ahead(Resolver{c.servers, c.deadline});
    for (const std::string& ip : ips) ahead.start(ip);
    HostName first = ahead.finish(ips[0]);
    EXPECT_EQ(first.name, c.name);
    EXPECT_EQ(first.confirmed, c.confirmed);
    for (size_t i = 1; i < ips.size(); ++i) EXPECT_EQ(ahead.finish(ips[i]).name, "-") << ips[i];
    EXPECT_EQ(ahead.expired(), c.expired) << "look-ups that waited for their deadline";
    EXPECT_EQ(ahead.running(), 0u);
  }
}

size_t openFds() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

// What the descriptors of the process are, for a failure's message.
std::string fdList() {
  std::string list;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    list += e.path().filename().string() + " -> " +
            std::filesystem::read_symlink(e.path(), ec).string() + "\n";
  }
  return list;
}

// The blocker loop with the daemon's own look-ups against servers on
// loopback, and the manager fixture's fake firewall, clock and log.
class BlockerLookUps : public managertest::ManagerTest {
 protected:
  void TearDown() override {
    if (loop.joinable()) stop();
    ManagerTest::TearDown();
  }
  void run(const std::string& servers, std::chrono::milliseconds deadline) {
    blocker();
    b.lookAhead = std::make_shared<manager::LookAhead>(Resolver{servers, deadline});
    loop = std::thread([this] { fatal = manager::runBlocker(b, queue).error(); });
  }
  void stop() {
    queue.post([this] { b.stop = true; });
    loop.join();
  }
  // fn's value, run on the blocker thread.
  size_t onBlocker(const std::function<size_t()>& fn) {
    std::promise<size_t> value;
    queue.post([&] { value.set_value(fn()); });
    return value.get_future().get();
  }
  // The addresses of the block lines so far, in log order.
  managertest::Lines blocked() {
    managertest::Lines ips;
    for (const std::string& line : logLines())
      for (std::string_view prefix : {"INFO |Block new bad IP ", "INFO |Block known bad IP "})
        if (line.rfind(prefix, 0) == 0)
          ips.push_back(line.substr(prefix.size(), line.find(' ', prefix.size()) - prefix.size()));
    return ips;
  }
  // The index of the first log line starting with prefix; -1 when none does.
  int logged(const std::string& prefix) {
    managertest::Lines lines = logLines();
    for (size_t i = 0; i < lines.size(); ++i)
      if (lines[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
    return -1;
  }

  common::ReportQueue queue;
  std::thread loop;
  std::string fatal = "not run";
};

// Reports that come while a look-up waits start theirs at once: against a
// resolver that never answers, forty offenders cost one deadline together,
// not one for the first and another for the rest.
TEST_F(BlockerLookUps, ReportsThatComeWhileALookUpWaitsStartTheirsAtOnce) {
  SilentServer silent;
  run(silent.servers(), std::chrono::seconds(2));
  managertest::Lines ips;
  for (int i = 1; i <= 40; ++i) ips.push_back("192.0.2." + std::to_string(i));
  queue.put({ips[0], "ssh"});
  ASSERT_TRUE(
      testsupport::waitUntil([&] { return silent.names().count("1.2.0.192.in-addr.arpa") == 1; }));
  for (size_t i = 1; i < ips.size(); ++i) queue.put({ips[i], "ssh"});
  ASSERT_TRUE(testsupport::waitUntil([&] { return silent.names().size() == ips.size(); }));
  EXPECT_EQ(blocked(), managertest::Lines{}) << "all forty asked within the first one's deadline";

  ASSERT_TRUE(testsupport::waitUntil([&] { return blocked().size() == ips.size(); }));
  EXPECT_EQ(onBlocker([this] { return b.lookAhead->expired(); }), ips.size())
      << "each at its own deadline";
  stop();
  EXPECT_EQ(fatal, "");
  EXPECT_EQ(blocked(), ips) << "decided in queue order";
  EXPECT_TRUE(b.aheadStarted.empty());
}

// A report waits only for its own look-up and for the earlier reports of
// its record: an answered one is decided while a silent one waits, and a
// fleet unban waits for the block it lifts.
TEST_F(BlockerLookUps, AReportWaitsOnlyForItsOwnLookUpAndItsRecord) {
  SilentServer silent;
  const int dnsPort = 5300 + getpid() % 500 + 2;  // beside HostnameTest's
  const pid_t dns = startDnsmasq(
      dnsPort, {"--ptr-record=9.100.51.198.in-addr.arpa,fast.example.net",
                "--host-record=fast.example.net,198.51.100.9",
                "--server=/2.0.192.in-addr.arpa/127.0.0.1#" + std::to_string(silent.port)});
  ASSERT_GT(dns, 0);
  run("127.0.0.1:" + std::to_string(dnsPort), std::chrono::seconds(2));

  common::Report fleet{"192.0.2.1", "ssh", common::Origin::fleet, "n1"};
  common::Report unban = fleet;
  unban.unban = true;
  queue.put(fleet);
  queue.put(unban);
  queue.put({"198.51.100.9", "ssh"});
  ASSERT_TRUE(testsupport::waitUntil(
      [&] { return logged("INFO |Block new bad IP 198.51.100.9 fast.example.net") >= 0; }));
  EXPECT_EQ(blocked(), managertest::Lines{"198.51.100.9"})
      << "decided while the look-up of 192.0.2.1 waits";
  EXPECT_EQ(logged("INFO |Fleet unban"), -1) << "the unban waits for the block";

  const std::string lifted = "INFO |Unblock ip 192.0.2.1 - on request from fleet node n1";
  ASSERT_TRUE(testsupport::waitUntil([&] { return logged(lifted) >= 0; }));
  stop();
  stopDnsmasq(dns);
  EXPECT_EQ(fatal, "");
  EXPECT_EQ(blocked(), (managertest::Lines{"198.51.100.9", "192.0.2.1"}));
  EXPECT_LT(logged("INFO |Block new bad IP 192.0.2.1 "), logged(lifted));
  EXPECT_FALSE(b.table.at("192.0.2.1").blocked);
}

// After an episode of a resolver that never answers, the blocker holds the
// descriptors it held before: what the resolver still owes is cancelled,
// and the channel's sockets close.
TEST_F(BlockerLookUps, ASilentResolverLeavesNoDescriptorOpen) {
  SilentServer silent;
  run(silent.servers(), std::chrono::milliseconds(300));
  queue.put({"not an address", "ssh"});  // once dropped, the loop runs
  ASSERT_TRUE(testsupport::waitUntil([&] { return logged("WARN |Blocker drop invalid ip") >= 0; }));
  const size_t before = openFds();
  const std::string held = fdList();

  for (int i = 1; i <= 20; ++i) queue.put({"192.0.2." + std::to_string(i), "ssh"});
  ASSERT_TRUE(testsupport::waitUntil([&] { return blocked().size() == 20; }));
  EXPECT_GE(silent.received(), 20);
  EXPECT_TRUE(testsupport::waitUntil([&] { return openFds() == before; }, std::chrono::seconds(10)))
      << "before:\n"
      << held << "after:\n"
      << fdList();
  EXPECT_EQ(onBlocker([this] { return b.lookAhead->running(); }), 0u) << "nothing still owed";
  stop();
  EXPECT_EQ(fatal, "");
}

// A resolver that refuses costs the blocker no deadline: two hundred
// reports, each look-up ended by a refusal, none by its deadline.
TEST_F(BlockerLookUps, ARefusingResolverCostsNoDeadline) {
  run("127.0.0.1:" + std::to_string(closedPort()), std::chrono::milliseconds(1500));
  for (int i = 1; i <= 200; ++i)
    queue.put({"198.51." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1), "ssh"});
  ASSERT_TRUE(testsupport::waitUntil([&] { return blocked().size() == 200; }));
  EXPECT_EQ(onBlocker([this] { return b.lookAhead->expired(); }), 0u);
  stop();
  EXPECT_EQ(fatal, "");
  for (const auto& [ip, rec] : b.table) EXPECT_EQ(manager::hostname(rec), "-") << ip;
}

}  // namespace
