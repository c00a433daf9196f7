// Fleet: how fast an offence published on one host reaches another, and how
// many the stream carries.
//
// BM_FleetLatency: host A publishes 1,000 offences at a steady rate (200/s
// and 1,000/s); host B's deliver notes when each arrives. Reported: median,
// 99th percentile and maximum of publish-to-delivery time.
// BM_FleetThroughput: A publishes 10,000 offences in one go; two hosts B and
// C each receive all. Reported: offences/s until both have the last one, and
// the longest single publish() call, i.e. the most a blocker calling it after
// each block could have waited, and the bytes the server stores per offence.
//
// BM_Fleet100: a hundred signing hosts on a three-server JetStream cluster.
// Host 0 publishes 200 offences at 50/s: publish-to-delivery on each of the
// other 99 (median, p99). Then a storm: 1,000 new offenders a second
// fleet-wide, spread over all hosts, for ULVO_BENCH_STORM_S seconds
// (default 10): every host must get every other host's, once; reported are
// the p99 during the storm, how long the last ones took after it, the
// longest publish() call, and what is lost or delivered twice.
//
// A real nats-server with JetStream (file storage in a temporary directory)
// runs on 127.0.0.1; the program moves itself into a private network
// namespace first when it may (root), so the port is its own. Each
// benchmark run has a stream of its own.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <nats/nats.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fleet/fleet.h"
#include "fleet/guard.h"
#include "fleet/signing.h"
#include "fleet/sodiumlib.h"
#include "logging/logging.h"
#include "support/ports.h"

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::accepts;
using testsupport::freePort;

std::string workDir;
std::string natsUrl;
pid_t natsPid = -1;
logging::Logger logger;
int runs = 0;

void loopbackUp() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (ioctl(fd, SIOCGIFFLAGS, &ifr) == 0) {
    ifr.ifr_flags |= IFF_UP;
    ioctl(fd, SIOCSIFFLAGS, &ifr);
  }
  close(fd);
}

bool startNats() {
  const int port = freePort();
  const std::string store = workDir + "/store", portText = std::to_string(port);
  natsPid = fork();
  if (natsPid == 0) {
    freopen((workDir + "/nats-server.log").c_str(), "w", stdout);
    dup2(1, 2);
    for (const char* p : {"/usr/sbin/nats-server", "/usr/bin/nats-server"})
      execl(p, "nats-server", "-js", "-sd", store.c_str(), "-a", "127.0.0.1", "-p",
            portText.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  natsUrl = "nats://127.0.0.1:" + portText;
  for (int i = 0; i < 500; ++i) {
    if (accepts(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The n-th address of 10.0.0.0/8 and back.
std::string address(uint32_t n) {
  return "10." + std::to_string((n >> 16) & 255) + "." + std::to_string((n >> 8) & 255) + "." +
         std::to_string(n & 255);
}
uint32_t indexOf(const std::string& a) {
  in_addr in{};
  inet_pton(AF_INET, a.c_str(), &in);
  return ntohl(in.s_addr) & 0xFFFFFF;
}

// A host whose deliver notes the arrival time of each offence by index.
struct Host {
  fleet::Fleet fleet;
  std::vector<std::atomic<int64_t>> arrived;  // ns since the clock's epoch, 0: not yet
  std::atomic<size_t> count{0};

  std::atomic<size_t> twice{0};

  explicit Host(size_t n) : arrived(n) {}

  bool start(const std::string& node, const std::string& stream,
             const std::function<void(fleet::FleetSettings&)>& more = {}) {
    fleet::FleetSettings s;
    s.enable = true;
    s.url = natsUrl;
    s.node = node;
    s.stream = stream;
    s.subject = "bench." + stream;
    if (more) more(s);
    const common::Status started = fleet.start(s, logger, [this](const fleet::Offence& o, auto) {
      const uint32_t i = indexOf(o.address);
      if (i < arrived.size() && arrived[i].load() == 0) {
        arrived[i] = Clock::now().time_since_epoch().count();
        ++count;
      } else {
        ++twice;
      }
      return true;
    });
    if (!started.ok()) std::fprintf(stderr, "fleet_bench: %s\n", started.error().c_str());
    return started.ok();
  }
};

// Until every host's deliver has run n times; false after the deadline.
bool waitAll(const std::vector<Host*>& hosts, size_t n, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (std::all_of(hosts.begin(), hosts.end(), [&](Host* h) { return h->count.load() >= n; }))
      return true;
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Starts the publisher and the receivers and waits until all are connected.
bool join(Host& a, std::vector<Host*> receivers, const std::string& stream) {
  if (!a.start("bench-a", stream)) return false;
  for (size_t i = 0; i < receivers.size(); ++i)
    if (!receivers[i]->start("bench-" + std::to_string(i) + "-" + stream, stream)) return false;
  receivers.push_back(&a);
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!std::all_of(receivers.begin(), receivers.end(),
                      [](Host* h) { return h->fleet.connected(); })) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// What the server stores per message of the stream, headers and all.
double storedBytesEach(const std::string& stream) {
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  jsStreamInfo* si = nullptr;
  double each = 0;
  if (natsConnection_ConnectTo(&nc, natsUrl.c_str()) == NATS_OK &&
      natsConnection_JetStream(&js, nc, nullptr) == NATS_OK &&
      js_GetStreamInfo(&si, js, stream.c_str(), nullptr, nullptr) == NATS_OK && si->State.Msgs > 0)
    each = static_cast<double>(si->State.Bytes) / static_cast<double>(si->State.Msgs);
  if (si) jsStreamInfo_Destroy(si);
  if (js) jsCtx_Destroy(js);
  if (nc) natsConnection_Destroy(nc);
  return each;
}

fleet::Offence offence(uint32_t i) {
  return {fleet::Kind::block, address(i), "Telnet honeypot", "", 0, 1};
}

double ms(int64_t ns) { return static_cast<double>(ns) / 1e6; }

void BM_FleetLatency(benchmark::State& state) {
  const size_t n = 1000;
  const int rate = static_cast<int>(state.range(0));
  for (auto _ : state) {
    const std::string stream = "LAT" + std::to_string(++runs);
    Host a(n), b(n);
    if (!join(a, {&b}, stream)) {
      state.SkipWithError("fleet did not start");
      return;
    }
    std::vector<int64_t> sent(n);
    const auto gap = std::chrono::nanoseconds(1000000000 / rate);
    auto next = Clock::now();
    for (uint32_t i = 0; i < n; ++i) {
      std::this_thread::sleep_until(next);
      next += gap;
      sent[i] = Clock::now().time_since_epoch().count();
      a.fleet.publish(offence(i));
    }
    if (!waitAll({&b}, n, std::chrono::seconds(60))) {
      state.SkipWithError("not every offence arrived");
      return;
    }
    std::vector<int64_t> latency(n);
    for (size_t i = 0; i < n; ++i) latency[i] = b.arrived[i].load() - sent[i];
    std::sort(latency.begin(), latency.end());
    state.counters["median_ms"] = ms(latency[n / 2]);
    state.counters["p99_ms"] = ms(latency[n * 99 / 100 - 1]);
    state.counters["max_ms"] = ms(latency.back());
  }
}
BENCHMARK(BM_FleetLatency)
    ->ArgName("per_s")
    ->Arg(200)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(3);

void BM_FleetThroughput(benchmark::State& state) {
  const size_t n = 10000;
  for (auto _ : state) {
    const std::string stream = "THR" + std::to_string(++runs);
    Host a(n), b(n), c(n);
    if (!join(a, {&b, &c}, stream)) {
      state.SkipWithError("fleet did not start");
      return;
    }
    int64_t longest = 0;
    const auto start = Clock::now();
    for (uint32_t i = 0; i < n; ++i) {
      const auto t = Clock::now();
      a.fleet.publish(offence(i));
      longest = std::max<int64_t>(longest, (Clock::now() - t).count());
    }
    if (!waitAll({&b, &c}, n, std::chrono::seconds(120))) {
      state.SkipWithError("not every offence arrived");
      return;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.counters["offences_per_s"] = static_cast<double>(n) / seconds;
    state.counters["longest_publish_us"] = static_cast<double>(longest) / 1e3;
    state.counters["stored_bytes_each"] = storedBytesEach(stream);
  }
}
BENCHMARK(BM_FleetThroughput)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(3);

// Three nats-servers routed to each other; natsUrl becomes all three.
std::vector<pid_t> clusterPids;
bool startCluster() {
  int client[3], route[3];
  for (int i = 0; i < 3; ++i) {
    client[i] = freePort();
    route[i] = freePort();
  }
  std::string urls;
  for (int i = 0; i < 3; ++i) {
    std::string routes;
    for (int j = 0; j < 3; ++j)
      if (j != i)
        routes += (routes.empty() ? "" : ",") + std::string("nats://127.0.0.1:") +
                  std::to_string(route[j]);
    const std::string n = std::to_string(i), store = workDir + "/cluster" + n,
                      port = std::to_string(client[i]),
                      listen = "nats://127.0.0.1:" + std::to_string(route[i]), name = "n" + n;
    const pid_t pid = fork();
    if (pid == 0) {
      freopen((workDir + "/cluster" + n + ".log").c_str(), "w", stdout);
      dup2(1, 2);
      for (const char* p : {"/usr/sbin/nats-server", "/usr/bin/nats-server"})
        execl(p, "nats-server", "-js", "-sd", store.c_str(), "-a", "127.0.0.1", "-p", port.c_str(),
              "--server_name", name.c_str(), "--cluster_name", "bench", "--cluster", listen.c_str(),
              "--routes", routes.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    clusterPids.push_back(pid);
    urls += (i ? "," : "") + std::string("nats://127.0.0.1:") + port;
  }
  for (int i = 0; i < 3; ++i) {
    int tries = 0;
    while (!accepts(client[i]) && ++tries < 500)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (tries >= 500) return false;
  }
  natsUrl = urls;
  return true;
}

void stopCluster() {
  for (pid_t pid : clusterPids) kill(pid, SIGTERM);
  for (pid_t pid : clusterPids) waitpid(pid, nullptr, 0);
  clusterPids.clear();
}

// Nodes' keys and the nodekeys file that trusts them all.
bool makeKeys(int hosts) {
  if (!fleet::sodiumlib::acquire().ok()) return false;
  std::string nodekeys;
  for (int h = 0; h < hosts; ++h) {
    const std::string node = "host" + std::to_string(h);
    common::Result<std::string> pub = fleet::makeKeyPair(workDir + "/" + node + ".key");
    if (!pub.ok()) return false;
    nodekeys += node + " " + pub.value() + "\n";
  }
  fleet::sodiumlib::release();
  FILE* f = fopen((workDir + "/nodekeys").c_str(), "w");
  if (!f) return false;
  fputs(nodekeys.c_str(), f);
  fclose(f);
  return true;
}

int64_t percentile(std::vector<int64_t>& v, int p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * static_cast<size_t>(p) / 100)];
}

void BM_Fleet100(benchmark::State& state) {
  const int kHosts = 100, kFirst = 200;
  const char* env = getenv("ULVO_BENCH_STORM_S");
  const int stormSeconds = env && atoi(env) > 0 ? atoi(env) : 10;
  const size_t total = kFirst + static_cast<size_t>(stormSeconds) * 1000;
  for (auto _ : state) {
    const std::string saved = natsUrl;
    if (!startCluster() || !makeKeys(kHosts)) {
      state.SkipWithError("cluster or keys did not start");
      natsUrl = saved;
      return;
    }
    const std::string stream = "F100";
    std::vector<std::unique_ptr<Host>> hosts;
    std::vector<Host*> all;
    for (int h = 0; h < kHosts; ++h) {
      hosts.push_back(std::make_unique<Host>(total));
      all.push_back(hosts.back().get());
      const std::string node = "host" + std::to_string(h);
      hosts.back()->start(node, stream, [&](fleet::FleetSettings& s) {
        s.signing = getenv("ULVO_BENCH_UNSIGNED") == nullptr;
        s.signKey = workDir + "/" + node + ".key";
        s.nodeKeys = workDir + "/nodekeys";
      });
    }
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (!std::all_of(all.begin(), all.end(), [](Host* h) { return h->fleet.connected(); }) &&
           Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));

    // One host to the 99 others.
    std::vector<int64_t> sent(total);
    auto next = Clock::now();
    for (uint32_t i = 0; i < kFirst; ++i) {
      std::this_thread::sleep_until(next);
      next += std::chrono::milliseconds(20);
      sent[i] = Clock::now().time_since_epoch().count();
      hosts[0]->fleet.publish(offence(i));
    }
    std::vector<Host*> others(all.begin() + 1, all.end());
    const bool firstArrived = waitAll(others, kFirst, std::chrono::seconds(60));
    std::vector<int64_t> one;
    for (Host* h : others)
      for (uint32_t i = 0; i < kFirst; ++i)
        if (h->arrived[i].load()) one.push_back(h->arrived[i].load() - sent[i]);

    // The storm: a new offender every millisecond, host by host in turn.
    int64_t longest = 0;
    next = Clock::now();
    const auto stormStart = Clock::now();
    for (uint32_t i = kFirst; i < total; ++i) {
      std::this_thread::sleep_until(next);
      next += std::chrono::milliseconds(1);
      sent[i] = Clock::now().time_since_epoch().count();
      const auto t = Clock::now();
      hosts[i % kHosts]->fleet.publish(offence(i));
      longest = std::max<int64_t>(longest, (Clock::now() - t).count());
    }
    const auto stormEnd = Clock::now();
    // Each host gets every offence but its own.
    auto drained = [&] {
      for (int h = 0; h < kHosts; ++h) {
        size_t own = 0;
        for (size_t i = kFirst; i < total; ++i) own += (i % kHosts == static_cast<size_t>(h));
        const size_t want = total - own - (h == 0 ? kFirst : 0);
        if (hosts[h]->count.load() < want) return false;
      }
      return true;
    };
    const auto drainDeadline = Clock::now() + std::chrono::seconds(120);
    while (!drained() && Clock::now() < drainDeadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const double drainSeconds = std::chrono::duration<double>(Clock::now() - stormEnd).count();
    std::vector<int64_t> storm;
    size_t missing = 0, twice = 0;
    for (int h = 0; h < kHosts; ++h) {
      twice += hosts[h]->twice.load();
      for (size_t i = kFirst; i < total; ++i) {
        if (i % kHosts == static_cast<size_t>(h)) continue;
        const int64_t at = hosts[h]->arrived[i].load();
        if (at)
          storm.push_back(at - sent[i]);
        else
          ++missing;
      }
    }
    state.counters["one_to_99_median_ms"] = ms(percentile(one, 50));
    state.counters["one_to_99_p99_ms"] = ms(percentile(one, 99));
    state.counters["storm_p99_ms"] = ms(percentile(storm, 99));
    state.counters["storm_max_ms"] = ms(percentile(storm, 100));
    state.counters["storm_s"] = std::chrono::duration<double>(stormEnd - stormStart).count();
    state.counters["drain_after_s"] = drainSeconds;
    state.counters["longest_publish_us"] = static_cast<double>(longest) / 1e3;
    state.counters["lost"] = static_cast<double>(missing + (firstArrived ? 0 : 1));
    state.counters["twice"] = static_cast<double>(twice);
    state.counters["stored_bytes_each"] = storedBytesEach(stream);
    hosts.clear();
    stopCluster();
    natsUrl = saved;
  }
}
// What a receiver spends on one signed offence: the guard's checks with the
// signature's verification, on one core.
void BM_GuardSigned(benchmark::State& state) {
  if (!fleet::sodiumlib::acquire().ok()) {
    state.SkipWithError("no libsodium");
    return;
  }
  const std::string path = workDir + "/guard.key";
  unlink(path.c_str());
  common::Result<std::string> pub = fleet::makeKeyPair(path);
  fleet::SecretKey key;
  if (!pub.ok() || !fleet::loadSecretKey(path, key).ok()) {
    state.SkipWithError("no key");
    return;
  }
  fleet::GuardSettings g;
  g.subject = "ulvo.offences";
  g.signing = true;
  fleet::TrustedNode node;
  size_t len = 0;
  fleet::sodiumlib::api().sodium_base642bin(node.key.data(), node.key.size(), pub.value().data(),
                                            pub.value().size(), nullptr, &len, nullptr,
                                            sodium_base64_VARIANT_ORIGINAL);
  g.trusted["host1"] = node;
  fleet::Guard guard(std::move(g));
  const int64_t now = time(nullptr);
  std::vector<fleet::Offence> offences;
  for (uint32_t i = 0; i < 4096; ++i) {
    fleet::Offence o{fleet::Kind::block, address(i), "sshd", "host1", now, 1};
    o.stamp = "1-" + std::to_string(i);
    o.signature = fleet::sign(key, o, "ulvo.offences.host1");
    offences.push_back(std::move(o));
  }
  size_t i = 0, refused = 0;
  for (auto _ : state) {
    refused += guard.admit(offences[i % offences.size()], "ulvo.offences.host1", now).has_value();
    ++i;
  }
  state.counters["refused_after_first_round"] = static_cast<double>(refused);
  fleet::sodiumlib::release();
}
BENCHMARK(BM_GuardSigned)->Unit(benchmark::kMicrosecond)->Iterations(4096);

BENCHMARK(BM_Fleet100)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  if (unshare(CLONE_NEWNET) == 0) loopbackUp();

  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/ulvo-bench-XXXXXX";
  if (!mkdtemp(pattern.data())) {
    std::perror("fleet_bench: mkdtemp");
    return 1;
  }
  workDir = pattern;
  logging::openLog(logger, workDir + "/log", 3);

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  int status = 0;
  if (!startNats()) {
    std::fprintf(stderr, "fleet_bench: nats-server did not start (see %s/nats-server.log)\n",
                 workDir.c_str());
    status = 1;
  } else {
    benchmark::RunSpecifiedBenchmarks();
  }
  benchmark::Shutdown();

  if (natsPid > 0) {
    kill(natsPid, SIGTERM);
    waitpid(natsPid, nullptr, 0);
  }
  ::close(logger.fd);
  if (status == 0) std::filesystem::remove_all(workDir);
  return status;
}
