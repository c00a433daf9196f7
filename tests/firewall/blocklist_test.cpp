// Block lists in the real firewall of both modes, in this test's private
// network namespace: sources added to loopback connect to themselves, so
// each connection passes the input hook with that source.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "firewall/iptables.h"
#include "firewall/nftables.h"
#include "firewall/setup.h"
#include "support/support.h"

namespace {

common::Network net(const std::string& text) { return *common::parseNetwork(text); }

// A listening socket on every address of both families.
struct Listener {
  int fd = -1;
  int port = 0;
  Listener() {
    fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int off = 0, on = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, 1024), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin6_port);
  }
  ~Listener() { ::close(fd); }
};

// A TCP connection from source to loopback on port is accepted (the kernel
// takes it into the listen queue; nobody needs to accept). A refusal's ICMP
// error comes from loopback, which no list holds; the connect does not wait
// holding the socket, so the error ends it at once rather than a retry.
bool connects(const std::string& source, int port) {
  const bool v6 = source.find(':') != std::string::npos;
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    inet_pton(AF_INET6, source.c_str(), &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &a->sin_addr);
    len = sizeof *a;
  }
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
  if (v6)
    reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port = htons(static_cast<uint16_t>(port));
  else
    reinterpret_cast<sockaddr_in*>(&ss)->sin_port = htons(static_cast<uint16_t>(port));
  if (v6)
    reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr = in6addr_loopback;
  else
    reinterpret_cast<sockaddr_in*>(&ss)->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (ok && ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    pollfd p{fd, POLLOUT, 0};
    int error = 0;
    socklen_t elen = sizeof error;
    ok = errno == EINPROGRESS && ::poll(&p, 1, 10000) == 1 &&
         ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &elen) == 0 && error == 0;
  }
  ::close(fd);
  return ok;
}

const char* const kListed4 = "192.0.2.10";
const char* const kOther4 = "198.51.100.10";
const char* const kListed6 = "2001:db8:5::10";
const char* const kOther6 = "2001:db8:6::10";
const char* const kTrusted4 = "192.0.2.77";

void addSources() {
  static bool added = false;
  if (added) return;
  added = true;
  for (const char* a : {kListed4, kOther4, kTrusted4})
    testsupport::run("/sbin/ip", {"addr", "add", std::string(a) + "/32", "dev", "lo"});
  for (const char* a : {kListed6, kOther6})
    testsupport::run("/sbin/ip", {"addr", "add", std::string(a) + "/128", "dev", "lo", "nodad"});
}

// Each mode's firewall as start-up brings it up, with kTrusted4 trusted.
std::shared_ptr<firewall::Firewall> bringUp(bool nftables) {
  static logging::Logger logger;
  logger.loglevel = 1;
  firewall::Mode mode;
  mode.nftables = nftables;
  mode.trusted = {net(std::string(kTrusted4) + "/32")};
  common::Result<firewall::Up> up = firewall::setUp(mode, logger);
  EXPECT_TRUE(up.ok()) << up.error();
  return up.ok() ? up.value().firewall : nullptr;
}

class BlockListTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    addSources();
    fw = bringUp(GetParam());
    ASSERT_TRUE(fw);
  }
  void TearDown() override {
    if (fw) {
      (void)fw->removeList("drop");
      (void)fw->removeList("seen");
    }
  }
  std::shared_ptr<firewall::Firewall> fw;
  Listener listener;
};

TEST_P(BlockListTest, ListedNetworksAreRefusedOthersAndTrustedConnect) {
  ASSERT_TRUE(connects(kListed4, listener.port));
  ASSERT_TRUE(
      fw->replaceList("drop", false, {net("192.0.2.0/24"), net("203.0.113.0/24")}, false).ok());
  ASSERT_TRUE(fw->replaceList("drop", true, {net("2001:db8:5::/48")}, false).ok());
  EXPECT_FALSE(connects(kListed4, listener.port));
  EXPECT_FALSE(connects(kListed6, listener.port));
  EXPECT_TRUE(connects(kOther4, listener.port));
  EXPECT_TRUE(connects(kOther6, listener.port));
  EXPECT_TRUE(connects(kTrusted4, listener.port));  // trusted wins over any list
  EXPECT_EQ(fw->check({}), "");

  // A refresh that no longer holds the network lets it in again.
  ASSERT_TRUE(fw->replaceList("drop", false, {net("203.0.113.0/24")}, false).ok());
  EXPECT_TRUE(connects(kListed4, listener.port));
  EXPECT_FALSE(connects(kListed6, listener.port));
  ASSERT_TRUE(fw->removeList("drop").ok());
  EXPECT_TRUE(connects(kListed6, listener.port));
  EXPECT_TRUE(fw->removeList("drop").ok());  // nothing left to remove
}

TEST_P(BlockListTest, WatchedListCountsAndRefusesNothing) {
  ASSERT_TRUE(fw->replaceList("seen", false, {net("198.51.100.0/24")}, true).ok());
  ASSERT_TRUE(fw->replaceList("seen", true, {net("2001:db8:6::/48")}, true).ok());
  EXPECT_TRUE(connects(kOther4, listener.port));
  EXPECT_TRUE(connects(kOther6, listener.port));
  EXPECT_GE(fw->listPackets()["seen"], 2);
  // Switching it to blocking changes its rules.
  ASSERT_TRUE(fw->replaceList("seen", false, {net("198.51.100.0/24")}, false).ok());
  EXPECT_FALSE(connects(kOther4, listener.port));
}

TEST_P(BlockListTest, RebuildMakesTheListsAgain) {
  ASSERT_TRUE(fw->replaceList("drop", false, {net("192.0.2.0/24")}, false).ok());
  if (GetParam())
    testsupport::run("/usr/sbin/nft", {"flush", "ruleset"});
  else
    testsupport::run("/sbin/iptables", {"-F", firewall::kChain});
  EXPECT_NE(fw->check({}), "");
  ASSERT_TRUE(fw->rebuild().ok());
  EXPECT_EQ(fw->check({}), "");
  EXPECT_FALSE(connects(kListed4, listener.port));
}

TEST_P(BlockListTest, BadNamesAndMixedFamiliesNeverReachTheKernel) {
  for (const std::string name : {"", "a b", "x;flush ruleset", "name\nx", "twenty-one-characters"})
    EXPECT_FALSE(fw->replaceList(name, false, {net("192.0.2.0/24")}, false).ok()) << name;
  EXPECT_FALSE(fw->replaceList("drop", false, {net("2001:db8::/32")}, false).ok());
  EXPECT_TRUE(connects(kListed4, listener.port));
}

// A refresh under a flood of connections: every attempt from the listed
// network is refused, before, during and after each swap.
TEST_P(BlockListTest, RefreshUnderFloodLosesNoBlock) {
  std::vector<common::Network> big;
  for (int i = 0; i < 20000; ++i)
    big.push_back(net("10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".0/24"));
  big.push_back(net("192.0.2.0/24"));
  ASSERT_TRUE(fw->replaceList("drop", false, big, false).ok());
  std::atomic<bool> done{false};
  std::atomic<int> accepted{0}, tries{0};
  std::thread flood([&] {
    while (!done) {
      if (connects(kListed4, listener.port)) ++accepted;
      ++tries;
    }
  });
  for (int round = 0; round < 6; ++round) {
    big[static_cast<size_t>(round)].prefix = 25;  // each refresh differs a little
    ASSERT_TRUE(fw->replaceList("drop", false, big, false).ok());
  }
  done = true;
  flood.join();
  EXPECT_GT(tries, 0);
  EXPECT_EQ(accepted, 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, BlockListTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? "nftables" : "iptables";
                         });

}  // namespace

namespace {

// The ipsets outlive the chain's rules: flush-firewall takes them too.
TEST(ListSets, FlushFirewallDestroysThem) {
  std::shared_ptr<firewall::Firewall> fw = bringUp(false);
  ASSERT_TRUE(fw);
  ASSERT_TRUE(fw->replaceList("gone", false, {net("192.0.2.0/24")}, false).ok());
  ASSERT_TRUE(fw->replaceList("gone", true, {net("2001:db8:5::/48")}, false).ok());
  testsupport::RunResult r = testsupport::run(testsupport::ulvoctlBinary(), {"flush-firewall"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("removed ipset sets ulvo_*\n"), std::string::npos) << r.out;
  EXPECT_EQ(testsupport::run("/sbin/ipset", {"list", "-n"}).out, "");
}

}  // namespace
