/*
 * Exercises the fleet layer in two steps: first the pure checks on settings, offences and wire
 * headers, then whole hosts exchanging offences through a real nats-server. In the server tests an
 * offence goes from publish() on one Host through the stream into the Inbox of another, and the
 * tests read inboxes and log files to see what happened. Hosts of a test share one server and one
 * directory, and the server keeps a node's position under its name, so a second Host with the same
 * name carries on where the first stopped. Settings have to be changed before start(), and a host
 * is stopped before another takes over its name. Waiting is done by polling with a time limit;
 * fixed sleeps appear where something must not happen or an outage has to last.
 */
#include "fleet/fleet.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <nats/nats.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "fleet/natsfixture.h"
#include "support/support.h"

namespace {

using namespace fleettest;
using fleet::Fleet;
using fleet::FleetSettings;
using fleet::Kind;
using fleet::Offence;
using testsupport::TempDir;

// ---------------------------------------------------------------------------
// Settings and offences, without a server

TEST(FleetSettings, DisabledIsLeftAlone) {
  FleetSettings s;
  // The blank and the exclamation mark would be refused in enabled settings. An empty error
  // together with a url that stays empty shows that neither the checks nor the filling in of
  // defaults runs while enable is false.
  s.node = "bad node!";
  EXPECT_EQ(fleet::checkFleetSettings(s).error(), "");
  EXPECT_EQ(s.url, "");
}

TEST(FleetSettings, FillsDefaults) {
  FleetSettings s;
  s.enable = true;
  // Emptied by hand so that the names expected below have to come from checkFleetSettings and not
  // from initial values of the struct.
  s.stream.clear();
  s.subject.clear();
  ASSERT_EQ(fleet::checkFleetSettings(s).error(), "");
  // Zeroed, and one byte is held back from gethostname, because a truncated name need not be
  // terminated; the last byte stays zero in every case.
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  EXPECT_EQ(s.node, host);
  EXPECT_EQ(s.url, "nats://127.0.0.1:4222");
  EXPECT_EQ(s.stream, "ULVO");
  EXPECT_EQ(s.subject, "ulvo.offences");
}

TEST(FleetSettings, RefusesBadValues) {
  TempDir dir;
  writePrivate(dir.file("cert.pem"), "x");
  // Readable by the group on purpose: the last case needs a key file that exists and fails on its
  // mode alone.
  writePrivate(dir.file("key.pem"), "x", 0640);
  struct Case {
    std::function<void(FleetSettings&)> set;
    std::string error;  // part of the expected error
  } cases[] = {
      {[](FleetSettings& s) { s.node = "web_1"; }, "fleet node \"web_1\" is no node name"},
      {[](FleetSettings& s) { s.node = std::string(65, 'a'); }, "is no node name"},
      {[](FleetSettings& s) { s.stream = "UL.VO"; }, "fleet stream \"UL.VO\" is no stream name"},
      {[](FleetSettings& s) { s.subject = "ulvo.*"; }, "is no subject"},
      {[](FleetSettings& s) { s.subject = "ulvo..x"; }, "is no subject"},
      {[](FleetSettings& s) { s.url = "nats://a:1,,nats://b:2"; }, "holds an empty entry"},
      {[](FleetSettings& s) { s.url = "nats://u:secret@a b:1"; },
       "fleet url \"nats://a b:1\" holds a blank"},
      {[&](FleetSettings& s) { s.ca = dir.file("none.pem"); }, "fleet ca"},
      {[&](FleetSettings& s) { s.cert = dir.file("cert.pem"); }, "cert and key go together"},
      {[&](FleetSettings& s) {
         s.cert = dir.file("cert.pem");
         s.key = dir.file("key.pem");
       },
       "has mode 0640"},
  };
  for (const Case& c : cases) {
    FleetSettings s;
    s.enable = true;
    s.node = "web-1";
    // Runs after the valid base is set, so a case can overwrite the node name as well.
    c.set(s);
    const std::string error = fleet::checkFleetSettings(s).error();
    EXPECT_NE(error.find(c.error), std::string::npos) << "got: " << error << "\nwant: " << c.error;
  }
}

TEST(FleetSettings, CredentialsFile) {
  TempDir dir;
  // A marker that is searched for in the error texts: a refused file may be described, but its
  // content must not be quoted.
  const std::string secret = "s3cr3t-never-logged";
  const std::string creds =
      "-----BEGIN NATS USER JWT-----\neyJ0\n------END NATS USER JWT------\n\n"
      "-----BEGIN USER NKEY SEED-----\nSUA" +
      secret + "\n------END USER NKEY SEED------\n";
  // Accepted are a .creds file, or one token or user line, around which comment lines, blank lines
  // and a CRLF ending are allowed; a password may contain blanks. Refused are a bare secret, a
  // user without a password, two token lines and a token without a value. The mode cases use valid
  // content, so that only the permission bits can be the reason.
  struct Case {
    std::string content;
    mode_t mode;
    std::string error;  // part of the expected error; empty: accepted
  } cases[] = {
      {"token " + secret + "\n", 0600, ""},
      {"# fleet access of web-1\n\nuser web-1 " + secret + " with blanks\r\n", 0400, ""},
      {creds, 0600, ""},
      {"token " + secret + "\n", 0644,
       "has mode 0644 - it must not be accessible to group or others"},
      {"token " + secret + "\n", 0620, "has mode 0620"},
      {secret + "\n", 0600, "must be a NATS .creds file or hold one line"},
      {"user " + secret + "\n", 0600, "must be a NATS .creds file"},
      {"token a\ntoken " + secret + "\n", 0600, "must be a NATS .creds file"},
      {"token \n", 0600, "must be a NATS .creds file"},
  };
  for (const Case& c : cases) {
    writePrivate(dir.file("creds"), c.content, c.mode);
    FleetSettings s;
    s.enable = true;
    s.node = "web-1";
    s.credentials = dir.file("creds");
    const std::string error = fleet::checkFleetSettings(s).error();
    if (c.error.empty()) {
      EXPECT_EQ(error, "") << c.content;
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos)
          << "got: " << error << "\nwant: " << c.error;
      // Holds for the refusals over file modes as well as for those over content.
      EXPECT_EQ(error.find(secret), std::string::npos) << error;
    }
  }

  FleetSettings s;
  s.enable = true;
  s.node = "web-1";
  s.credentials = dir.file("missing");
  EXPECT_NE(fleet::checkFleetSettings(s).error().find("no such file or directory"),
            std::string::npos);
  // The directory itself serves as a path that exists but cannot be a credentials file, which
  // separates this error from the one for a missing file.
  s.credentials = dir.path;
  EXPECT_NE(fleet::checkFleetSettings(s).error().find("is not a regular file"), std::string::npos);
}

TEST(Offence, OnlyPlainBlockableAddressesAndBoundedFieldsTravel) {
  // The valid starting point; it is checked first, since otherwise a case expecting a refusal
  // could pass for an unrelated reason.
  const Offence good{Kind::block, "203.0.113.7", "Telnet honeypot", "web-1", 1700000000, 2};
  EXPECT_EQ(fleet::checkOffence(good).error(), "");
  struct Case {
    std::function<void(Offence&)> set;
    bool valid;
  } cases[] = {
      {[](Offence& o) { o.address = "2001:db8::1"; }, true},
      {[](Offence& o) { o.address = "::ffff:203.0.113.7"; }, true},
      {[](Offence& o) { o.address = "10.0.0.1"; }, true},
      {[](Offence& o) { o.address = "2001:DB8::1"; }, false},  // not canonical
      {[](Offence& o) { o.address = "2001:db8:0::1"; }, false},
      {[](Offence& o) { o.address = "203.0.113.07"; }, false},
      {[](Offence& o) { o.address = "203.0.113.7/0"; }, false},
      {[](Offence& o) { o.address = "203.0.113.7 -j ACCEPT"; }, false},
      {[](Offence& o) { o.address = " 203.0.113.7"; }, false},
      {[](Offence& o) { o.address = "fe80::1%eth0"; }, false},
      {[](Offence& o) { o.address = "example.com"; }, false},
      {[](Offence& o) { o.address = ""; }, false},
      {[](Offence& o) { o.address = "0.0.0.0"; }, false},
      {[](Offence& o) { o.address = "127.0.0.1"; }, false},
      {[](Offence& o) { o.address = "127.8.9.10"; }, false},
      {[](Offence& o) { o.address = "224.0.0.1"; }, false},
      {[](Offence& o) { o.address = "255.255.255.255"; }, false},
      {[](Offence& o) { o.address = "::"; }, false},
      {[](Offence& o) { o.address = "::1"; }, false},
      {[](Offence& o) { o.address = "ff02::1"; }, false},
      {[](Offence& o) { o.address = "::ffff:127.0.0.1"; }, false},
      {[](Offence& o) { o.rule = std::string(128, 'r'); }, true},
      {[](Offence& o) { o.rule = "Schl\xc3\xbcssel"; }, true},
      {[](Offence& o) { o.rule = std::string(129, 'r'); }, false},
      {[](Offence& o) { o.rule = ""; }, false},
      {[](Offence& o) { o.rule = "a\"b"; }, false},
      {[](Offence& o) { o.rule = "a\\b"; }, false},
      {[](Offence& o) { o.rule = "a\tb"; }, false},
      {[](Offence& o) { o.node = "web-1.example.org"; }, true},
      {[](Offence& o) { o.node = ""; }, false},
      {[](Offence& o) { o.node = "web 1"; }, false},
      {[](Offence& o) { o.time = 0; }, true},
      {[](Offence& o) { o.time = -1; }, false},
      {[](Offence& o) { o.counter = 0; }, false},
  };
  for (const Case& c : cases) {
    // A fresh copy each time, so that changes do not add up from case to case.
    Offence o = good;
    c.set(o);
    EXPECT_EQ(fleet::checkOffence(o).error().empty(), c.valid)
        << o.address << " " << o.rule << " " << o.node << ": " << fleet::checkOffence(o).error();
  }
}

// The headers of a message and back; what the receiver refuses, and why.
TEST(Offence, WireFormatRoundTripsAndRefusesWhatIsMalformed) {
  const Offence sent{Kind::unban, "2001:db8::7", "Telnet honeypot", "web-2", 1700000000, 3};
  fleet::Message msg;
  // A message keeps a list of values for each header name, which is what lets a repeated header be
  // noticed instead of silently replacing the first value.
  for (const auto& [key, value] : fleet::encode(sent)) msg.headers[key].push_back(value);
  const common::Result<Offence> got = fleet::decode(msg);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->kind, Kind::unban);
  EXPECT_EQ(got->address, sent.address);
  EXPECT_EQ(got->rule, sent.rule);
  EXPECT_EQ(got->node, sent.node);
  EXPECT_EQ(got->time, sent.time);
  EXPECT_EQ(got->counter, sent.counter);

  // Each case spoils a copy of the message that has just been decoded successfully. The encoded
  // offence has 6 headers, so adding 11 gives the 17 that exceed the limit of 16. The body is
  // given as a byte count, hence 3 becomes "a body of 3 bytes".
  const struct {
    std::function<void(fleet::Message&)> spoil;
    std::string error;
  } cases[] = {
      {[](fleet::Message& m) { m.body = 3; }, "a body of 3 bytes where none is expected"},
      {[](fleet::Message& m) { m.headers.clear(); }, "no headers"},
      {[](fleet::Message& m) {
         for (int i = 0; i < 11; ++i) m.headers["X-" + std::to_string(i)] = {"x"};
       },
       "17 headers (at most 16)"},
      {[](fleet::Message& m) { m.headers.erase("Ulvo-Node"); }, "no header Ulvo-Node"},
      {[](fleet::Message& m) { m.headers["Ulvo-Rule"].push_back("ssh"); },
       "header Ulvo-Rule given 2 times"},
      {[](fleet::Message& m) { m.headers["Ulvo-Rule"] = {std::string(129, 'r')}; },
       "header Ulvo-Rule of 129 bytes (at most 128)"},
      {[](fleet::Message& m) { m.headers["Ulvo-Kind"] = {"ban"}; }, "unknown kind \"ban\""},
      {[](fleet::Message& m) { m.headers["Ulvo-Time"] = {"-1"}; }, "time \"-1\" is not a number"},
      {[](fleet::Message& m) { m.headers["Ulvo-Counter"] = {"0"}; }, "counter 0 is below 1"},
      {[](fleet::Message& m) { m.headers["Ulvo-Address"] = {"127.0.0.1"}; },
       "address 127.0.0.1 is unspecified, loopback, multicast or broadcast"},
  };
  for (const auto& c : cases) {
    fleet::Message spoilt = msg;
    c.spoil(spoilt);
    // Compared in full, not in part as with the settings: a changed wording of a refusal fails
    // here.
    EXPECT_EQ(fleet::decode(spoilt).error(), c.error);
  }
}

// ---------------------------------------------------------------------------
// With a real nats-server on loopback (the test runs in its own namespace)

class FleetTest : public ::testing::Test {
 protected:
  TempDir dir;
  // Declared after dir because it keeps a reference to it; members are destroyed in reverse, so
  // the server is killed before its store directory goes.
  NatsServer server{dir, {}};

  // A server that does not come up is a fatal failure here, and GoogleTest then skips the test
  // body.
  void SetUp() override { server.start(); }

  // Returns a host that has already joined, so that a test can publish at once. The host lives on
  // the heap because its inbox callback holds a pointer to the inbox, which therefore must not
  // move. EXPECT is used since the ASSERT macros cannot return from a function with a result.
  std::unique_ptr<Host> host(const std::string& node) {
    auto h = std::make_unique<Host>(dir, node, server.url());
    EXPECT_EQ(h->start(), "");
    EXPECT_TRUE(waitFor([&] { return h->joined(); })) << testsupport::readFile(h->logfile);
    return h;
  }
};

TEST_F(FleetTest, OffenceReachesTheOtherNodeButNotItsOwn) {
  auto a = host("web-a");
  auto b = host("web-b.example.org");

  const int64_t before = time(nullptr);
  // Node and time are given values that must not arrive: the receiver has to see "web-a" in place
  // of "ignored", and the current time in place of 0.
  a->fleet.publish({Kind::block, "203.0.113.7", "Telnet honeypot", "ignored", 0, 3});
  // The quotes and the tab are not allowed in a rule and the text is too long, yet the block must
  // still go out, with the rule altered to fit.
  a->fleet.publish({Kind::block, "203.0.113.8", "say \"hi\"\t" + std::string(200, 'x'), "", 0, 1});
  a->fleet.publish({Kind::block, "localhost", "ssh", "", 0, 1});  // refused: not an address
  // At least one, not exactly one, since the second block may already have arrived when the inbox
  // is looked at.
  ASSERT_TRUE(waitFor([&] { return b->inbox.size() >= 1; }));
  const Offence got = b->inbox.at(0);
  EXPECT_EQ(got.kind, Kind::block);
  EXPECT_EQ(got.address, "203.0.113.7");
  EXPECT_EQ(got.rule, "Telnet honeypot");
  EXPECT_EQ(got.node, "web-a");
  EXPECT_GE(got.time, before);
  EXPECT_LE(got.time, time(nullptr));
  EXPECT_EQ(got.counter, 3);
  ASSERT_TRUE(waitFor([&] { return b->inbox.size() == 2; }));
  // Both quotes and the tab each turn into an underscore, which makes 9 bytes, and 119 of the 200
  // x follow: 9 + 119 = 128, the longest rule allowed.
  EXPECT_EQ(b->inbox.at(1).rule, "say _hi__" + std::string(119, 'x'));  // made to fit
  // The whole list is compared, so it also shows that adapting the rule of the second block causes
  // no Warn.
  EXPECT_EQ(a->lines("WARN |"),
            std::vector<std::string>{"WARN |Fleet not publishing \"localhost\": address "
                                     "\"localhost\" is not a plain IP address"});

  // B's unban, later in the stream than A's own block, reaches A: so A has
  // passed over its own message by then.
  b->fleet.publish({Kind::unban, "2001:DB8::7", "manual", "", 1700000000, 1});
  ASSERT_TRUE(waitFor([&] { return a->inbox.size() == 1; }));
  EXPECT_EQ(a->inbox.at(0).kind, Kind::unban);
  EXPECT_EQ(a->inbox.at(0).address, "2001:db8::7");  // published in canonical form
  // Only a time of 0 is replaced on publishing; this one was set by the caller and arrives
  // unchanged.
  EXPECT_EQ(a->inbox.at(0).time, 1700000000);
  EXPECT_EQ(a->inbox.at(0).node, "web-b.example.org");
  // Leaves time for a late or repeated delivery to show up before the final counts are taken.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(a->inbox.size(), 1u);
  EXPECT_EQ(b->inbox.size(), 2u);
}

TEST_F(FleetTest, NodeCatchesUpOnWhatItMissedWhileStopped) {
  auto a = host("web-a");
  auto b = host("web-b");
  a->publish("198.51.100.1");
  ASSERT_TRUE(waitFor([&] { return b->inbox.size() == 1; }));
  // Stopped only after the first block was delivered, so that the later check can tell
  // acknowledged messages from missed ones.
  b->fleet.stop();

  a->publish("198.51.100.2");
  a->publish("198.51.100.3");
  a->publish("198.51.100.4");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  // The same node name finds the position kept on the server, while the inbox is new and empty:
  // what it holds afterwards was delivered after the restart.
  auto again = std::make_unique<Host>(dir, "web-b", server.url());
  ASSERT_EQ(again->start(), "");
  ASSERT_TRUE(waitFor([&] { return again->inbox.size() == 3; }));
  EXPECT_EQ(again->inbox.addresses(),
            (std::vector<std::string>{"198.51.100.2", "198.51.100.3", "198.51.100.4"}));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(again->inbox.size(), 3u);  // not the one acknowledged before
}

TEST_F(FleetTest, BlocksDuringAnOutageAreKeptAndSentWhenTheServerIsBack) {
  auto a = host("web-a");
  auto b = host("web-b");
  // The old host must be stopped first, because the assignment below builds and then starts a
  // second web-a; the smaller buffer can only be set before start().
  a->fleet.stop();
  a = std::make_unique<Host>(dir, "web-a", server.url());
  a->settings.buffer = 3;
  ASSERT_EQ(a->start(), "");
  ASSERT_TRUE(waitFor([&] { return a->joined(); }));

  server.stop();
  // Publishing waits until the host has noticed the outage; before that, blocks might not all end
  // up in the buffer.
  ASSERT_TRUE(waitFor([&] { return !a->lines("WARN |Fleet cannot reach NATS").empty(); }));
  // Five blocks for a buffer of three: 4 pushes out 1 and 5 pushes out 2, so 3, 4 and 5 remain and
  // the log reports 2 dropped.
  for (int i = 1; i <= 5; ++i) a->publish("198.51.100." + std::to_string(i));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  server.start();

  ASSERT_TRUE(waitFor([&] { return b->inbox.size() == 3; }, 20000))
      << testsupport::readFile(a->logfile);
  EXPECT_EQ(b->inbox.addresses(),
            (std::vector<std::string>{"198.51.100.3", "198.51.100.4", "198.51.100.5"}));
  // Waited for separately, as delivery to B says nothing about whether A has already written this
  // line.
  ASSERT_TRUE(waitFor([&] { return !a->lines("WARN |Fleet buffer was full").empty(); }));
  EXPECT_EQ(a->lines("WARN |Fleet buffer was full"),
            std::vector<std::string>{
                "WARN |Fleet buffer was full - dropped the 2 oldest blocks for the fleet"});
  // One outage: one Warn and one Info on each host, whatever was tried meanwhile.
  EXPECT_EQ(a->lines("WARN |Fleet cannot reach NATS").size(), 1u);
  EXPECT_EQ(a->lines("INFO |Fleet reaches NATS at " + server.url() + " again").size(), 1u);
  EXPECT_TRUE(waitFor([&] { return b->lines("INFO |Fleet reaches NATS").size() == 1; }));
  EXPECT_EQ(b->lines("WARN |Fleet cannot reach NATS").size(), 1u);
}

// Messages in the stream, asked of the server directly.
uint64_t streamMessages(const std::string& url) {
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  jsStreamInfo* si = nullptr;
  // Stays 0 if a step fails, and the steps after it are then skipped; the caller's comparison with
  // a positive number fails in that case.
  uint64_t n = 0;
  if (natsConnection_ConnectTo(&nc, url.c_str()) == NATS_OK &&
      natsConnection_JetStream(&js, nc, nullptr) == NATS_OK &&
      js_GetStreamInfo(&si, js, "ULVO", nullptr, nullptr) == NATS_OK)
    n = si->State.Msgs;
  // Released in reverse order of creation, and only what was really obtained.
  if (si) jsStreamInfo_Destroy(si);
  if (js) jsCtx_Destroy(js);
  if (nc) natsConnection_Destroy(nc);
  return n;
}

TEST_F(FleetTest, ServerKilledWhilePublishingLosesAndDoublesNothing) {
  auto a = host("web-a");
  auto b = host("web-b");
  const int n = 3000;
  for (int i = 0; i < n; ++i)
    a->publish("10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1));
  // A short head start, so that the kill falls into the publishing and not before it.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  server.stop();
  server.start();
  // Redelivery to B is allowed (an acknowledgement may be lost with the
  // connection); a second copy in the stream is not.
  ASSERT_TRUE(waitFor(
      [&] {
        // Sorting a copy and counting up to the end of the unique part gives the number of
        // distinct addresses; the plain inbox size could exceed n through redelivery.
        auto got = b->inbox.addresses();
        std::sort(got.begin(), got.end());
        return std::unique(got.begin(), got.end()) - got.begin() == n;
      },
      30000))
      << b->inbox.size();
  // With all n addresses known to have arrived, exactly n stored messages mean that publishing
  // again after the outage left no second copy.
  EXPECT_EQ(streamMessages(server.url()), static_cast<uint64_t>(n));
}

TEST_F(FleetTest, ServerThatLostItsStoreGetsStreamAndConsumersAgain) {
  auto a = host("web-a");
  auto b = host("web-b");
  server.stop();
  // Done while the server is down, so that it comes back with neither stream nor consumers. Both
  // hosts keep running and are not told; the block arrives only if what they need has been set up
  // anew.
  std::filesystem::remove_all(dir.file("store"));
  server.start();
  a->publish("198.51.100.1");
  ASSERT_TRUE(waitFor([&] { return b->inbox.size() == 1; }, 20000))
      << testsupport::readFile(b->logfile);
  EXPECT_EQ(b->inbox.at(0).address, "198.51.100.1");
}

TEST_F(FleetTest, ServerUnreachableAtStartIsNoError) {
  server.stop();
  Host a(dir, "web-a", server.url());
  ASSERT_EQ(a.start(), "");
  // Covers the line up to the point where a varying reason follows; the fixed end of the line is
  // compared on its own below.
  const auto warns =
      a.lines("WARN |Fleet cannot reach NATS at " + server.url() + " - not connected at start");
  ASSERT_EQ(warns.size(), 1u);
  const std::string tail =
      " - local blocking goes on, blocks for the fleet are kept until it is back";
  EXPECT_EQ(warns[0].substr(warns[0].size() - tail.size()), tail);
  // There has been no connection at all yet, so this block can reach the stream only by being kept
  // until the server is up.
  a.publish("198.51.100.9");

  server.start();
  ASSERT_TRUE(waitFor([&] { return a.joined(); }, 20000));
  // A new node's consumer starts an hour back, so B gets what A sent before.
  auto b = host("web-b");
  ASSERT_TRUE(waitFor([&] { return b->inbox.size() == 1; }));
  EXPECT_EQ(b->inbox.at(0).address, "198.51.100.9");
  // Publishing and the attempts to connect during the outage must not have added another Warn.
  EXPECT_EQ(a.lines("WARN |").size(), 1u);
}

TEST_F(FleetTest, MalformedOversizedAndHostileMessagesAreDroppedWithAWarn) {
  auto b = host("web-b");
  using Headers = std::vector<std::pair<std::string, std::string>>;
  // Complete and valid; the cases derive from it, and it is sent unchanged at the end as the one
  // message to be accepted.
  const Headers good = {{"Ulvo-Kind", "block"},        {"Ulvo-Node", "web-c"},
                        {"Ulvo-Address", "192.0.2.1"}, {"Ulvo-Rule", "sshd"},
                        {"Ulvo-Time", "1700000000"},   {"Ulvo-Counter", "1"}};
  // Copies the valid headers with the value of one replaced, so their number and order stay the
  // same.
  auto with = [&](const std::string& key, const std::string& value) {
    Headers h;
    for (const auto& [k, v] : good) h.emplace_back(k, k == key ? value : v);
    return h;
  };
  auto without = [&](const std::string& key) {
    Headers h;
    for (const auto& [k, v] : good)
      if (k != key) h.emplace_back(k, v);
    return h;
  };
  Headers twice = good;
  twice.emplace_back("Ulvo-Address", "192.0.2.2");
  // 6 valid headers and 20 more make the 26 named in the expected reason.
  Headers many = good;
  for (int i = 0; i < 20; ++i) many.emplace_back("X-" + std::to_string(i), "x");

  // The first case has a body and no headers, and expects the body to be named, which fixes the
  // order of these two checks. The counter of 20 digits fails on its length; the one of 19 digits
  // fits the length but is more than a signed 64-bit integer holds (9223372036854775807). In the
  // rule with an escape byte, that byte must appear in the log as a question mark.
  struct Case {
    Headers headers;
    std::string body;
    std::string warn;  // the reason in the Warn line
  } cases[] = {
      {{}, "203.0.113.7 sshd", "a body of 16 bytes where none is expected"},
      {{}, "", "no headers"},
      {good, "x", "a body of 1 bytes where none is expected"},
      {without("Ulvo-Address"), "", "no header Ulvo-Address"},
      {twice, "", "header Ulvo-Address given 2 times"},
      {many, "", "26 headers (at most 16)"},
      {with("Ulvo-Address", "192.0.2.1 -j ACCEPT"), "",
       "address \"192.0.2.1 -j ACCEPT\" is not a plain IP address"},
      {with("Ulvo-Address", "0.0.0.0/0"), "", "address \"0.0.0.0/0\" is not a plain IP address"},
      {with("Ulvo-Address", "127.0.0.1"), "",
       "address 127.0.0.1 is unspecified, loopback, multicast or broadcast"},
      {with("Ulvo-Address", std::string(200, '1')), "",
       "header Ulvo-Address of 200 bytes (at most 45)"},
      {with("Ulvo-Rule", std::string(1000, 'r')), "",
       "header Ulvo-Rule of 1000 bytes (at most 128)"},
      {with("Ulvo-Rule", "x\x1b[2Jy"), "", "rule \"x?[2Jy\" is empty"},
      {with("Ulvo-Node", "web c"), "", "node \"web c\" is no node name"},
      {with("Ulvo-Kind", "flush"), "", "unknown kind \"flush\""},
      {with("Ulvo-Time", "-5"), "", "time \"-5\" is not a number"},
      {with("Ulvo-Counter", "99999999999999999999"), "",
       "header Ulvo-Counter of 20 bytes (at most 19)"},
      {with("Ulvo-Counter", "9999999999999999999"), "",
       "counter \"9999999999999999999\" is not a number"},
  };
  // Sent one after the other into a new stream, so that case i becomes message i + 1; the numbers
  // in the Warn lines are checked against this.
  for (const Case& c : cases) publishRaw(server.url(), c.headers, c.body);
  publishRaw(server.url(), good);

  // The valid message comes last in the stream, so once it is in the inbox the ones before it have
  // been dealt with and the Warn lines can be counted.
  ASSERT_TRUE(waitFor([&] { return b->inbox.size() == 1; }));
  EXPECT_EQ(b->inbox.at(0).address, "192.0.2.1");
  const std::vector<std::string> warns = b->lines("WARN |Fleet drop message ");
  ASSERT_EQ(warns.size(), std::size(cases));
  for (size_t i = 0; i < warns.size(); ++i) {
    const std::string want =
        "WARN |Fleet drop message " + std::to_string(i + 1) + " of stream ULVO: " + cases[i].warn;
    // Only the beginning is compared, as a line may go on after the given reason.
    EXPECT_EQ(warns[i].substr(0, want.size()), want);
  }

  // Terminated, not offered again to this node after a restart.
  b->fleet.stop();
  auto again = std::make_unique<Host>(dir, "web-b", server.url());
  ASSERT_EQ(again->start(), "");
  ASSERT_TRUE(waitFor([&] { return again->joined(); }));
  // Time enough for messages to be offered again; neither a Warn nor a delivery may follow, so the
  // accepted message counts as done too.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_TRUE(again->lines("WARN |").empty()) << testsupport::readFile(again->logfile);
  EXPECT_EQ(again->inbox.size(), 0u);
}

TEST_F(FleetTest, MessageWaitsWhileTheLocalQueueHasNoRoom) {
  auto a = host("web-a");
  auto b = host("web-b");
  b->inbox.accept = false;
  a->publish("198.51.100.1");
  a->publish("198.51.100.2");
  // There are only two messages, so a third refusal proves that at least one of them was offered
  // again.
  ASSERT_TRUE(waitFor([&] { return b->inbox.refused > 2; }));
  EXPECT_EQ(b->inbox.size(), 0u);

  b->inbox.accept = true;
  ASSERT_TRUE(waitFor([&] { return b->inbox.size() == 2; }));
  // The order of publishing has to survive the repeated refusals.
  EXPECT_EQ(b->inbox.addresses(), (std::vector<std::string>{"198.51.100.1", "198.51.100.2"}));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(b->inbox.size(), 2u);
}

TEST_F(FleetTest, HeldMessageIsOfferedAgainAfterARestart) {
  auto a = host("web-a");
  auto b = host("web-b");
  b->inbox.accept = false;
  a->publish("198.51.100.1");
  ASSERT_TRUE(waitFor([&] { return b->inbox.refused > 0; }));
  // The refused message is still unacknowledged at this point, which is why the server has to
  // offer it to the next host with this name.
  b->fleet.stop();

  auto again = std::make_unique<Host>(dir, "web-b", server.url());
  ASSERT_EQ(again->start(), "");
  ASSERT_TRUE(waitFor([&] { return again->inbox.size() == 1; }));
  EXPECT_EQ(again->inbox.at(0).address, "198.51.100.1");
}

// Authentication: nats-server demands a token or a user, each host reads
// its own credentials file.
class FleetAuthTest : public ::testing::Test {
 protected:
  // There is no server in the fixture, because each test starts its own with different arguments.
  TempDir dir;
};

TEST_F(FleetAuthTest, TokenAndUserCredentialsWorkAndWrongOnesDoNot) {
  struct Case {
    std::vector<std::string> serverArgs;
    std::string good, bad;  // credentials files' content
  } cases[] = {
      {{"--auth", "t0ken-of-the-fleet"}, "token t0ken-of-the-fleet\n", "token wrong\n"},
      {{"--user", "fleet", "--pass", "pa55 word"}, "user fleet pa55 word\n", "user fleet wrong\n"},
  };
  for (const Case& c : cases) {
    // A directory for each case keeps store and logs of the two servers apart. The hosts are
    // declared after the server and so are destroyed before it is killed.
    TempDir d;
    NatsServer server{d, c.serverArgs};
    server.start();
    writePrivate(d.file("good"), c.good);
    writePrivate(d.file("bad"), c.bad);

    Host a(d, "web-a", server.url()), b(d, "web-b", server.url()), x(d, "web-x", server.url());
    a.settings.credentials = b.settings.credentials = d.file("good");
    x.settings.credentials = d.file("bad");
    ASSERT_EQ(a.start(), "");
    ASSERT_EQ(b.start(), "");
    ASSERT_TRUE(waitFor([&] { return a.joined() && b.joined(); }))
        << testsupport::readFile(a.logfile);
    a.publish("198.51.100.1");
    ASSERT_TRUE(waitFor([&] { return b.inbox.size() == 1; }));

    // Wrong credentials: no error at start (the server may just be
    // misconfigured for a while), one Warn, never joined.
    EXPECT_EQ(x.start(), "");
    // A wait for something that must not happen: polling for joined() would only run to its time
    // limit.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_FALSE(x.joined());
    const auto warns = x.lines("WARN |Fleet cannot reach NATS");
    ASSERT_EQ(warns.size(), 1u) << testsupport::readFile(x.logfile);
    // The reason in brackets is the library's last error, which varies.
    EXPECT_NE(warns[0].find("not connected at start ("), std::string::npos) << warns[0];
    const std::string logs = testsupport::readFile(x.logfile) + testsupport::readFile(a.logfile);
    // Fragments of the credentials in both cases; neither the host that was let in nor the one
    // turned away may write them to its log.
    for (const char* secret : {"wrong", "t0ken", "pa55"})
      EXPECT_EQ(logs.find(secret), std::string::npos);
  }
}

// TLS with client certificates: a CA made for the test signs the server's
// and the hosts' certificates; nats-server verifies the clients.
TEST_F(FleetAuthTest, TlsWithClientCertificates) {
  auto openssl = [&](const std::vector<std::string>& args) {
    // Runs in the test directory, so the plain file names below are created and found there.
    const auto r = testsupport::run("/usr/bin/openssl", args, dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
  };
  const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                       "-nodes"};
  auto req = [&](std::vector<std::string> args) {
    // The key options go in right after the subcommand, "req", which openssl needs as its first
    // argument. With -nodes the key is written unencrypted, so nobody has to enter a passphrase.
    args.insert(args.begin() + 1, ec.begin(), ec.end());
    openssl(args);
  };
  // Has to come first, as the loop below signs both certificates with this key.
  req({"req", "-x509", "-keyout", "ca.key", "-out", "ca.pem", "-days", "1", "-subj",
       "/CN=ulvo test ca"});
  // The hosts connect to an IP address, and checking the server's certificate against it needs
  // that address as a subjectAltName; the common name "server" would not match.
  testsupport::writeFile(dir.file("san.cnf"), "subjectAltName=IP:127.0.0.1\n");
  for (const std::string name : {"server", "client"}) {
    req({"req", "-keyout", name + ".key", "-out", name + ".csr", "-subj", "/CN=" + name});
    openssl({"x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key",
             "-CAcreateserial", "-out", name + ".pem", "-days", "1", "-extfile", "san.cnf"});
  }
  // The settings check refuses a key file that group or others can access, so the mode is set
  // explicitly and does not depend on the umask.
  chmod(dir.file("client.key").c_str(), 0600);

  NatsServer server{dir,
                    {"--tlsverify", "--tlscert", dir.file("server.pem"), "--tlskey",
                     dir.file("server.key"), "--tlscacert", dir.file("ca.pem")}};
  server.start();
  Host a(dir, "web-a", server.url()), b(dir, "web-b", server.url()), x(dir, "web-x", server.url());
  for (Host* h : {&a, &b}) {
    h->settings.ca = dir.file("ca.pem");
    h->settings.cert = dir.file("client.pem");
    h->settings.key = dir.file("client.key");
  }
  x.settings.ca = dir.file("ca.pem");  // TLS, but no certificate of its own
  ASSERT_EQ(a.start(), "");
  ASSERT_EQ(b.start(), "");
  ASSERT_EQ(x.start(), "");
  ASSERT_TRUE(waitFor([&] { return a.joined() && b.joined(); }))
      << testsupport::readFile(a.logfile);
  a.publish("198.51.100.1");
  ASSERT_TRUE(waitFor([&] { return b.inbox.size() == 1; }));
  // Looked at only after the other two have exchanged a block, by which time a working connection
  // would have shown; the missing certificate leads to a single Warn and no start error.
  EXPECT_FALSE(x.joined());
  EXPECT_EQ(x.lines("WARN |Fleet cannot reach NATS").size(), 1u);
}

}  // namespace
