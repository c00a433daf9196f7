// A fleet on a three-server JetStream cluster: its stream kept on all
// three, and one server killed and brought back while offences flow, with
// nothing lost or delivered twice on any host.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "fleet/natsfixture.h"
#include "fleet/signing.h"
#include "fleet/sodiumlib.h"
#include "support/support.h"

namespace {

using namespace fleettest;

// Three nats-servers with JetStream, routed to each other on loopback.
struct Cluster {
  // Held by reference, so the directory must outlive the cluster: servers write their stores and
  // logs there until the destructor kills them.
  const TempDir& dir;
  int client[3], route[3], monitor[3];
  // -1 means not running; kill() relies on it to skip a server.
  pid_t pid[3] = {-1, -1, -1};

  // Picks the ports of all three before any server runs, because start() names the other two's
  // route ports. They stay fixed, so a restarted server comes back at the URL the hosts already
  // have.
  explicit Cluster(const TempDir& d) : dir(d) {
    for (int i = 0; i < 3; ++i) {
      client[i] = freePort();
      route[i] = freePort();
      monitor[i] = freePort();
    }
  }
  std::string urls() const {
    std::string out;
    for (int i = 0; i < 3; ++i)
      out += (i ? "," : "") + std::string("nats://127.0.0.1:") + std::to_string(client[i]);
    return out;
  }
  // Starts server i, or restarts it after kill(): the same index gives the same store directory,
  // name and ports, so it resumes with what it had on disk. The wait covers only its own client
  // port, not the cluster, since the first server comes up before its peers exist.
  void start(int i) {
    std::string routes;
    for (int j = 0; j < 3; ++j)
      if (j != i)
        routes += (routes.empty() ? "" : ",") + std::string("nats://127.0.0.1:") +
                  std::to_string(route[j]);
    const std::string n = std::to_string(i);
    const std::vector<std::string> args = {"-js",
                                           "-sd",
                                           dir.file("store" + n),
                                           "-a",
                                           "127.0.0.1",
                                           "-p",
                                           std::to_string(client[i]),
                                           "--server_name",
                                           "n" + n,
                                           "--cluster_name",
                                           "ulvo-test",
                                           "--cluster",
                                           "nats://127.0.0.1:" + std::to_string(route[i]),
                                           "--routes",
                                           routes,
                                           "-m",
                                           std::to_string(monitor[i])};
    pid[i] = fork();
    if (pid[i] == 0) {
      // Appending keeps the log from before a kill when the server is started again.
      int log = open(dir.file("nats-" + n + ".log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      dup2(log, 1);
      dup2(log, 2);
      testsupport::execProgram(natsServerPath(), args);
    }
    ASSERT_TRUE(waitFor([&] { return accepts(client[i]); })) << "nats-server " << i;
  }
  // Its clients now, from its monitoring page.
  int connections(int i) const {
    std::string varz;
    if (FILE* p = popen(
            ("curl -sS http://127.0.0.1:" + std::to_string(monitor[i]) + "/varz").c_str(), "r")) {
      char buf[4096];
      for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) varz.append(buf, n);
      pclose(p);
    }
    // The opening quote belongs to the search, so a key that merely ends in connections does not
    // match. The text is 14 characters long, hence the offset. A server that gives no answer
    // counts as 0.
    const size_t at = varz.find("\"connections\":");
    return at == std::string::npos ? 0 : atoi(varz.c_str() + at + 14);
  }
  // The server most hosts are on.
  int busiest() const {
    int best = 0;
    for (int i = 1; i < 3; ++i)
      if (connections(i) > connections(best)) best = i;
    return best;
  }
  // SIGKILL leaves the server no chance to shut down in order. Waiting for its end frees the ports
  // and store before a restart. The guard matters: a pid of -1 would signal every process it may.
  void kill(int i) {
    if (pid[i] <= 0) return;
    ::kill(pid[i], SIGKILL);
    waitpid(pid[i], nullptr, 0);
    pid[i] = -1;
  }
  ~Cluster() {
    for (int i = 0; i < 3; ++i) kill(i);
  }
};

TEST(FleetCluster, LosingAServerLosesNothing) {
  TempDir dir;
  Cluster cluster(dir);
  for (int i = 0; i < 3; ++i) cluster.start(i);
  ASSERT_EQ(fleet::sodiumlib::acquire().error(), "");
  std::string nodekeys;
  for (const char* node : {"web-a", "web-b", "web-c"})
    nodekeys += std::string(node) + " " +
                fleet::makeKeyPair(dir.file(std::string(node) + ".key")).value() + "\n";
  fleet::sodiumlib::release();
  testsupport::writeFile(dir.file("nodekeys"), nodekeys);

  // Declared after the cluster, so the hosts are destroyed before the servers are killed.
  std::vector<std::unique_ptr<Host>> hosts;
  for (const char* node : {"web-a", "web-b", "web-c"}) {
    auto h = std::make_unique<Host>(dir, node, cluster.urls());
    h->settings.signing = true;
    h->settings.signKey = dir.file(std::string(node) + ".key");
    h->settings.nodeKeys = dir.file("nodekeys");
    ASSERT_EQ(h->start(), "");
    // The cluster elects its meta leader first: the first checks may fail.
    ASSERT_TRUE(waitFor([&] { return h->joined(); }, 30000)) << testsupport::readFile(h->logfile);
    hosts.push_back(std::move(h));
  }
  const std::string created = testsupport::readFile(hosts[0]->logfile);
  EXPECT_NE(created.find("Fleet stream ULVO kept on 3 servers"), std::string::npos) << created;

  // A and B send 300 offences each; the server most hosts are on goes at a
  // third and comes back at two thirds.
  const int kEach = 300;
  std::vector<std::string> sent;
  int lost = 0;
  for (int i = 0; i < kEach; ++i) {
    for (int h = 0; h < 2; ++h) {
      // The third group names the sender: A's run from 2001:db8:1::1 to 2001:db8:1::300, B's
      // likewise under 2001:db8:2::. The last check tells a host's own offences by it.
      const std::string ip = "2001:db8:" + std::to_string(h + 1) + "::" + std::to_string(i + 1);
      hosts[h]->publish(ip);
      sent.push_back(ip);
    }
    // With 300 rounds the kill comes after round 100 and the restart after round 200, so about a
    // hundred rounds are published with one server down.
    if (i == kEach / 3) {
      lost = cluster.busiest();
      EXPECT_GT(cluster.connections(lost), 0);
      cluster.kill(lost);
    }
    if (i == 2 * kEach / 3) cluster.start(lost);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // C gets all of both, A all of B's, B all of A's, each once.
  auto complete = [&] {
    // At least, not exactly: C waits for 600, A and B for 300 each. A duplicate then cannot stall
    // the wait, and the checks below report it, along with any address it stood in for.
    return hosts[2]->inbox.size() >= sent.size() && hosts[0]->inbox.size() >= sent.size() / 2 &&
           hosts[1]->inbox.size() >= sent.size() / 2;
  };
  ASSERT_TRUE(waitFor(complete, 60000))
      << hosts[0]->inbox.size() << " " << hosts[1]->inbox.size() << " " << hosts[2]->inbox.size();
  std::this_thread::sleep_for(std::chrono::seconds(2));  // anything twice would come by now
  for (size_t h = 0; h < 3; ++h) {
    const std::vector<std::string> got = hosts[h]->inbox.addresses();
    const std::set<std::string> unique(got.begin(), got.end());
    EXPECT_EQ(unique.size(), got.size()) << "host " << h << " got an offence twice";
    for (const std::string& ip : sent) {
      // A host must not get its own offences back; C sent none, so it expects all 600.
      const bool own = (h == 0 && ip.rfind("2001:db8:1::", 0) == 0) ||
                       (h == 1 && ip.rfind("2001:db8:2::", 0) == 0);
      EXPECT_EQ(unique.count(ip), own ? 0u : 1u) << "host " << h << " " << ip;
    }
  }
}

}  // namespace
