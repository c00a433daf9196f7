// Signed fleets: keys, the guard's verdicts, and forged nodes against a
// real nats-server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fleet/guard.h"
#include "fleet/natsfixture.h"
#include "fleet/signing.h"
#include "fleet/sodiumlib.h"
#include "support/support.h"

namespace {

using namespace fleettest;
using fleet::Drop;
using fleet::Guard;
using fleet::GuardSettings;
using fleet::SecretKey;

const int64_t kNow = 1800000000;

class Keys : public ::testing::Test {
 protected:
  TempDir dir;
  void SetUp() override { ASSERT_EQ(fleet::sodiumlib::acquire().error(), ""); }
  void TearDown() override { fleet::sodiumlib::release(); }

  // A node's key pair: the secret in NODE.key, its nodekeys line returned.
  std::string keyPair(const std::string& node) {
    common::Result<std::string> pub = fleet::makeKeyPair(dir.file(node + ".key"));
    EXPECT_TRUE(pub.ok()) << pub.error();
    return node + " " + (pub.ok() ? pub.value() : "") + "\n";
  }
  void load(const std::string& node, SecretKey& key) {
    ASSERT_EQ(fleet::loadSecretKey(dir.file(node + ".key"), key).error(), "");
  }
};

Offence offence(const std::string& node, const std::string& address, uint64_t number,
                int64_t epoch = 1, Kind kind = Kind::block) {
  Offence o{kind, address, "sshd", node, kNow, 1};
  o.stamp = std::to_string(epoch) + "-" + std::to_string(number);
  return o;
}

TEST_F(Keys, TrustedNodesFile) {
  const std::string a = keyPair("web-a");
  struct Case {
    std::string content;
    std::string error;  // part of it; empty: loads
  } cases[] = {
      {"# the fleet\n\n" + a + "web-b " + a.substr(6, 44) + " unban\r\n", ""},
      {"web_a " + a.substr(6), "line 1: no node name at the start"},
      {"web-a\n", "line 1: no public key after the node"},
      {"\nweb-a c2VjcmV0\n", "line 2: no public key"},
      {"web-a " + a.substr(6, 44) + " trusted\n", "line 1: unknown word \"trusted\""},
      {"web-a " + a.substr(6, 44) + " unban x\n", "line 1: more than \"NODE KEY [unban]\""},
      {a + a, "line 2: node web-a given twice"},
  };
  for (const Case& c : cases) {
    testsupport::writeFile(dir.file("nodekeys"), c.content);
    common::Result<fleet::TrustedNodes> got = fleet::loadTrustedNodes(dir.file("nodekeys"));
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(got.value().size(), 2u);
      EXPECT_FALSE(got.value().at("web-a").unban);
      EXPECT_TRUE(got.value().at("web-b").unban);
    } else {
      EXPECT_NE(got.error().find(c.error), std::string::npos) << got.error();
    }
  }
  // A key file is never replaced, and the fleet refuses one others can read.
  EXPECT_NE(fleet::makeKeyPair(dir.file("web-a.key")).error().find("file exists"),
            std::string::npos);
  chmod(dir.file("web-a.key").c_str(), 0640);
  FleetSettings s;
  s.enable = true;
  s.node = "web-a";
  s.signing = true;
  s.signKey = dir.file("web-a.key");
  s.nodeKeys = dir.file("nodekeys");
  EXPECT_NE(fleet::checkFleetSettings(s).error().find("has mode 0640"), std::string::npos);
  s.signKey.clear();
  EXPECT_NE(fleet::checkFleetSettings(s).error().find("fleet signing needs <signkey>"),
            std::string::npos);
}

TEST_F(Keys, GuardDropsEachForgeryByCause) {
  const std::string lines = keyPair("web-a") + keyPair("web-b");
  keyPair("web-x");  // a key nobody trusts
  testsupport::writeFile(dir.file("nodekeys"), lines + "");
  common::Result<fleet::TrustedNodes> trusted = fleet::loadTrustedNodes(dir.file("nodekeys"));
  ASSERT_TRUE(trusted.ok());
  trusted.value()["web-b"].unban = true;
  SecretKey a, b, x;
  load("web-a", a);
  load("web-b", b);
  load("web-x", x);
  const std::string subjA = "ulvo.offences.web-a";
  auto signedBy = [](const SecretKey& key, Offence o, const std::string& subject) {
    o.signature = fleet::sign(key, o, subject);
    return o;
  };

  GuardSettings gs;
  gs.subject = "ulvo.offences";
  gs.signing = true;
  gs.trusted = trusted.value();
  gs.perMinute = 100;
  Guard guard(gs);
  const Offence first = signedBy(a, offence("web-a", "192.0.2.1", 5), subjA);
  Offence tampered = first;
  tampered.address = "192.0.2.99";
  Offence unsignedOne = offence("web-a", "192.0.2.2", 6);
  Offence stale = offence("web-a", "192.0.2.3", 7);
  stale.time = kNow - 15 * 86400;
  struct Case {
    const char* what;
    Offence offence;
    std::string subject;
    std::optional<Drop> want;
  } cases[] = {
      {"signed on its own subject", first, subjA, std::nullopt},
      {"the same again", first, subjA, Drop::replay},
      {"moved to another node's subject", first, "ulvo.offences.web-b", Drop::subject},
      {"on the bare subject", signedBy(a, offence("web-a", "192.0.2.1", 8), "ulvo.offences"),
       "ulvo.offences", Drop::subject},
      {"a field changed", tampered, subjA, Drop::signature},
      {"no signature", unsignedOne, subjA, Drop::unsigned_},
      {"web-b's key claiming web-a", signedBy(b, offence("web-a", "192.0.2.4", 9), subjA), subjA,
       Drop::signature},
      {"an unknown node", signedBy(x, offence("web-x", "192.0.2.5", 1), "ulvo.offences.web-x"),
       "ulvo.offences.web-x", Drop::unknown},
      {"out of order, unseen", signedBy(a, offence("web-a", "192.0.2.6", 3), subjA), subjA,
       std::nullopt},
      {"far ahead", signedBy(a, offence("web-a", "192.0.2.7", 5000), subjA), subjA, std::nullopt},
      {"fell out of the window", signedBy(a, offence("web-a", "192.0.2.8", 10), subjA), subjA,
       Drop::replay},
      {"an earlier start", signedBy(a, offence("web-a", "192.0.2.9", 6000, 0), subjA), subjA,
       Drop::replay},
      {"a later start", signedBy(a, offence("web-a", "192.0.2.10", 0, 2), subjA), subjA,
       std::nullopt},
      {"outside fourteen days", signedBy(a, stale, subjA), subjA, Drop::stale},
      {"an unban of a node not marked",
       signedBy(a, offence("web-a", "192.0.2.11", 1, 2, Kind::unban), subjA), subjA, Drop::unban},
      {"an unban of a node marked",
       signedBy(b, offence("web-b", "192.0.2.12", 1, 1, Kind::unban), "ulvo.offences.web-b"),
       "ulvo.offences.web-b", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<Drop> got = guard.admit(c.offence, c.subject, kNow);
    EXPECT_EQ(got.has_value(), c.want.has_value()) << c.what;
    if (got && c.want) {
      EXPECT_EQ(fleet::dropText(*got), std::string(fleet::dropText(*c.want))) << c.what;
    }
  }
  int64_t accepted = 0, dropped = 0;
  for (const fleet::NodeFigures& n : guard.figures()) {
    accepted += n.accepted;
    for (int64_t d : n.dropped) dropped += d;
  }
  EXPECT_EQ(accepted, 5);
  EXPECT_EQ(dropped, 11);
  // One Warn a minute per cause: the first is logged, the next counted.
  EXPECT_TRUE(guard.warning(Drop::replay, kNow).log);
  EXPECT_FALSE(guard.warning(Drop::replay, kNow + 1).log);
  EXPECT_TRUE(guard.warning(Drop::signature, kNow + 1).log);
  const Guard::Warning later = guard.warning(Drop::replay, kNow + 60);
  EXPECT_TRUE(later.log);
  EXPECT_EQ(later.unlogged, 1);
}

TEST(Guard, UnsignedFleetChecksSubjectAndRate) {
  GuardSettings gs;
  gs.subject = "ulvo.offences";
  gs.perMinute = 2;
  Guard guard(gs);
  const Offence o{Kind::block, "192.0.2.1", "sshd", "web-a", kNow, 1};
  EXPECT_EQ(guard.admit(o, "ulvo.offences.web-b", kNow), Drop::subject);
  EXPECT_EQ(guard.admit(o, "ulvo.offences", kNow), std::nullopt);
  EXPECT_EQ(guard.admit(o, "ulvo.offences.web-a", kNow), std::nullopt);
  EXPECT_EQ(guard.admit(o, "ulvo.offences", kNow), Drop::rate);
  EXPECT_EQ(guard.admit(o, "ulvo.offences", kNow + 60 - kNow % 60), std::nullopt);
}

// ---------------------------------------------------------------------------
// Against a real server: one node's real messages pass, forged ones do not.

class SignedFleet : public Keys {
 protected:
  NatsServer server{dir, {}};
  void SetUp() override {
    Keys::SetUp();
    server.start();
  }
  std::unique_ptr<Host> host(const std::string& node) {
    auto h = std::make_unique<Host>(dir, node, server.url());
    h->settings.signing = true;
    h->settings.signKey = dir.file(node + ".key");
    h->settings.nodeKeys = dir.file("nodekeys");
    EXPECT_EQ(h->start(), "");
    EXPECT_TRUE(waitFor([&] { return h->joined(); })) << testsupport::readFile(h->logfile);
    return h;
  }
};

std::vector<std::pair<std::string, std::string>> headersOf(const Offence& o) {
  std::vector<std::pair<std::string, std::string>> h;
  for (const auto& [k, v] : fleet::encode(o)) h.emplace_back(k, v);
  return h;
}

TEST_F(SignedFleet, ForgedNodesAreRefusedEachWay) {
  testsupport::writeFile(dir.file("nodekeys"), keyPair("web-a") + keyPair("web-b"));
  keyPair("web-x");
  // An unsigned host of an older fleet first: its stream has only the bare
  // subject, which the signing hosts widen.
  {
    auto old = std::make_unique<Host>(dir, "web-old", server.url());
    ASSERT_EQ(old->start(), "");
    ASSERT_TRUE(waitFor([&] { return old->joined(); }));
    old->publish("198.51.100.1");
    ASSERT_TRUE(waitFor([&] { return old->fleet.counts().sent == 1; }));
  }
  auto a = host("web-a");
  auto b = host("web-b");
  a->publish("203.0.113.7");
  ASSERT_TRUE(waitFor([&] { return b->inbox.size() == 1; }));
  EXPECT_EQ(b->inbox.at(0).address, "203.0.113.7");

  SecretKey ka, kx;
  load("web-a", ka);
  load("web-x", kx);
  auto forged = [&](const SecretKey& key, Offence o, const std::string& signedFor,
                    const std::string& sentOn) {
    o.time = time(nullptr);
    o.signature = fleet::sign(key, o, signedFor);
    publishRaw(server.url(), headersOf(o), "", sentOn);
  };
  // Stamps of a start later than web-a's real one.
  const int64_t kForger = 9000000000000000000;
  const std::string subjA = "ulvo.offences.web-a";
  forged(kx, offence("web-a", "192.0.2.1", 1, kForger), subjA, subjA);  // wrong key
  forged(kx, offence("web-x", "192.0.2.2", 1, kForger), "ulvo.offences.web-x",
         "ulvo.offences.web-x");  // unknown key
  forged(ka, offence("web-a", "192.0.2.3", 1, kForger), subjA, "ulvo.offences.web-b");  // subject
  forged(ka, offence("web-a", "192.0.2.4", 2, kForger), subjA,
         subjA);  // good, a later start of web-a
  forged(ka, offence("web-a", "192.0.2.4", 2, kForger), subjA, subjA);  // replayed
  publishRaw(server.url(), headersOf(offence("web-a", "192.0.2.5", 3, kForger)), "",
             subjA);          // unsigned
  a->publish("203.0.113.8");  // an earlier start of web-a than the forger's: refused too

  ASSERT_TRUE(waitFor([&] {
    int64_t n = 0;
    for (const auto& f : b->fleet.counts().nodes)
      for (int64_t d : f.dropped) n += d;
    return n >= 7;
  })) << testsupport::readFile(b->logfile);
  std::vector<std::string> addresses = b->inbox.addresses();
  EXPECT_EQ(addresses, (std::vector<std::string>{"203.0.113.7", "192.0.2.4"}));
  std::map<std::string, int64_t> byCause;
  for (const auto& f : b->fleet.counts().nodes)
    for (size_t i = 0; i < fleet::kDrops; ++i)
      if (f.dropped[i]) byCause[fleet::dropLabel(static_cast<Drop>(i))] += f.dropped[i];
  EXPECT_EQ(byCause,
            (std::map<std::string, int64_t>{
                {"replay", 2}, {"signature", 1}, {"subject", 1}, {"unknown", 1}, {"unsigned", 2}}));
  // One Warn per cause, naming the claimed node and the cause.
  const std::vector<std::string> warns = b->lines("WARN |Fleet drop message ");
  EXPECT_EQ(warns.size(), 5u) << testsupport::readFile(b->logfile);
  EXPECT_EQ(b->lines("WARN |").size(), warns.size());
}

// The server's own proof of a node: a user per node, allowed to publish
// only on its own subject; a member's client cannot speak for another.
TEST_F(Keys, ServerUsersKeepEachNodeToItsOwnSubject) {
  std::string users;
  for (const char* node : {"web-a", "web-b"})
    users += std::string("{user: ") + node + ", password: pw-" + node +
             ", permissions: {publish: [\"ulvo.offences." + node +
             "\", \"$JS.API.>\", \"$JS.ACK.>\"], subscribe: [\"_INBOX.>\"]}}\n";
  testsupport::writeFile(dir.file("nats.conf"), "authorization { users = [\n" + users + "] }\n");
  NatsServer server{dir, {"-c", dir.file("nats.conf")}};
  server.start();
  testsupport::writeFile(dir.file("nodekeys"), keyPair("web-a") + keyPair("web-b"));
  std::vector<std::unique_ptr<Host>> hosts;
  for (const char* node : {"web-a", "web-b"}) {
    auto h = std::make_unique<Host>(dir, node, server.url());
    writePrivate(dir.file(std::string(node) + ".cred"),
                 std::string("user ") + node + " pw-" + node + "\n");
    h->settings.credentials = dir.file(std::string(node) + ".cred");
    h->settings.signing = true;
    h->settings.signKey = dir.file(std::string(node) + ".key");
    h->settings.nodeKeys = dir.file("nodekeys");
    ASSERT_EQ(h->start(), "");
    ASSERT_TRUE(waitFor([&] { return h->joined(); })) << testsupport::readFile(h->logfile);
    hosts.push_back(std::move(h));
  }
  hosts[0]->publish("203.0.113.7");
  ASSERT_TRUE(waitFor([&] { return hosts[1]->inbox.size() == 1; }));

  // web-b's credentials on web-a's subject: the server takes none of it.
  const std::string asB = "nats://web-b:pw-web-b@127.0.0.1:" + std::to_string(server.port);
  publishRaw(asB, headersOf(offence("web-a", "192.0.2.66", 1)), "", "ulvo.offences.web-a");
  hosts[1]->publish("203.0.113.9");
  ASSERT_TRUE(waitFor([&] { return hosts[0]->inbox.size() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(hosts[0]->inbox.addresses(), std::vector<std::string>{"203.0.113.9"});
  EXPECT_EQ(hosts[1]->inbox.addresses(), std::vector<std::string>{"203.0.113.7"});
  for (const auto& h : hosts)
    for (const fleet::NodeFigures& f : h->fleet.counts().nodes)
      for (int64_t d : f.dropped) EXPECT_EQ(d, 0) << f.node;
}

}  // namespace
