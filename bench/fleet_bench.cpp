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
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fleet/fleet.h"
#include "logging/logging.h"

namespace {

using Clock = std::chrono::steady_clock;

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

int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  close(fd);
  return ntohs(sa.sin_port);
}

bool accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  close(fd);
  return ok;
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

  explicit Host(size_t n) : arrived(n) {}

  bool start(const std::string& node, const std::string& stream) {
    fleet::FleetSettings s;
    s.enable = true;
    s.url = natsUrl;
    s.node = node;
    s.stream = stream;
    s.subject = "bench." + stream;
    const common::Status started = fleet.start(s, logger, [this](const fleet::Offence& o, auto) {
      const uint32_t i = indexOf(o.address);
      if (i < arrived.size() && arrived[i].load() == 0) {
        arrived[i] = Clock::now().time_since_epoch().count();
        ++count;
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
