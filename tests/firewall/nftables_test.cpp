// Runs the real libnftables and /usr/sbin/nft; every test program runs in a
// private network namespace, so only that namespace's ruleset changes. The
// traffic tests add namespaces of their own (an attacker, and a host behind
// this one) joined by veth pairs, and remove them at the end.
#include "firewall/nftables.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>
#include <thread>

#include "support/support.h"

using firewall::Nftables;
using firewall::Result;
using testsupport::run;
using testsupport::splitLines;

namespace {

const std::string kNft = "/usr/sbin/nft";

// Runs nft and returns its output. A failing status is recorded as a non-fatal failure, since a
// function that returns a value cannot use ASSERT.
std::string nft(const std::vector<std::string>& args) {
  testsupport::RunResult r = run(kNft, args);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// The ruleset without counter values.
std::string ruleset() { return nft({"-s", "list", "ruleset"}); }

// The elements of one set of table inet ulvo.
std::set<std::string> members(const std::string& set) { return testsupport::nftSetElements(set); }

std::string address(uint32_t n) {
  return "10." + std::to_string((n >> 16) & 255) + "." + std::to_string((n >> 8) & 255) + "." +
         std::to_string(n & 255);
}

// Returns null after recording the error, so callers must check the pointer before they use it.
std::unique_ptr<Nftables> open() {
  common::Result<std::unique_ptr<Nftables>> fw = firewall::openNftables();
  EXPECT_TRUE(fw.ok()) << fw.error();
  return fw.ok() ? std::move(fw).value() : nullptr;
}

// Written exactly as nft lists it, tabs included, with counters bare because ruleset() passes -s.
// The allow rules stand before the reject rules, so an address in both sets is accepted.
const std::string kInputChain =
    "\tchain input {\n"
    "\t\ttype filter hook input priority filter - 10; policy accept;\n"
    "\t\tip saddr @ulvo4_allow accept\n"
    "\t\tip6 saddr @ulvo6_allow accept\n"
    "\t\tip saddr @ulvo4 counter reject with icmp port-unreachable\n"
    "\t\tip6 saddr @ulvo6 counter reject with icmpv6 port-unreachable\n"
    "\t}\n";
// Only the allow sets carry the interval flag and can hold ranges. The block sets hold single
// addresses, which is why blocked prefixes need sets of their own.
const std::string kSets =
    "table inet ulvo {\n"
    "\tset ulvo4 {\n\t\ttype ipv4_addr\n\t}\n\n"
    "\tset ulvo6 {\n\t\ttype ipv6_addr\n\t}\n\n"
    "\tset ulvo4_allow {\n\t\ttype ipv4_addr\n\t\tflags interval\n\t\tauto-merge\n\t}\n\n"
    "\tset ulvo6_allow {\n\t\ttype ipv6_addr\n\t\tflags interval\n\t\tauto-merge\n\t}\n\n";

// The forward chain is the input chain with two words changed. The first replace renames the
// chain, so the second find reaches the next "input", the one after "hook".
std::string expectedTable(bool forward) {
  std::string forwardChain = kInputChain;
  forwardChain.replace(forwardChain.find("input"), 5, "forward");
  forwardChain.replace(forwardChain.find("input"), 5, "forward");
  return kSets + kInputChain + (forward ? "\n" + forwardChain : "") + "}\n";
}

// Every test starts and ends with an empty ruleset. The fixture opens the handle but leaves setUp
// to the tests, because one of them needs the table to be absent.
class NftablesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    nft({"flush", "ruleset"});
    fw = open();
    ASSERT_NE(fw, nullptr);
  }
  void TearDown() override { nft({"flush", "ruleset"}); }

  void expectOk(const Result& r) { EXPECT_TRUE(r.ok()) << r.error(); }

  std::unique_ptr<Nftables> fw;
};

TEST_F(NftablesTest, SetUpReplacesTheTableAndFollowsTheForwardOption) {
  // A table of the same name left by someone else: other set flags, an
  // element, a chain of its own. All of it goes.
  ASSERT_EQ(run("/bin/sh", {"-c",
                            "echo 'table inet ulvo { set ulvo4 { type ipv4_addr; flags interval; "
                            "elements = { 10.0.0.0/8 }; }; chain junk { }; }' | " +
                                kNft + " -f -"})
                .status,
            0);
  // Comparing the complete ruleset, not just the sets, shows that the foreign chain, the interval
  // flag and the old element are all gone.
  expectOk(fw->setUp(false));
  EXPECT_EQ(ruleset(), expectedTable(false));

  expectOk(fw->blockMany({"192.0.2.1", "2001:db8::1"}));
  expectOk(fw->setUp(true));
  EXPECT_EQ(ruleset(), expectedTable(true)) << "sets emptied, forward chain added";

  // The /64 brings a set of its own into the table. The expected text has only the four basic
  // sets, so a prefix set left behind would fail the comparison.
  expectOk(fw->blockMany({"192.0.2.1", "2001:db8::1", "2001:db8:1:2::/64"}));
  expectOk(fw->setUp(false));
  EXPECT_EQ(ruleset(), expectedTable(false)) << "forward chain and the prefix set gone";

  // What the ruleset text of the header says is what setUp loads.
  nft({"flush", "ruleset"});
  // printf with '%s' hands the text to nft unchanged, without treating backslashes or percent
  // signs in it as format.
  ASSERT_EQ(run("/bin/sh",
                {"-c", "printf '%s' '" + firewall::nftTableText(true) + "' | " + kNft + " -f -"})
                .status,
            0);
  EXPECT_EQ(ruleset(), expectedTable(true));
}

TEST_F(NftablesTest, BlockAddsAndUnblockDeletesOneElement) {
  expectOk(fw->setUp(false));
  expectOk(fw->block("192.0.2.7"));
  expectOk(fw->block("198.51.100.1"));
  expectOk(fw->block("192.0.2.7"));  // already there: still a success
  EXPECT_EQ(members("ulvo4"), (std::set<std::string>{"192.0.2.7", "198.51.100.1"}));

  expectOk(fw->unblock("192.0.2.7"));
  EXPECT_EQ(members("ulvo4"), std::set<std::string>{"198.51.100.1"});
  // Deleting is not idempotent as adding is: the second unblock of the same address reports an
  // error and leaves the other element in place.
  Result again = fw->unblock("192.0.2.7");
  EXPECT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "Could not process rule: No such file or directory");
  EXPECT_EQ(members("ulvo4"), std::set<std::string>{"198.51.100.1"});
}

// The check reads every set's elements from one listing, where nft wraps
// long element lists over lines: each element deleted by hand is found,
// whichever set and wherever in the listing it stood.
TEST_F(NftablesTest, CheckFindsEveryElementDeletedByHand) {
  expectOk(fw->setUp(false));
  std::vector<std::string> blocked;
  for (uint32_t n = 1; n <= 300; ++n) blocked.push_back(address(n));
  blocked.insert(blocked.end(), {"2001:db8::7", "::ffff:192.0.2.9", "2001:db8:1:1::/64",
                                 "2001:db8:1:2::/64", "2001:db8:5::/48"});
  expectOk(fw->blockMany(blocked));
  EXPECT_EQ(fw->check(blocked), "");
  struct Case {
    std::string set, element, found;
  };
  const std::vector<Case> cases{
      {"ulvo4", "10.0.0.1", "set ulvo4 holds 299 of 300 blocks"},
      {"ulvo4", "10.0.1.44", "set ulvo4 holds 298 of 300 blocks"},
      {"ulvo6", "::ffff:192.0.2.9", "set ulvo6 holds 1 of 2 blocks"},
      {"ulvo6_64", "2001:db8:1:2::", "set ulvo6_64 holds 1 of 2 blocks"},
      {"ulvo6_48", "2001:db8:5::", "set ulvo6_48 lost its elements"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.element);
    nft({"delete", "element", "inet", "ulvo", c.set, "{", c.element, "}"});
    const std::string now = fw->check(blocked);
    EXPECT_NE(now.find(c.found), std::string::npos) << now;
  }
  EXPECT_EQ(fw->check({"10.0.0.2", "2001:db8:1:1::/64"}), "") << "only blocked sources count";
}

// Right after a batch this large the kernel is still resizing the set's
// hash table, and a listing then may lack thousands of its elements: the
// check finds nothing missing all the same.
TEST_F(NftablesTest, CheckRightAfterALargeBatchFindsNothingMissing) {
  std::vector<std::string> blocked;
  for (uint32_t n = 0; n < 100000; ++n) blocked.push_back(address(n));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    expectOk(fw->setUp(false));
    expectOk(fw->blockMany(blocked));
    EXPECT_EQ(fw->check(blocked), "");
  }
}

TEST_F(NftablesTest, WithoutTheTableEveryChangeFailsButEmptyBatchesRunNothing) {
  // An empty batch succeeds even though there is no table, while the single block below fails for
  // want of one.
  expectOk(fw->blockMany({}));
  expectOk(fw->unblockMany({}));
  Result r = fw->block("192.0.2.7");
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "No such file or directory");
  EXPECT_EQ(ruleset(), "");
}

TEST_F(NftablesTest, BatchesAreOneTransactionEach) {
  expectOk(fw->setUp(false));
  std::vector<std::string> ips;
  for (uint32_t i = 0; i < 10000; ++i) ips.push_back(address(i));
  expectOk(fw->blockMany(ips));
  EXPECT_EQ(members("ulvo4"), std::set<std::string>(ips.begin(), ips.end()));

  // One address that is not there and nothing is deleted.
  std::vector<std::string> half(ips.begin(), ips.begin() + 5000);
  std::vector<std::string> withMissing = half;
  withMissing.push_back("192.0.2.99");
  // 5000 addresses that are present plus one that is not. The count stays at 10000 because the
  // failing element undoes the deletion of the others.
  Result r = fw->unblockMany(withMissing);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Could not process rule: No such file or directory");
  EXPECT_EQ(members("ulvo4").size(), 10000u);

  expectOk(fw->unblockMany(half));
  EXPECT_EQ(members("ulvo4"), std::set<std::string>(ips.begin() + 5000, ips.end()));
}

TEST_F(NftablesTest, Ipv6AddressesAndPrefixes) {
  expectOk(fw->setUp(true));
  // A /128 is stored as a plain address in ulvo6, in canonical spelling. 2001:db8:1:2::5 lies
  // inside the /64 of the same batch but still gets its own element.
  expectOk(fw->blockMany({"192.0.2.1", "2001:db8::1", "2001:DB8:0::7/128", "2001:db8:1:2::/64",
                          "2001:db8:1:2::5", "2001:db8:ff::/48"}));
  // The /64 set exists already, so this call must only add an element, not a second rule. The rule
  // count below depends on it.
  expectOk(fw->block("2001:db8:1:3::/64"));
  EXPECT_EQ(members("ulvo4"), std::set<std::string>{"192.0.2.1"});
  EXPECT_EQ(members("ulvo6"),
            (std::set<std::string>{"2001:db8::1", "2001:db8::7", "2001:db8:1:2::5"}));
  // The elements are bare network addresses, and the prefix length is carried by the name of the
  // set.
  EXPECT_EQ(members("ulvo6_64"), (std::set<std::string>{"2001:db8:1:2::", "2001:db8:1:3::"}));
  EXPECT_EQ(members("ulvo6_48"), std::set<std::string>{"2001:db8:ff::"});

  // One rule per prefix set in each chain, made once.
  const std::string rules = nft({"-s", "list", "table", "inet", "ulvo"});
  // setUp(true) made two chains, so each prefix length must show its rule twice: once in input and
  // once in forward. Another pair for the second /64 would raise the count to 4.
  for (const std::string rule :
       {"ip6 saddr & ffff:ffff:ffff:ffff:: == @ulvo6_64 counter reject with icmpv6 "
        "port-unreachable",
        "ip6 saddr & ffff:ffff:ffff:: == @ulvo6_48 counter reject with icmpv6 port-unreachable"}) {
    size_t count = 0;
    for (const std::string& line : splitLines(rules))
      if (line == "\t\t" + rule) ++count;
    EXPECT_EQ(count, 2u) << rule << "\n" << rules;
  }

  // The /128 was blocked in another spelling, so this works only because both forms parse to the
  // same element.
  expectOk(fw->unblockMany({"2001:db8:1:2::/64", "2001:db8::7/128"}));
  expectOk(fw->unblock("2001:db8:ff::/48"));
  // 2001:db8:1:2::5 stays blocked after the /64 around it is removed, since the two are separate
  // elements.
  EXPECT_EQ(members("ulvo6"), (std::set<std::string>{"2001:db8::1", "2001:db8:1:2::5"}));
  EXPECT_EQ(members("ulvo6_64"), std::set<std::string>{"2001:db8:1:3::"});
  EXPECT_EQ(members("ulvo6_48"), std::set<std::string>{});
  // A prefix length never blocked has no set to delete from.
  EXPECT_FALSE(fw->unblock("2001:db8::/32").ok());
}

TEST(ParseElement, AcceptedFormsComeOutCanonical) {
  struct Case {
    std::string in, text, set;
  };
  // The set follows from the form: ulvo4 for IPv4, ulvo6 for a bare IPv6 address or a /128, and
  // ulvo6_N for a shorter prefix of length N. An IPv4-mapped address counts as IPv6. /0 and /1 are
  // the short end of the range.
  for (const Case& c : std::vector<Case>{
           {"192.0.2.1", "192.0.2.1", "ulvo4"},
           {"0.0.0.0", "0.0.0.0", "ulvo4"},
           {"2001:db8::1", "2001:db8::1", "ulvo6"},
           {"2001:0DB8:0:0::1", "2001:db8::1", "ulvo6"},
           {"::ffff:192.0.2.1", "::ffff:192.0.2.1", "ulvo6"},
           {"2001:db8::1/128", "2001:db8::1", "ulvo6"},
           {"2001:db8:1:2::/64", "2001:db8:1:2::", "ulvo6_64"},
           {"::/0", "::", "ulvo6_0"},
           {"8000::/1", "8000::", "ulvo6_1"},
       }) {
    SCOPED_TRACE(c.in);
    std::optional<firewall::Element> e = firewall::parseElement(c.in);
    // Fatal, because the lines below dereference the optional.
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->text, c.text);
    EXPECT_EQ(e->set, c.set);
  }
}

// Texts that must never get into a command: each would change the ruleset
// or break the command if it did. The shared table, and what an nft
// command or its JSON form would make something of.
std::vector<std::string> hostile() {
  std::vector<std::string> texts = testsupport::hostileAddresses();
  // The text with an embedded NUL needs its length given: 7 characters, the NUL and 13 more make
  // 21. Without it the string would end at the NUL and be the valid 1.2.3.4.
  for (const std::string& text : {
           std::string("1.2.3.4; flush ruleset"),
           std::string("1.2.3.4 }"),
           std::string("1.2.3.4\"]}}, {\"flush\": {\"ruleset\": null}}]}"),
           std::string("1.2.3.4\n"),
           std::string("1.2.3.4\nflush ruleset"),
           std::string(" 1.2.3.4"),
           std::string("1.2.3.4\0flush ruleset", 21),
           std::string("::1%eth0"),
           std::string("1.2.3.4/24"),
           std::string("01.2.3.4"),
           std::string("1.2.3"),
           std::string("2001:db8::1/64"),  // host bits set
           std::string("2001:db8::/064"),
           std::string("2001:db8::/"),
           std::string("2001:db8::/ 64"),
           std::string("2001:db8::/64/64"),
           std::string(40, '1') + "::1",
       })
    texts.push_back(text);
  return texts;
}

TEST_F(NftablesTest, BadAddressesNeverReachATransaction) {
  expectOk(fw->setUp(true));
  // One address is blocked beforehand so that the unblockMany batch below has a valid element it
  // could wrongly delete.
  expectOk(fw->block("192.0.2.1"));
  const std::string before = ruleset();
  for (const std::string& bad : hostile()) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(firewall::parseElement(bad).has_value());
    const std::string error = "invalid address \"" + bad + "\"";
    for (const Result& r : {fw->block(bad), fw->unblock(bad), fw->blockMany({"192.0.2.2", bad}),
                            fw->unblockMany({"192.0.2.1", bad})}) {
      EXPECT_FALSE(r.ok());
      EXPECT_EQ(r.error(), error);
    }
  }
  // One comparison after all the texts is enough, as any change made along the way would still
  // show.
  EXPECT_EQ(ruleset(), before);
}

TEST_F(NftablesTest, CallsFromSeveralThreads) {
  expectOk(fw->setUp(false));
  std::vector<std::thread> threads;
  std::vector<bool> ok(4, true);
  for (uint32_t t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (uint32_t i = 0; i < 50; ++i) {
        // The thread number fills the third octet and i the last, so thread 3 ends at 10.0.3.49.
        // No two threads share an address, and 4 * 50 gives the 200 elements expected in each set.
        const std::string ip = address(t << 8 | i);
        if (!fw->block(ip).ok() ||
            !fw->block("2001:db8:" + std::to_string(t) + ":" + std::to_string(i) + "::/64").ok())
          ok[t] = false;
      }
    });
  // The results are read only after every thread has been joined.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(std::count(ok.begin(), ok.end(), true), 4);
  EXPECT_EQ(members("ulvo4").size(), 200u);
  EXPECT_EQ(members("ulvo6_64").size(), 200u);
}

// ---------------------------------------------------------------------------
// Traffic: an attacker namespace on a veth pair to this one (the server),
// and a host namespace behind the server that it forwards to.
//
//   attacker  198.51.100.2, .3          server (this namespace)  198.51.100.1
//             2001:db8:1:2::2, :3::2                             2001:db8:1:2::1, :3::1
//   host      192.0.2.2  ------------------------------------->  192.0.2.1

const char* const kServerMac = "02:00:00:00:00:01";
// Both link addresses are fixed so that each side's neighbour entries can name the other's in
// advance.
const char* const kAttackerMac = "02:00:00:00:00:02";

// The values travel as int through inNamespace and index the names in operator<<, so the order
// here and there must match.
enum class Outcome { kConnected, kRefused, kTimedOut, kError };

// Lets a failed EXPECT_EQ print the outcome as a word.
std::ostream& operator<<(std::ostream& os, Outcome o) {
  const char* names[] = {"connected", "refused", "timed out", "error"};
  return os << names[static_cast<int>(o)];
}

// Opens without O_CREAT, so a missing setting is reported, and expects a single write to take the
// whole value. It returns void because ASSERT requires that.
void writeProc(const std::string& path, const std::string& value) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, value.data(), value.size()), static_cast<ssize_t>(value.size())) << path;
  ::close(fd);
}

void ip(const std::vector<std::string>& args) {
  testsupport::RunResult r = run("/sbin/ip", args);
  ASSERT_EQ(r.status, 0) << "ip";
}

// The namespaces and links are built once for the suite, while the ruleset, the handle and the
// listeners are new for each test.
class TrafficTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Named namespaces are files under /run/netns, which a private network namespace does not
    // hide, so the process id keeps parallel runs apart. It also keeps interface names short, as
    // Linux allows them 15 characters.
    const std::string id = std::to_string(getpid());
    attacker = "ulvo-nft-" + id + "-a";
    host = "ulvo-nft-" + id + "-h";
    ip({"netns", "add", attacker});
    ip({"netns", "add", host});
    // Each veth pair is created with its far end already inside the other namespace, so no later
    // move is needed.
    ip({"link", "add", "nfs" + id, "type", "veth", "peer", "name", "nfa" + id, "netns", attacker});
    ip({"link", "add", "nft" + id, "type", "veth", "peer", "name", "nfh" + id, "netns", host});
    ip({"addr", "add", "198.51.100.1/24", "dev", "nfs" + id});
    // nodad skips duplicate address detection. Otherwise the address would be tentative for a
    // while and could not be bound yet.
    ip({"addr", "add", "2001:db8:1:2::1/64", "dev", "nfs" + id, "nodad"});
    ip({"addr", "add", "2001:db8:1:3::1/64", "dev", "nfs" + id, "nodad"});
    ip({"addr", "add", "192.0.2.1/24", "dev", "nft" + id});
    // Two IPv4 addresses, and below two IPv6 networks, let a test block one source and use the
    // other as a control over the same link.
    ip({"-n", attacker, "addr", "add", "198.51.100.2/24", "dev", "nfa" + id});
    ip({"-n", attacker, "addr", "add", "198.51.100.3/24", "dev", "nfa" + id});
    ip({"-n", attacker, "addr", "add", "2001:db8:1:2::2/64", "dev", "nfa" + id, "nodad"});
    ip({"-n", attacker, "addr", "add", "2001:db8:1:3::2/64", "dev", "nfa" + id, "nodad"});
    ip({"-n", host, "addr", "add", "192.0.2.2/24", "dev", "nfh" + id});
    // A blocked neighbour's neighbour discovery is rejected as well
    // (ip6tables' REJECT in INPUT does the same): the two sides know each
    // other's link addresses beforehand, so the SYN and the ICMPv6 error
    // can pass.
    ip({"link", "set", "nfs" + id, "address", kServerMac});
    ip({"-n", attacker, "link", "set", "nfa" + id, "address", kAttackerMac});
    // Permanent entries do not expire, so no neighbour discovery has to pass the rules. IPv4 needs
    // none of this, because ARP does not go through an inet table.
    for (const char* addr : {"2001:db8:1:2::2", "2001:db8:1:3::2"})
      ip({"neigh", "add", addr, "lladdr", kAttackerMac, "dev", "nfs" + id, "nud", "permanent"});
    for (const char* addr : {"2001:db8:1:2::1", "2001:db8:1:3::1"})
      ip({"-n", attacker, "neigh", "add", addr, "lladdr", kServerMac, "dev", "nfa" + id, "nud",
          "permanent"});
    for (const std::string& link : {"nfs" + id, "nft" + id}) ip({"link", "set", link, "up"});
    ip({"-n", attacker, "link", "set", "nfa" + id, "up"});
    ip({"-n", host, "link", "set", "nfh" + id, "up"});
    // Forwarded connections need both routes: this one towards the host's network, and the default
    // route on the host for the replies.
    ip({"-n", attacker, "route", "add", "192.0.2.0/24", "via", "198.51.100.1"});
    ip({"-n", host, "route", "add", "default", "via", "192.0.2.1"});
    // This namespace's own settings: it forwards, and answers every
    // rejected connection (ICMP errors are rate limited by default).
    writeProc("/proc/sys/net/ipv4/ip_forward", "1");
    writeProc("/proc/sys/net/ipv4/icmp_ratelimit", "0");
    writeProc("/proc/sys/net/ipv6/icmp/ratelimit", "0");
  }

  static void TearDownTestSuite() {
    // Uses run and ignores the status, so the second namespace is deleted even if the first fails.
    // Deleting a namespace destroys its veth end and with it the peer on this side.
    run("/sbin/ip", {"netns", "del", attacker});
    run("/sbin/ip", {"netns", "del", host});
  }

  void SetUp() override {
    nft({"flush", "ruleset"});
    fw = open();
    ASSERT_NE(fw, nullptr);
    // Two IPv4 ports, so a test can show that a block covers more than one port. Port numbers are
    // chosen by the kernel and differ from run to run.
    serverPort4 = listenIn("", "0.0.0.0");
    serverPort4b = listenIn("", "0.0.0.0");
    serverPort6 = listenIn("", "::");
    hostPort = listenIn(host, "0.0.0.0");
  }

  void TearDown() override {
    for (int fd : listeners) ::close(fd);
    nft({"flush", "ruleset"});
  }

  // Runs fn on a thread inside namespace name ("" for this one): a socket
  // made there stays in that namespace.
  static int inNamespace(const std::string& name, const std::function<int()>& fn) {
    if (name.empty()) return fn();
    // Stays -1 if the namespace cannot be entered, which listenIn then reports as a bad
    // descriptor.
    int result = -1;
    // setns moves only the calling thread, so a short-lived thread enters the namespace and the
    // test's own thread never leaves this one.
    std::thread t([&] {
      int ns = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
      if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) return;
      ::close(ns);
      result = fn();
    });
    // The thread writes result by reference, so it must have ended before the value is returned.
    t.join();
    return result;
  }

  // A colon in the text selects IPv6. The length is passed back because bind and connect need the
  // size for that family, not that of the larger storage.
  static sockaddr_storage sockaddrOf(const std::string& text, int port, socklen_t* len) {
    sockaddr_storage ss{};
    if (text.find(':') == std::string::npos) {
      auto* in = reinterpret_cast<sockaddr_in*>(&ss);
      in->sin_family = AF_INET;
      in->sin_port = htons(static_cast<uint16_t>(port));
      inet_pton(AF_INET, text.c_str(), &in->sin_addr);
      *len = sizeof(sockaddr_in);
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
      in6->sin6_family = AF_INET6;
      in6->sin6_port = htons(static_cast<uint16_t>(port));
      inet_pton(AF_INET6, text.c_str(), &in6->sin6_addr);
      *len = sizeof(sockaddr_in6);
    }
    return ss;
  }

  // A TCP listener on a free port of address in namespace ns; its port.
  int listenIn(const std::string& ns, const std::string& addr) {
    int fd = inNamespace(ns, [&] {
      socklen_t len = 0;
      // Port 0 makes bind choose a free port, which getsockname reads back below.
      sockaddr_storage ss = sockaddrOf(addr, 0, &len);
      int s = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int one = 1;
      // Keeps the "::" listener to IPv6 only, so it does not take IPv4 connections too.
      if (ss.ss_family == AF_INET6) setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
      // Nothing ever calls accept: the kernel completes the handshake for a listening socket, and
      // that is all connectFrom waits for. The backlog of 64 holds those connections.
      if (::bind(s, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(s, 64) != 0) {
        ::close(s);
        return -1;
      }
      return s;
    });
    EXPECT_GE(fd, 0);
    // The descriptor is kept open here until TearDown, as closing it would free the port during
    // the test.
    listeners.push_back(fd);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    return ntohs(ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                         : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  }

  // A TCP connection from the attacker namespace, from address source.
  static Outcome connectFrom(const std::string& source, const std::string& dest, int port) {
    int outcome = inNamespace(attacker, [&] {
      socklen_t len = 0;
      sockaddr_storage from = sockaddrOf(source, 0, &len);
      // Overwrites the length from the line before, so source and destination must be of the same
      // family for the bind below to get the right one.
      sockaddr_storage to = sockaddrOf(dest, port, &len);
      int s = ::socket(to.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&from), len) != 0)
        return static_cast<int>(Outcome::kError);
      // The socket is non-blocking, so connect normally returns EINPROGRESS and poll sets the
      // limit of 5000 ms, instead of the kernel's much longer SYN retries.
      int rc = ::connect(s, reinterpret_cast<sockaddr*>(&to), len);
      if (rc != 0 && errno == EINPROGRESS) {
        pollfd p{s, POLLOUT, 0};
        if (::poll(&p, 1, 5000) != 1) {
          ::close(s);
          return static_cast<int>(Outcome::kTimedOut);
        }
        int err = 0;
        socklen_t errLen = sizeof err;
        // Writability only says that the attempt has ended; SO_ERROR says how. rc and errno are
        // then set as a blocking connect would leave them, so one path below handles both cases.
        getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &errLen);
        rc = err == 0 ? 0 : -1;
        errno = err;
      }
      // Saved before close, which may change errno.
      const int err = errno;
      ::close(s);
      if (rc == 0) return static_cast<int>(Outcome::kConnected);
      // Linux reports a port-unreachable error during the handshake as ECONNREFUSED, the same as
      // the reset from a closed port. The tests therefore also read the rule counters to tell who
      // refused.
      return static_cast<int>(err == ECONNREFUSED ? Outcome::kRefused : Outcome::kError);
    });
    return static_cast<Outcome>(outcome);
  }

  // Packets the rule on set has rejected in chain.
  static long rejected(const std::string& chain, const std::string& set) {
    // Lists without -s so that the counters appear. Text such as "@ulvo4 counter packets 2 bytes
    // 120" yields 2: 8 is the length of "packets ", and stol stops at the next space.
    for (const std::string& line : splitLines(nft({"list", "chain", "inet", "ulvo", chain}))) {
      // The space after the set name keeps ulvo6 from matching the rule of ulvo6_64.
      if (line.find("@" + set + " counter packets ") == std::string::npos) continue;
      return std::stol(line.substr(line.find("packets ") + 8));
    }
    // No such rule gives -1, so a test that expects 0 also proves that the rule exists.
    return -1;
  }

  static std::string attacker, host;
  std::unique_ptr<Nftables> fw;
  std::vector<int> listeners;
  int serverPort4 = 0, serverPort4b = 0, serverPort6 = 0, hostPort = 0;
};

std::string TrafficTest::attacker;
std::string TrafficTest::host;

TEST_F(TrafficTest, BlockedSourceIsRefusedOnAnyPortOthersConnect) {
  // Connects before there is any table, so a later refusal comes from the rules and not from a
  // broken link.
  ASSERT_EQ(connectFrom("198.51.100.2", "198.51.100.1", serverPort4), Outcome::kConnected);
  ASSERT_TRUE(fw->setUp(false).ok());
  ASSERT_TRUE(fw->block("198.51.100.2").ok());
  EXPECT_EQ(connectFrom("198.51.100.2", "198.51.100.1", serverPort4), Outcome::kRefused);
  EXPECT_EQ(connectFrom("198.51.100.2", "198.51.100.1", serverPort4b), Outcome::kRefused);
  EXPECT_EQ(connectFrom("198.51.100.3", "198.51.100.1", serverPort4), Outcome::kConnected);
  // Two refused connections, one to each port, give at least two counted packets.
  EXPECT_GE(rejected("input", "ulvo4"), 2) << "the set's rule did the refusing";

  ASSERT_TRUE(fw->unblock("198.51.100.2").ok());
  EXPECT_EQ(connectFrom("198.51.100.2", "198.51.100.1", serverPort4), Outcome::kConnected);
}

TEST_F(TrafficTest, BlockedIpv6AddressAndPrefix) {
  ASSERT_TRUE(fw->setUp(false).ok());
  ASSERT_TRUE(fw->block("2001:db8:1:2::2").ok());
  EXPECT_EQ(connectFrom("2001:db8:1:2::2", "2001:db8:1:2::1", serverPort6), Outcome::kRefused);
  EXPECT_EQ(connectFrom("2001:db8:1:3::2", "2001:db8:1:3::1", serverPort6), Outcome::kConnected);
  // Over veth the ICMP error can come back while connect still holds the
  // socket; TCP then waits for its second SYN (a second rejection, a
  // second later). Seen with IPv6; counts are lower bounds throughout.
  EXPECT_GE(rejected("input", "ulvo6"), 1);

  // The roles are swapped: the address blocked so far is freed and the other network is blocked as
  // a prefix, so both outcomes must turn round.
  ASSERT_TRUE(fw->unblock("2001:db8:1:2::2").ok());
  ASSERT_TRUE(fw->block("2001:db8:1:3::/64").ok());
  EXPECT_EQ(connectFrom("2001:db8:1:2::2", "2001:db8:1:2::1", serverPort6), Outcome::kConnected);
  EXPECT_EQ(connectFrom("2001:db8:1:3::2", "2001:db8:1:3::1", serverPort6), Outcome::kRefused);
  EXPECT_GE(rejected("input", "ulvo6_64"), 1);
  EXPECT_EQ(rejected("input", "ulvo4"), 0);
}

TEST_F(TrafficTest, ForwardedTrafficIsRejectedOnlyWithTheForwardChain) {
  ASSERT_TRUE(fw->setUp(true).ok());
  ASSERT_TRUE(fw->block("198.51.100.2").ok());
  // The destination is behind this host, so the packets pass the forward hook and not input, as
  // the two counters below confirm.
  EXPECT_EQ(connectFrom("198.51.100.2", "192.0.2.2", hostPort), Outcome::kRefused);
  EXPECT_EQ(connectFrom("198.51.100.3", "192.0.2.2", hostPort), Outcome::kConnected);
  EXPECT_GE(rejected("forward", "ulvo4"), 1);
  EXPECT_EQ(rejected("input", "ulvo4"), 0);

  // Without it, only traffic to this host itself is rejected.
  ASSERT_TRUE(fw->setUp(false).ok());
  // Needed again, because setUp replaces the table and empties its sets.
  ASSERT_TRUE(fw->block("198.51.100.2").ok());
  // The same blocked source now gets through to the host behind, while the next line shows that
  // its connection to this one is still refused.
  EXPECT_EQ(connectFrom("198.51.100.2", "192.0.2.2", hostPort), Outcome::kConnected);
  EXPECT_EQ(connectFrom("198.51.100.2", "198.51.100.1", serverPort4), Outcome::kRefused);
}

}  // namespace
