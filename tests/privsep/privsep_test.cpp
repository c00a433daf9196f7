// The firewall helper on a socket pair, with a firewall in memory behind
// it: forged requests are refused before they reach the firewall, the
// blocker's calls come through unchanged, and a process dropped as the
// daemon's main one cannot touch the firewall.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/io.h"
#include "logging/logging.h"
#include "privsep/client.h"
#include "privsep/drop.h"
#include "privsep/filter.h"
#include "privsep/helper.h"
#include "privsep/protocol.h"
#include "privsep/wire.h"
#include "support/fakefirewall.h"
#include "support/support.h"

namespace {

using privsep::Fields;

// A helper served on a thread, its firewall a FakeFirewall; the test holds
// the daemon's end.
struct Helper {
  // The test and the served firewall share this one object, so calls made through the link can be
  // read back with calls() on the test's side.
  std::shared_ptr<testsupport::FakeFirewall> fake = std::make_shared<testsupport::FakeFirewall>();
  logging::Logger logger;
  std::vector<std::string> lines;
  // Guards lines, which the sink appends to from the helper's thread while the test thread reads
  // it.
  std::mutex linesMu;
  // ends[0] is the test's side and ends[1] the helper's. Each side closes its own.
  int ends[2] = {-1, -1};
  std::thread thread;
  // Set once serveHelper has returned. It is atomic because the test thread polls it while the
  // helper's thread writes it.
  std::atomic<bool> ended{false};

  // The sink and the socket pair must be in place before the thread starts, since the thread uses
  // both at once.
  Helper() {
    logger.sink = [this](std::string_view line) {
      std::lock_guard<std::mutex> hold(linesMu);
      lines.emplace_back(line);
    };
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    thread = std::thread([this] {
      // Runs until the link ends. The callback ignores the mode and logger it is given and hands
      // out the shared fake.
      privsep::serveHelper(ends[1], logger, [this](firewall::Mode, const logging::Logger&) {
        return common::Result<firewall::Up>(firewall::Up{fake, false});
      });
      ended = true;
      close(ends[1]);
    });
  }
  // Closing the test's end comes first: it gives the helper end of file, so serveHelper can
  // return. Joining before that would wait for ever.
  ~Helper() {
    close(ends[0]);
    thread.join();
  }
  // The reply to one request.
  Fields ask(const Fields& request, int* fd = nullptr) {
    // Requests and replies go in lockstep, one record each way. A failed receive is reported and
    // gives empty Fields, which first() turns into "".
    EXPECT_TRUE(privsep::sendRecord(ends[0], request).ok());
    common::Result<privsep::Received> got = privsep::receiveRecord(ends[0]);
    EXPECT_TRUE(got.ok()) << got.error();
    if (!got.ok()) return {};
    // A descriptor that came with the reply passes to the caller, who has to close it.
    if (fd) *fd = got->fd;
    return got->fields;
  }
  void setUp() { ASSERT_EQ(ask({"setup", "0", "0", "4"})[0], "ok"); }
};

// Lets a test compare an empty reply as "" instead of indexing into an empty vector.
std::string first(const Fields& f) { return f.empty() ? "" : f[0]; }

TEST(Helper, RefusesForgedRequests) {
  Helper h;
  // The request is well formed and is accepted elsewhere once setup is done, so here it is the
  // state that refuses it, not the text.
  EXPECT_EQ(first(h.ask({"block", "192.0.2.1"})), "refused") << "before setup";
  // Variations on the form setUp() sends: missing fields, a value out of range, leading zeros,
  // host bits set below the prefix, a name instead of a network. None may count as the one setup,
  // or the setUp() that follows would be refused.
  for (const Fields& setup : std::vector<Fields>{
           {"setup"},
           {"setup", "2", "0", "4"},
           {"setup", "0", "0", "9"},
           {"setup", "0", "0", "04"},
           {"setup", "0", "0", "4", "10.0.0.1/8"},
           {"setup", "0", "0", "4", "10.0.0.0/08"},
           {"setup", "0", "0", "4", "example.org"},
       })
    EXPECT_EQ(first(h.ask(setup)), "refused") << testing::PrintToString(setup);
  h.setUp();
  EXPECT_EQ(first(h.ask({"setup", "0", "0", "4"})), "refused") << "a second setup";

  // Grouped by operation. Besides wrong names and field counts, the entries cover text that is not
  // in its one accepted spelling (023, 2001:DB8::1), ports out of order or repeated (80 before 22,
  // 22 twice), sixteen ports at once, an address of the other family, and networks that are too
  // wide or touch loopback. In a batch, one bad address beside a good one must refuse the whole
  // request.
  std::vector<Fields> forged = {
      {},
      {"flush"},
      {"BLOCK", "192.0.2.1"},
      {"block"},
      {"block", "192.0.2.1", "192.0.2.2"},
      {"blockmany", "192.0.2.1", "127.0.0.1"},
      {"unblockmany", "2001:db8::1", "::/64"},
      {"rebuild", "now"},
      {"keephooks", ""},
      {"bind", "4", "", "2222", "0"},
      {"bind", "4", "", "0", "0"},
      {"bind", "4", "", "023", "0"},
      {"bind", "5", "", "23", "0"},
      {"bind", "4", "2001:db8::1", "23", "0"},
      {"bind", "6", "2001:DB8::1", "23", "0"},
      {"bind", "4", "192.0.2.1", "23", "1"},
      {"bind", "4", "example.org", "23", "0"},
      {"blockports", "192.0.2.1"},
      {"blockports", "192.0.2.1", "0"},
      {"blockports", "192.0.2.1", "65536"},
      {"blockports", "192.0.2.1", "80", "22"},
      {"blockports", "192.0.2.1", "22", "22"},
      {"blockports", "192.0.2.1", "022"},
      {"blockports", "127.0.0.1", "22"},
      {"unblockports", "192.0.2.1", "22", "-j", "ACCEPT"},
      {"blockports", "192.0.2.1", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12",
       "13", "14", "15", "16"},
      {"replacelist", "drop", "4"},
      {"replacelist", "a b", "4", "0", "192.0.2.0/24"},
      {"replacelist", "drop;flush", "4", "0"},
      {"replacelist", "drop", "5", "0"},
      {"replacelist", "drop", "4", "yes"},
      {"replacelist", "drop", "4", "0", "2001:db8::/32"},
      {"replacelist", "drop", "6", "0", "192.0.2.0/24"},
      {"replacelist", "drop", "4", "0", "192.0.2.1/24"},
      {"replacelist", "drop", "4", "0", "0.0.0.0/0"},
      {"replacelist", "drop", "4", "0", "10.0.0.0/7"},
      {"replacelist", "drop", "4", "0", "127.0.0.0/8"},
      {"replacelist", "drop", "4", "0", "127.0.0.1/32"},
      {"replacelist", "drop", "6", "0", "::/0"},
      {"replacelist", "drop", "6", "0", "::1/128"},
      {"removelist", ""},
      {"removelist", "drop", "more"},
      {"listpackets", "drop"},
  };
  // Never blocked: loopback, unspecified, multicast, and every hostile text.
  std::vector<std::string> sources = {"127.0.0.1", "127.1.2.3",  "::1",       "::ffff:127.0.0.1",
                                      "0.0.0.0",   "::",         "224.0.0.1", "ff02::1",
                                      "::/64",     "2001:DB8::1"};
  for (const std::string& s : testsupport::hostileAddresses()) sources.push_back(s);
  // Each text is tried with both operations, so the ten literals above alone make twenty requests.
  for (const std::string& s : sources)
    for (const char* op : {"block", "unblock"}) forged.push_back({op, s});
  Fields huge{"blockmany"};
  // One field is the operation, so kMaxBatch + 2 fields carry kMaxBatch + 1 addresses, one over
  // the limit.
  huge.resize(privsep::kMaxBatch + 2, "192.0.2.1");
  forged.push_back(huge);
  Fields hugeList{"replacelist", "drop", "4", "0"};
  // Four fields come before the networks, so kMaxListNetworks + 5 leaves one network too many.
  hugeList.resize(privsep::kMaxListNetworks + 5, "192.0.2.0/24");
  forged.push_back(hugeList);

  for (const Fields& request : forged) {
    // All requests use the same link, so a refusal must also leave it in step for the next one.
    const Fields reply = h.ask(request);
    // The cut keeps a failure on one of the two huge requests readable.
    EXPECT_EQ(first(reply), "refused") << testing::PrintToString(request).substr(0, 200);
  }
  EXPECT_TRUE(h.fake->calls().empty()) << testing::PrintToString(h.fake->calls());
  std::lock_guard<std::mutex> hold(h.linesMu);
  // At least, not exactly: the refusals around setup are in the log as well.
  EXPECT_GE(h.lines.size(), forged.size()) << "each refusal logged";
  EXPECT_NE(h.lines.back().find("WARN |"), std::string::npos);
}

TEST(Helper, GarbledRecordIsRefusedAndTheLinkStays) {
  Helper h;
  h.setUp();
  // A field whose length runs past its record.
  const std::string record(
      "\0\0\0\x08\0\0\0\x40"
      "abcd",
      12);
  // Written raw, past sendRecord. The record announces 8 bytes, which are all there: a field
  // length of 0x40, or 64, and then only four bytes of text. The size 12 is given because the text
  // holds NULs, and the literal is split so that "abcd" is not read as more hex digits after \x40.
  ASSERT_EQ(common::writeAll(h.ends[0], record), 0);
  common::Result<privsep::Received> got = privsep::receiveRecord(h.ends[0]);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(first(got->fields), "refused");
  // The outer length was true, so the helper knows where the next record starts and can go on.
  EXPECT_EQ(first(h.ask({"block", "192.0.2.1"})), "ok");
  EXPECT_EQ(h.fake->calls(), std::vector<std::string>{"block 192.0.2.1"});
}

TEST(Helper, RecordOverTheLimitEndsTheHelper) {
  Helper h;
  h.setUp();
  // A length of 0x7fffffff, about 2 GiB. Unlike the garbled field, this leaves no record boundary
  // to carry on from.
  const std::string head("\x7f\xff\xff\xff", 4);
  ASSERT_EQ(common::writeAll(h.ends[0], head + "garbage"), 0);
  // No reply is read here; the helper ends in its own time, so the test polls for it.
  EXPECT_TRUE(testsupport::waitUntil([&] { return h.ended.load(); }));
  EXPECT_TRUE(h.fake->calls().empty());
}

// The blocker's view: RemoteFirewall over the link behaves as the
// firewall behind it, failures' texts included.
TEST(Helper, RemoteFirewallPassesCallsAndTexts) {
  Helper h;
  // The helper sees end of file only when every copy of this end is closed, and ~Helper waits for
  // that. client and up are declared after h, so they are destroyed before it.
  int daemonEnd = dup(h.ends[0]);
  auto client = std::make_shared<privsep::Client>(daemonEnd, h.logger);
  firewall::Mode mode;
  mode.trusted.push_back(*common::parseNetwork("10.0.0.0/8"));
  common::Result<firewall::Up> up = privsep::setUpRemote(client, mode, 5);
  ASSERT_TRUE(up.ok()) << up.error();
  EXPECT_FALSE(up->ipv6);
  firewall::Firewall& fw = *up->firewall;
  EXPECT_EQ(fw.maxBatch(firewall::Change::block), h.fake->maxBatch(firewall::Change::block));
  EXPECT_EQ(fw.maxBatch(firewall::Change::unblock), h.fake->maxBatch(firewall::Change::unblock));
  EXPECT_EQ(fw.maxBatch(firewall::Change::unblock), h.fake->maxBatch(firewall::Change::unblock));
  // The 5 is the one given to setUpRemote above.
  EXPECT_EQ(h.logger.loglevel, 5);

  // Makes the fake fail for this address with a text that must come back word for word. The
  // failing call is still recorded.
  h.fake->failAddress("192.0.2.9", "exit status 4");
  EXPECT_TRUE(fw.block("192.0.2.1").ok());
  EXPECT_TRUE(fw.blockMany({"192.0.2.2", "2001:db8::/64"}).ok());
  EXPECT_TRUE(fw.unblockMany({}).ok());
  firewall::Result failed = fw.unblock("192.0.2.9");
  EXPECT_EQ(failed.error(), "exit status 4");
  EXPECT_FALSE(fw.block("127.0.0.1").ok());
  EXPECT_EQ(fw.check({"192.0.2.1"}), "");
  EXPECT_TRUE(fw.rebuild().ok());
  EXPECT_TRUE(fw.blockPorts("192.0.2.3", {22, 80}).ok());
  EXPECT_TRUE(fw.unblockPorts("192.0.2.3", {22, 80}).ok());
  // The fake has no lists: its "not supported" comes back as it is.
  EXPECT_EQ(
      fw.replaceList("drop", false, {*common::parseNetwork("198.51.100.0/24")}, false).error(),
      "block lists are not supported by this firewall");
  EXPECT_TRUE(fw.listPackets().empty());
  // Exact and in order. The empty batch and the refused loopback address leave no entry, nor do
  // check, rebuild and replaceList.
  EXPECT_EQ(h.fake->calls(),
            (std::vector<std::string>{"block 192.0.2.1", "blockMany 192.0.2.2 2001:db8::/64",
                                      "unblock 192.0.2.9", "blockPorts 192.0.2.3 22,80",
                                      "unblockPorts 192.0.2.3 22,80"}));
}

// What the daemon's main process is left with after the split: run in a
// child, since the drop cannot be undone.
TEST(Drop, MainProcessCannotChangeTheFirewall) {
  // An ordinary user is normally denied raw sockets and port 23 anyway, so without root the checks
  // would not show what the drop does.
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int step = 10;
    // Exits when its argument is true, so each call is given the condition that must not hold. The
    // exit code is 10 plus the number of the check: the third one exits with 13, and the parent
    // prints 3. The child reports this way because a gtest failure recorded in it would not reach
    // the parent.
    const auto fails = [&](bool ok) {
      ++step;
      if (ok) _exit(step);
    };
    fails(!privsep::dropAll().ok());
    fails(!privsep::filterMain().ok());
    fails(privsep::effectiveCapabilities() != 0);
    int nl = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
    // EPERM is asked for by name, so that a kernel without this protocol does not pass for a
    // refusal.
    fails(nl >= 0 || errno != EPERM);
    fails(socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW) >= 0);
    char* argv[] = {const_cast<char*>("/usr/sbin/iptables"), const_cast<char*>("-F"), nullptr};
    // execv returns only on failure. The errno then tells a refusal from a program that is not
    // there.
    execv(argv[0], argv);
    fails(errno != EPERM);
    // No honeypot port below 1024 of its own.
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(23);
    fails(bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit code, so it fails here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the check that failed: " << WEXITSTATUS(status) - 10;
}

// The helper's filter: it runs programs (the firewall's), but reaches out
// nowhere and serves no one.
TEST(Drop, HelperFilterKeepsItToTheFirewall) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int step = 10;
    const auto fails = [&](bool bad) {
      ++step;
      if (bad) _exit(step);
    };
    // Only the filter is put in place, without dropAll, so the process keeps whatever privileges
    // the test was started with.
    fails(!privsep::filterHelper().ok());
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(9);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Nothing has to listen on port 9: without the filter the usual answer would be ECONNREFUSED,
    // and EPERM tells the two apart.
    fails(connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 || errno != EPERM);
    fails(listen(s, 1) == 0 || errno != EPERM);
    fails(socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0) >= 0 || errno != EPERM);
    // The reverse of the main process's check: the same netfilter socket must open here, since the
    // helper is the one that changes the firewall.
    fails(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER) < 0);
    fails(testsupport::run("/bin/true", {}).status != 0);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the check that failed: " << WEXITSTATUS(status) - 10;
}

// The helper lends a bound low port; the caller listens on it.
TEST(Helper, BindsLowPorts) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  Helper h;
  h.setUp();
  int fd = -1;
  ASSERT_EQ(first(h.ask({"bind", "4", "127.0.0.1", "23", "0"}, &fd)), "ok");
  ASSERT_GE(fd, 0);
  // The descriptor arrives bound but not listening, so this has to come before the connection is
  // tried.
  ASSERT_EQ(listen(fd, 8), 0);
  EXPECT_TRUE(testsupport::connectsTo(23));
  // Closed before fd is reused for the next bind.
  close(fd);
  EXPECT_EQ(first(h.ask({"bind", "6", "", "24", "1"}, &fd)), "ok");
  close(fd);
}

}  // namespace
