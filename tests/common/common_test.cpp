// The shared pieces: the report queue, address texts, the line reader.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "common/address.h"
#include "common/dynlib.h"
#include "common/lines.h"
#include "common/queue.h"
#include "common/resident.h"
#include "common/text.h"
#include "support/support.h"

namespace {

using Clock = common::ReportQueue::Clock;

// With two places, the third put can return only after a take has freed one, so it runs on a
// thread of its own and the flag tells whether it has come back. Three reports pass through, yet
// highWater ends at 2: a report that is still waiting for room does not count as queued.
TEST(ReportQueue, KeepsOrderAndMakesProducersWaitWhenFull) {
  common::ReportQueue q(2);
  q.put({"192.0.2.1", "a"});
  q.put({"192.0.2.2", "b"});
  std::atomic<bool> third{false};
  std::thread producer([&] {
    q.put({"192.0.2.3", "c"});
    third = true;
  });
  // The pause gives the producer time to reach its put. With a queue that waits as it should, the
  // flag stays false however long this takes, so a slow machine cannot fail the test wrongly.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(third);
  EXPECT_EQ(q.size(), 2u);
  EXPECT_EQ(q.take().ip, "192.0.2.1");
  // Exactly one place has been freed at this point, so that single take must have woken the
  // producer. If it had not, the join would hang here.
  producer.join();
  EXPECT_EQ(q.take().ip, "192.0.2.2");
  EXPECT_EQ(q.take().ip, "192.0.2.3");
  EXPECT_EQ(q.size(), 0u);
  EXPECT_EQ(q.highWater(), 2u);
}

// The report is queued before the task, yet the task comes out first. One takeUntil serves both
// kinds, and the consumer tells them apart by which of task and report is set in the item.
TEST(ReportQueue, TasksGoFirstAndTakeUntilEndsAtItsDeadline) {
  common::ReportQueue q(4);
  q.put({"192.0.2.1", "a"});
  int ran = 0;
  q.post([&] { ++ran; });
  // A deadline of now means no waiting, but what is already queued is still handed over. The
  // queue's content therefore has to be looked at before the deadline counts as missed.
  std::optional<common::Item> first = q.takeUntil(Clock::now());
  ASSERT_TRUE(first && first->task);
  // The consumer runs the task, not the queue: had the queue run it as well, the counter would
  // stand at 2 after this call.
  first->task();
  EXPECT_EQ(ran, 1);
  std::optional<common::Item> second = q.takeUntil(Clock::now());
  ASSERT_TRUE(second && second->report);
  EXPECT_EQ(second->report->ip, "192.0.2.1");
  // The queue is empty now, so the call has to wait its 50 ms and come back with nothing. Just the
  // lower bound is checked, since a busy machine may wake the thread much later.
  const auto before = Clock::now();
  EXPECT_FALSE(q.takeUntil(before + std::chrono::milliseconds(50)));
  EXPECT_GE(Clock::now() - before, std::chrono::milliseconds(50));
}

// Honeypot and log file reports share one rank and keep their order of arrival; the fleet's follow
// in theirs. Arrivals 1 to 5 with the fleet at 1, 2 and 4 come out as 3, 5, 1, 2, 4. Eight places
// for five reports keep the puts from waiting, as nothing takes until all are in.
TEST(ReportQueue, TheHostsOwnReportsGoBeforeTheFleets) {
  common::ReportQueue q(8);
  using common::Origin;
  q.put({"192.0.2.1", "fleet", Origin::fleet});
  q.put({"192.0.2.2", "fleet", Origin::fleet});
  q.put({"192.0.2.3", "trap", Origin::honeypot});
  q.put({"192.0.2.4", "fleet", Origin::fleet});
  q.put({"192.0.2.5", "ssh", Origin::logfile});
  std::vector<std::string> order;
  for (int i = 0; i < 5; ++i) order.push_back(q.take().ip);
  EXPECT_EQ(order, (std::vector<std::string>{"192.0.2.3", "192.0.2.5", "192.0.2.1", "192.0.2.2",
                                             "192.0.2.4"}));
}

// The second argument of tryPut is the number of places it must leave free. With four places and a
// reserve of 2 it succeeds at sizes 0 and 1 and refuses at size 2. A plain put ignores the reserve
// and fills the queue to 4; a fifth one here would block the test's only thread.
TEST(ReportQueue, TryPutLeavesTheReserveToTheDetectors) {
  common::ReportQueue q(4);
  EXPECT_TRUE(q.tryPut({"192.0.2.1", "fleet"}, 2));
  EXPECT_TRUE(q.tryPut({"192.0.2.2", "fleet"}, 2));
  EXPECT_FALSE(q.tryPut({"192.0.2.3", "fleet"}, 2)) << "two places stay free";
  q.put({"192.0.2.4", "honeypot"});
  q.put({"192.0.2.5", "honeypot"});
  EXPECT_EQ(q.size(), 4u);
}

// The fleet waits on the queue itself for room beyond its reserve, up to a
// deadline, and never takes a wake-up that a waiting detector needs.
TEST(ReportQueue, PutUntilWaitsForRoomBeyondTheReserve) {
  using Clock = common::ReportQueue::Clock;
  using std::chrono::milliseconds;
  // Two places with a reserve of 1 leave the fleet 2 - 1 = 1 place, so its report can enter only
  // while the queue is empty. A detector's put needs no more than one free place.
  common::ReportQueue q(2);
  q.put({"192.0.2.1", "ssh"});
  const auto before = Clock::now();
  // One report is queued, so the fleet finds no room although a place is free. It must wait out
  // the whole 50 ms, answer false and leave nothing behind, which the size of 1 confirms.
  EXPECT_FALSE(q.putUntil({"192.0.2.9", "trap", common::Origin::fleet, "web-2"}, 1,
                          before + milliseconds(50)));
  EXPECT_GE(Clock::now() - before, milliseconds(50));
  EXPECT_EQ(q.size(), 1u);

  q.put({"192.0.2.2", "ssh"});  // full
  // fleetIn takes the result of putUntil, so it reads false both while the fleet waits and if it
  // gave up. detectorIn is set once put has returned.
  std::atomic<bool> fleetIn{false}, detectorIn{false};
  std::thread fleet([&] {
    // The 30 seconds outlast the 10 seconds that the main thread may spend polling below, so the
    // fleet is still waiting when its turn comes.
    fleetIn = q.putUntil({"192.0.2.9", "trap", common::Origin::fleet, "web-2"}, 1,
                         Clock::now() + std::chrono::seconds(30));
  });
  std::thread detector([&] {
    q.put({"192.0.2.3", "ssh"});
    detectorIn = true;
  });
  std::this_thread::sleep_for(milliseconds(50));  // both waiting, most likely
  EXPECT_EQ(q.take().ip, "192.0.2.1");            // one place: the detector's, not the fleet's
  // Both threads wait on the same queue, but after one take just the detector can go on. If the
  // wake-up reached the fleet alone, the detector would sleep on; polling with a limit turns that
  // into a failed expectation with a message.
  const auto until = Clock::now() + std::chrono::seconds(10);
  while (!detectorIn && Clock::now() < until) std::this_thread::sleep_for(milliseconds(5));
  EXPECT_TRUE(detectorIn) << "the detector was left waiting";
  EXPECT_FALSE(fleetIn);
  // The detector's report has brought the size back to 2. The first of these takes lowers it to 1,
  // which is still the reserve; the second empties the queue, and the fleet's put can succeed.
  EXPECT_EQ(q.take().ip, "192.0.2.2");
  EXPECT_EQ(q.take().ip, "192.0.2.3");  // empty: now the fleet gets in
  fleet.join();
  detector.join();
  EXPECT_TRUE(fleetIn);
  const common::Report got = q.take();
  EXPECT_EQ(got.origin, common::Origin::fleet);
  EXPECT_EQ(got.node, "web-2");
}

TEST(IsPlainIPv4, AcceptsOnlyFourDecimalPartsWithoutLeadingZeros) {
  for (const char* ok : {"0.0.0.0", "192.0.2.1", "255.255.255.255", "10.0.0.1", "1.20.100.0"})
    EXPECT_TRUE(common::isPlainIPv4(ok)) << ok;
  for (const std::string& bad : testsupport::hostileAddresses())
    EXPECT_FALSE(common::isPlainIPv4(bad)) << '"' << bad << '"';
  // Near misses of the dotted form: a part of 256, three or five parts, an empty part, signs, a
  // hexadecimal part and IPv6 texts. Some address parsers, such as inet_aton, accept the short and
  // the hexadecimal forms, so the check has to be stricter than those.
  for (const char* bad :
       {"256.0.0.1", "1.2.3.256", "1.2.3", "1.2.3.4.5", "1.2.3.4.", ".1.2.3", "1..2.3", "::1",
        "::ffff:1.2.3.4", "1234.1.1.1", "+1.2.3.4", "1.2.3.-4", "0x7f.0.0.1"})
    EXPECT_FALSE(common::isPlainIPv4(bad)) << '"' << bad << '"';
}

// Every text a detector may hand over, against the one text of its address
// or the drop (nullopt).
TEST(CanonicalAddress, OneTextPerAddressOrNone) {
  // 45 characters, the longest text an IPv6 address can have: six groups of four digits with their
  // colons make 30, the dotted part 15. With its closing NUL it exactly fills a buffer of
  // INET6_ADDRSTRLEN, 46 bytes. The same text with one more digit is among the dropped cases.
  const std::string longest = "0000:0000:0000:0000:0000:ffff:255.255.255.255";
  const struct {
    // A std::string, because one case has a NUL inside. Its length of 13 covers the eleven
    // characters of a good address, the NUL and an x; taken as a C string it would end at the NUL
    // and look valid.
    std::string text;
    std::optional<std::string> canonical;
  } cases[] = {
      // IPv4 stays as it is.
      {"192.0.2.1", "192.0.2.1"},
      {"0.0.0.0", "0.0.0.0"},
      // One IPv6 address in several spellings.
      {"2001:db8::1", "2001:db8::1"},
      {"2001:DB8::1", "2001:db8::1"},
      {"2001:DB8:0:0::1", "2001:db8::1"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:db8:0:0:0:0:0:1", "2001:db8::1"},
      // The longest run of zero fields, the first of two equal runs, and
      // never a single zero field, are compressed.
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8"},
      {"0:0:0:0:0:0:0:0", "::"},
      {"0:0:0:0:0:0:0:1", "::1"},
      {"FE80::ABCD:1", "fe80::abcd:1"},
      // IPv4-mapped: the IPv4 address; the other embedded forms in hex.
      {"::ffff:192.0.2.1", "192.0.2.1"},
      {"::FFFF:c000:0201", "192.0.2.1"},
      {longest, "255.255.255.255"},
      {"::1.2.3.4", "::102:304"},
      {"::0.0.1.0", "::100"},
      {"64:ff9b::192.0.2.1", "64:ff9b::c000:201"},
      // Dropped: zones, prefixes, blanks, separators, bad forms.
      {"fe80::1%eth0", std::nullopt},
      {"fe80::1%1", std::nullopt},
      {"2001:db8::/32", std::nullopt},
      {"2001:db8::1/128", std::nullopt},
      {"[2001:db8::1]", std::nullopt},
      {"[2001:db8::1]:22", std::nullopt},
      {" 2001:db8::1", std::nullopt},
      {"2001:db8::1 ", std::nullopt},
      {"2001:db8::1\n", std::nullopt},
      {std::string("2001:db8::1\0x", 13), std::nullopt},
      {"2001:db8::1;x", std::nullopt},
      {"1::2::3", std::nullopt},
      {":::1", std::nullopt},
      {"00001::", std::nullopt},
      {"1:2:3:4:5:6:7:8:9", std::nullopt},
      {"2001:db8::g", std::nullopt},
      {"::ffff:010.0.0.1", std::nullopt},
      {longest + "0", std::nullopt},
      {std::string(2000, ':'), std::nullopt},
      {"0x7f.0.0.1", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(common::canonicalAddress(c.text), c.canonical) << '"' << c.text << '"';
  for (const std::string& bad : testsupport::hostileAddresses())
    EXPECT_EQ(common::canonicalAddress(bad), std::nullopt) << '"' << bad << '"';
}

TEST(Network, CidrLinesAndWhatTheyContain) {
  // The two families stay apart: an IPv4 network of length 0 holds no IPv6 address and the other
  // way round. A mapped network becomes an IPv4 one, its length less 96, so /104 acts as /8. The
  // mapped spelling of an address inside the first network counts as outside, so contains must be
  // given the canonical text.
  const struct {
    const char* network;
    std::vector<const char*> inside, outside;
  } cases[] = {
      {"10.0.0.0/8", {"10.0.0.0", "10.255.255.255"}, {"11.0.0.0", "9.255.255.255", "::ffff:a00:1"}},
      {"192.168.1.0/24", {"192.168.1.1"}, {"192.168.2.1", "192.168.10.1"}},
      {"192.0.2.7/32", {"192.0.2.7"}, {"192.0.2.70"}},
      {"10.1.2.3/8", {"10.9.9.9"}, {"11.1.2.3"}},  // host bits cleared
      {"0.0.0.0/0", {"1.2.3.4"}, {"2001:db8::1"}},
      {"2001:db8::/32",
       {"2001:db8::1", "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff"},
       {"2001:db9::1", "10.0.0.1"}},
      {"2001:DB8:1:2::/64", {"2001:db8:1:2:a:b:c:d"}, {"2001:db8:1:3::1"}},
      {"2001:db8::1/128", {"2001:db8::1"}, {"2001:db8::2"}},
      {"2001:db8:8000::/33", {"2001:db8:8000::1"}, {"2001:db8:7fff::1"}},
      {"::ffff:10.0.0.0/104", {"10.1.1.1"}, {"11.1.1.1"}},  // mapped: the IPv4 network
      {"::/0", {"::1", "2001:db8::1"}, {"10.0.0.1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.network);
    // The assertion has to stop the test, because the loops below dereference the result.
    std::optional<common::Network> n = common::parseNetwork(c.network);
    ASSERT_TRUE(n);
    for (const char* ip : c.inside) EXPECT_TRUE(common::contains(*n, ip)) << ip;
    for (const char* ip : c.outside) EXPECT_FALSE(common::contains(*n, ip)) << ip;
  }
  // Lines that are no network stay patterns.
  for (const char* text :
       {"10.0.0.1", "^10\\.0\\.0\\.0/8$", "10.0.0.0/33", "10.0.0.0/08", "10.0.0.0/", "010.0.0.0/8",
        "10.0.0/8", "2001:db8::/129", "2001:db8::/-1", "/8", "10.0.0.0/8/8", "10.0.0.0 /8",
        "fe80::%eth0/64", "2001:db8::/1a"})
    EXPECT_FALSE(common::parseNetwork(text)) << text;
}

TEST(BlockedSource, PrefixReductionAndWhatMayReachTheFirewall) {
  // The bits behind the prefix are cleared. At 127 a last field of 6 (binary 110) stays 6 and 7
  // (111) becomes 6, so both addresses share one source. At 1 just the top bit is left, which
  // gives either the lower or the upper half of the address space. A full 128 is written without a
  // suffix.
  const struct {
    std::string address;
    int prefix;
    std::string source;
  } cases[] = {
      {"2001:db8:1:2:3:4:5:6", 64, "2001:db8:1:2::/64"},
      {"2001:db8:1:2:3:4:5:6", 128, "2001:db8:1:2:3:4:5:6"},
      {"2001:db8:1:2:3:4:5:6", 127, "2001:db8:1:2:3:4:5:6/127"},
      {"2001:db8:1:2:3:4:5:7", 127, "2001:db8:1:2:3:4:5:6/127"},
      {"2001:db8:1:2:3:4:5:6", 48, "2001:db8:1::/48"},
      {"2001:db8:1:2:3:4:5:6", 1, "::/1"},
      {"ffff::1", 1, "8000::/1"},
      {"::1", 64, "::/64"},
      {"192.0.2.1", 64, "192.0.2.1"},  // IPv4 is never widened
  };
  for (const auto& c : cases) {
    EXPECT_EQ(common::blockedSource(c.address, c.prefix), c.source) << c.address << " " << c.prefix;
    // Whatever the reduction writes, the firewall check must accept; a change to the text form of
    // one of the two needs the same change in the other.
    EXPECT_TRUE(common::isFirewallSource(c.source)) << c.source;
  }
  // Each of these is close to a source that blockedSource writes but not the same text: upper
  // case, a spelled-out zero field, host bits left behind the prefix, /0, a written /128, a length
  // with a leading zero, a mapped address, a zone, or something after the end.
  for (const char* bad : {"2001:DB8::1", "2001:db8:0::1", "2001:db8::1/64", "2001:db8::/0", "::/0",
                          "2001:db8::/128", "2001:db8::/064", "::ffff:192.0.2.1", "2001:db8::/64 ",
                          "2001:db8::/64\n-F", "fe80::1%eth0"})
    EXPECT_FALSE(common::isFirewallSource(bad)) << bad;
  for (const std::string& bad : testsupport::hostileAddresses())
    EXPECT_FALSE(common::isFirewallSource(bad)) << '"' << bad << '"';
}

TEST(IsLoopback, IPv4LoopbackNetIPv6LoopbackAndItsMappedForm) {
  for (const char* yes :
       {"127.0.0.1", "127.0.0.0", "127.255.255.255", "127.1.2.3", "::1", "0:0:0:0:0:0:0:1", "::0:1",
        "::ffff:127.0.0.1", "::FFFF:127.9.9.9", "0:0:0:0:0:ffff:7f00:1"})
    EXPECT_TRUE(common::isLoopback(yes)) << yes;
  // The neighbours of the loopback net on both sides are here, and the IPv4-compatible form, which
  // unlike the mapped form does not count. Spellings that are no proper address are answered with
  // false too, so false does not mean that the text is a valid address elsewhere.
  for (const char* no :
       {"126.255.255.255", "128.0.0.1", "10.127.0.1", "0.0.0.0", "::", "::2", "::127.0.0.1",
        "::ffff:128.0.0.1", "fe80::1", "1::1", "::1%lo", "127.0.0.01", "0127.0.0.1", "127.1",
        "127.0.0.1/8", " 127.0.0.1", "localhost", ""})
    EXPECT_FALSE(common::isLoopback(no)) << '"' << no << '"';
  // The shared list may therefore hold no valid spelling of a loopback address: adding one would
  // fail this test.
  for (const std::string& other : testsupport::hostileAddresses())
    EXPECT_FALSE(common::isLoopback(other)) << other;
  // Found by fuzzing: a NUL byte ends the text for the C library's parser.
  for (const std::string& nul : {std::string("127.0.0.1\0", 10), std::string("::1\0x", 5),
                                 "::ffff:127.0.0.1" + std::string(48, '\0')})
    EXPECT_FALSE(common::isLoopback(nul)) << nul;
}

// What may be blocked, judged on the whole source: an address, or an IPv6
// network that must not hold ::1 (nor the unspecified address).
TEST(IsBlockable, RefusesLoopbackUnspecifiedMulticastAndNetworksHoldingThem) {
  // The IPv4 entries beginning with 223 and 240 lie right below and right above the multicast
  // range, which runs from 224 to 239. Likewise fe00::/8 is the neighbour of the multicast network
  // ff00::/8.
  for (const char* yes :
       {"192.0.2.1", "2001:db8::1", "2001:db8::/64", "::2", "::1.2.3.4", "223.255.255.255",
        "240.0.0.1", "fe80::1", "fe00::/8", "::ffff:192.0.2.1"})
    EXPECT_TRUE(common::isBlockable(yes)) << yes;
  for (const char* no : {"127.0.0.1", "127.255.0.9", "::1", "::ffff:127.0.0.2", "0.0.0.0", "::",
                         "224.0.0.1", "239.255.255.255", "ff02::1", "ff00::/8", "::/64", "::/127",
                         "::/1", "8000::/1", "::ffff:0:0/95", "", "example.org", "::1%lo"})
    EXPECT_FALSE(common::isBlockable(no)) << '"' << no << '"';
  for (const std::string& other : testsupport::hostileAddresses())
    EXPECT_FALSE(common::isBlockable(other)) << other;
  // The blocker's sources for the same address at two prefix lengths.
  EXPECT_TRUE(common::isBlockable(common::blockedSource("::2", 128)));
  // The same address gets two answers. At 128 the source is the address itself and may be blocked;
  // at 64 it becomes ::/64, which also holds the loopback address, and is refused. The check
  // therefore has to see the reduced source, not the address.
  EXPECT_FALSE(common::isBlockable(common::blockedSource("::2", 64)));
}

// The binary form and its two texts: the one text, and the system's, which
// the fleet's messages and the nftables elements keep.
TEST(ParseAddress, BytesAndBothTexts) {
  struct Case {
    const char* in;
    // Tells how the address was written, not what it stands for: the mapped form has v6 set
    // although its canonical text is the IPv4 address.
    bool v6;
    const char* text;
    const char* system;
  };
  for (const Case& c :
       {Case{"192.0.2.1", false, "192.0.2.1", "192.0.2.1"},
        Case{"2001:DB8::0:1", true, "2001:db8::1", "2001:db8::1"},
        Case{"::ffff:192.0.2.1", true, "192.0.2.1", "::ffff:192.0.2.1"},
        Case{"::1.2.3.4", true, "::102:304", "::1.2.3.4"}, Case{"::0.0.0.2", true, "::2", "::2"}}) {
    std::optional<common::Address> a = common::parseAddress(c.in);
    ASSERT_TRUE(a) << c.in;
    EXPECT_EQ(a->v6, c.v6) << c.in;
    EXPECT_EQ(common::addressText(*a), c.text) << c.in;
    EXPECT_EQ(common::systemText(*a), c.system) << c.in;
    EXPECT_EQ(common::canonicalAddress(c.in), c.text) << c.in;
  }
  for (const std::string& bad : testsupport::hostileAddresses())
    EXPECT_FALSE(common::parseAddress(bad)) << '"' << bad << '"';
  // The lengths matter: 8 takes in the seven characters and a NUL behind them, 5 takes in three
  // characters, a NUL and an x. Without them the NUL would end the literal and a valid address
  // would be tested.
  for (const std::string& bad : {std::string("1.2.3.4\0", 8), std::string("::1\0x", 5),
                                 std::string("010.0.0.1"), std::string("2001:db8::/64")})
    EXPECT_FALSE(common::parseAddress(bad)) << bad;
}

// The reader's statuses, as the database (stop at TooLong), the trust lists
// (stop) and the watched logs (skip the rest) use them.
TEST(WithoutUserInfo, DropsOnlyTheAuthoritysCredentials) {
  // The authority ends at the first slash or question mark after the scheme, and what goes is
  // everything up to its last @. So a token that itself holds an @ disappears whole, while an @ in
  // the path or the query stays. A text without a scheme is treated alike.
  const std::pair<const char*, const char*> cases[] = {
      {"https://user:pw@lists.example/drop.txt", "https://lists.example/drop.txt"},
      {"nats://tok@en@10.0.0.1:4222", "nats://10.0.0.1:4222"},
      {"https://lists.example/a@b.txt", "https://lists.example/a@b.txt"},
      {"https://lists.example?who=a@b", "https://lists.example?who=a@b"},
      {"tls://[::1]:4222", "tls://[::1]:4222"},
      {"u:p@host:4222", "host:4222"},
      {"/etc/ulvo/drop.txt", "/etc/ulvo/drop.txt"},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(common::withoutUserInfo(url), shown) << url;
}

TEST(LineReader, StatusesAndSkippingTheRestOfAnOverlongLine) {
  testsupport::TempDir dir;
  const std::string longLine(70000, 'x');
  // The file covers a CRLF line end, a line beyond the limit, a normal line and a last line
  // without a line end, which still counts as a line.
  testsupport::writeFile(dir.file("f"), "a\r\n" + longLine + "\nb\nc");
  int fd = open(dir.file("f").c_str(), O_RDONLY);
  common::OwnedLineReader lines(fd);
  std::string_view line;
  using S = common::LineReader::Status;
  EXPECT_EQ(lines.reader.next(line), S::Line);
  EXPECT_EQ(line, "a");
  EXPECT_EQ(lines.reader.next(line), S::TooLong);
  // The first line took 3 bytes with its CRLF, and the reader stopped kMaxLine bytes into the long
  // one. The offset thus lies inside that line, not at its end.
  EXPECT_EQ(lines.reader.offset(), 3 + static_cast<int64_t>(common::kMaxLine));
  EXPECT_EQ(lines.reader.next(line), S::End) << "stopped until told to skip";
  lines.reader.skipRestOfLine();
  EXPECT_EQ(lines.reader.next(line), S::Line);
  EXPECT_EQ(line, "b");
  EXPECT_EQ(lines.reader.next(line), S::Line);
  EXPECT_EQ(line, "c");
  EXPECT_EQ(lines.reader.next(line), S::End);
  close(fd);

  // A directory can be opened for reading, but reading from it fails with EISDIR. That gives a
  // real read error, which must not be mistaken for the end of the file.
  ASSERT_EQ(mkdir(dir.file("d").c_str(), 0755), 0);
  fd = open(dir.file("d").c_str(), O_RDONLY);
  common::OwnedLineReader fromDir(fd);
  EXPECT_EQ(fromDir.reader.next(line), S::ReadError);
  EXPECT_EQ(fromDir.reader.error(), EISDIR);
  close(fd);
}

}  // namespace

// A library loads with its table filled, or the error names the package to
// install and the table stays empty; the last user unloads it.
TEST(Library, LoadsTheTableOrNamesThePackage) {
  using Open = void* (*)();
  Open open = nullptr;
  common::Library missing("libulvo-absent.so.9", "ulvo-absent", {{"f", common::slot(open)}});
  common::Status none = missing.acquire();
  ASSERT_FALSE(none.ok());
  // rfind with position 0 tests whether the text begins with this. What follows the colon is the
  // system's own reason and may differ between systems, so it is not compared.
  EXPECT_EQ(none.error().rfind("libulvo-absent.so.9 cannot be loaded (install the Debian package "
                               "ulvo-absent): ",
                               0),
            0u)
      << none.error();
  EXPECT_EQ(open, nullptr);

  // The first function exists and the second does not. The slot of the first must stay empty all
  // the same, so the table may be filled only once every name has been found.
  common::Library noFunction("libnftables.so.1", "libnftables1",
                             {{"nft_ctx_new", common::slot(open)}, {"ulvo_absent", nullptr}});
  common::Status partial = noFunction.acquire();
  ASSERT_FALSE(partial.ok());
  EXPECT_NE(partial.error().find("no function ulvo_absent"), std::string::npos) << partial.error();
  EXPECT_EQ(open, nullptr) << "a failed load fills no slot";

  // Two acquires need two releases. The slot keeps its pointer after the first release and is
  // cleared by the second, so nobody may call through the table after giving up the last use.
  common::Library nft("libnftables.so.1", "libnftables1", {{"nft_ctx_new", common::slot(open)}});
  ASSERT_TRUE(nft.acquire().ok());
  ASSERT_TRUE(nft.acquire().ok());
  EXPECT_NE(open, nullptr);
  nft.release();
  EXPECT_NE(open, nullptr) << "one user left";
  nft.release();
  EXPECT_EQ(open, nullptr);
}

// What start-up wrote stays when its clean pages go: relocated tables and
// vtables (RELRO), globals, live heap blocks, and the code another thread
// runs meanwhile.
struct Shape {
  virtual ~Shape() = default;
  virtual int sides() const = 0;
};
struct Square : Shape {
  int sides() const override { return 4; }
};
// An array of pointers, not of characters: in a position-independent program the loader writes the
// real addresses into it at start. Read afresh from the file, the page would hold pointers that
// lead nowhere.
const char* const kRelocated[] = {"one", "two", "three"};
int written = 7;  // in .data, a written copy of the file

// Reads the status file word by word until the key, then the number after it, which the kernel
// gives in kB. Without that key the result is -1; both readings would then be equal and the test
// would fail rather than pass unnoticed.
long residentFileKb() {
  std::ifstream status("/proc/self/status");
  std::string key;
  long kb = -1;
  while (status >> key)
    if (key == "RssFile:" && status >> kb) break;
  return kb;
}

TEST(DropStartupPages, GivesBackCleanPagesAndKeepsWhatWasWritten) {
  // Differs from the 7 in the file on purpose: if the page were dropped and read again, the check
  // below would find 7.
  written = 42;
  std::unique_ptr<Shape> shape = std::make_unique<Square>();
  std::vector<int> live(100000);
  for (size_t i = 0; i < live.size(); ++i) live[i] = static_cast<int>(i);
  delete[] new char[8 << 20];  // a free block the heap may give back
  std::atomic<bool> stop{false};
  std::atomic<long> wrong{0};
  // Keeps library code, a string constant and the relocated array in use while the pages go. Pages
  // that are needed again have to come back with the same content; a wrong one shows as a wrong
  // string or a crash.
  std::thread busy([&] {
    while (!stop.load())
      if (std::to_string(12345) + kRelocated[1] != "12345two") ++wrong;
  });
  const long before = residentFileKb();
  common::dropStartupPages();
  const long after = residentFileKb();
  stop = true;
  busy.join();
  EXPECT_LT(after, before);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(written, 42);
  EXPECT_EQ(shape->sides(), 4);
  EXPECT_STREQ(kRelocated[2], "three");
  // An assertion, so that a lost block reports its first wrong element and not up to 100000 of
  // them.
  for (size_t i = 0; i < live.size(); ++i) ASSERT_EQ(live[i], static_cast<int>(i));
}
