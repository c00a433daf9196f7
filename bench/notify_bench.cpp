// Notifications never in the blocker's way.
//
// BM_FloodWithHangingTarget: new offenders as fast as the queue takes them,
// through the blocker loop, each block told to the notifier (notify:1) by
// the blocker's onBlock, as the daemon does, against the same flood with
// no notifier (notify:0). The target is a webhook whose server never
// answers: a listening socket on loopback that nobody accepts from, so the
// sender's request hangs for the whole run. blocks/s of the two should be
// within a few per cent. The firewall is nftables in a private network
// namespace (root), else /bin/true; the database and the log go to a
// temporary directory under $TMPDIR (default /tmp).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "common/queue.h"
#include "firewall/iptables.h"
#include "firewall/nftables.h"
#include "logging/logging.h"
#include "manager/manager.h"
#include "notify/notifier.h"

namespace {

std::string workDir;
logging::Logger logger;
std::shared_ptr<firewall::Nftables> nftables;
int hangingPort = 0;

std::string address(uint32_t n) {
  return "10." + std::to_string((n >> 16) & 255) + "." + std::to_string((n >> 8) & 255) + "." +
         std::to_string(n & 255);
}

// A TCP socket on loopback that takes connections into its queue and
// never reads them.
int hangingServer(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 64) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return -1;
  *port = ntohs(a.sin_port);
  return fd;
}

std::unique_ptr<notify::Notifier> hangingNotifier() {
  notify::Target t;
  t.Name = "hanging";
  t.Kind = "webhook";
  t.Url = "http://127.0.0.1:" + std::to_string(hangingPort) + "/hook";
  t.Timeout = 3600;
  std::vector<notify::Target> ts{t};
  if (!notify::checkTargets(ts).ok()) return nullptr;
  auto n = notify::Notifier::start(ts, logger);
  return n.ok() ? std::move(n).value() : nullptr;
}

constexpr uint32_t kFlood = 4000;
uint32_t nextOffender = 0;

void BM_FloodWithHangingTarget(benchmark::State& state) {
  const bool notifying = state.range(0) != 0;
  state.SetLabel(nftables ? "nftables" : "/bin/true");
  std::unique_ptr<notify::Notifier> notifier;
  if (notifying && !(notifier = hangingNotifier())) {
    state.SkipWithError("the notifier did not start (libcurl missing?)");
    return;
  }
  manager::Blocker blocker;
  blocker.dataFile = workDir + "/ipdb.csv";
  blocker.logger = &logger;
  manager::Runtime rt;
  if (nftables)
    rt.firewall = nftables;
  else
    rt.firewall = firewall::iptablesFirewall({{"/bin/true", "/bin/true"}});
  rt.resolve = [](const std::string&) { return manager::HostName{"-", false}; };
  if (notifier)
    rt.onBlock = [n = notifier.get()](const std::string& ip, const std::string& rule,
                                      int64_t counter) {
      n->post({notify::EventType::block, 0, ip, rule, "", counter, ""});
    };
  blocker.rt = manager::withDefaults(rt);
  for (auto _ : state) {
    state.PauseTiming();
    blocker.table.clear();
    if (nftables) (void)nftables->setUp(false);
    common::ReportQueue queue;
    const uint32_t first = nextOffender;
    nextOffender += kFlood;
    state.ResumeTiming();
    std::thread producer([&queue, &blocker, first] {
      for (uint32_t i = 0; i < kFlood; ++i) {
        common::Report r{address(first + i), "Telnet honeypot", common::Origin::honeypot};
        if (i + 1 == kFlood)
          r.handled = [&queue, &blocker](common::Outcome) {
            queue.post([&blocker] { blocker.stop = true; });
          };
        queue.put(std::move(r));
      }
    });
    const bool ok = manager::runBlocker(blocker, queue).ok();
    blocker.stop = false;
    producer.join();
    if (!ok) {
      state.SkipWithError("block failed");
      break;
    }
  }
  state.counters["blocks/s"] = benchmark::Counter(static_cast<double>(state.iterations() * kFlood),
                                                  benchmark::Counter::kIsRate);
  if (notifier) {
    const notify::TargetCounts c = notifier->counts()[0];
    state.counters["sent"] = static_cast<double>(c.sent);
    state.counters["pending"] = static_cast<double>(c.pending);
    notifier->stop(std::chrono::milliseconds(100));
  }
}
BENCHMARK(BM_FloodWithHangingTarget)
    ->ArgNames({"notify"})
    ->Args({0})
    ->Args({1})
    ->Args({0})
    ->Args({1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  const bool privateNet = unshare(CLONE_NEWNET) == 0 && system("ip link set lo up") == 0;
  if (privateNet) {
    common::Result<std::unique_ptr<firewall::Nftables>> opened = firewall::openNftables();
    if (opened.ok()) nftables = std::move(opened).value();
  }
  if (!nftables)
    std::fprintf(stderr, "notify_bench: no nftables in a private namespace: /bin/true instead\n");
  const int server = hangingServer(&hangingPort);
  if (server < 0) {
    std::perror("notify_bench: listen");
    return 1;
  }
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/ulvo-bench-XXXXXX";
  if (!mkdtemp(pattern.data())) {
    std::perror("notify_bench: mkdtemp");
    return 1;
  }
  workDir = pattern;
  logging::openLog(logger, workDir + "/log", 4);

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  ::close(logger.fd);
  ::close(server);
  std::filesystem::remove_all(workDir);
  return 0;
}
