// Blocker throughput and where its time goes.
//
// BM_Blocker: one bad-IP message from the queue to a new record, a saved
// database file and a block, with 0, 10,000 or 100,000 records (and as many
// blocks in the firewall) already there; in iptables mode (a REJECT rule in
// ULVO through the real /sbin/iptables), in nftables mode (an element of set
// ulvo4 through libnftables) and with /bin/true as the firewall, which
// leaves the table and the save.
// BM_BlockerFlood: reports arriving as fast as the queue takes them, through
// the blocker loop, which decides the reports waiting together and saves
// once for them (grouped:1), against one report at a time with a save each
// (grouped:0, the blocker before the group commit). BM_DeadResolver and
// BM_FastResolver: the same with the host-name look-ups of a real resolver
// on loopback that never answers (a bound UDP socket nobody reads) or
// answers at once (dnsmasq), with the look-ahead (grouped:1) or one look-up
// at a time (grouped:0); BM_RefusingResolver against a closed port, whose
// refusals are answers.
// BM_Save and BM_BlockCommand take the save and the iptables command alone;
// BM_LoadTable reads a database file of N records, as the start does;
// BM_ReseterPass is one reseter pass that unblocks every record, i.e. how
// long the blocker would wait for it, in either mode.
//
// The program moves itself into a private network namespace first, so the
// real firewall commands change only that namespace's empty firewall; where
// that is not allowed (not root), the real-firewall cases are skipped. Names
// come from a fake resolver. The database and the log go to a temporary
// directory under $TMPDIR (default /tmp), i.e. to a real disk with fsync.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/queue.h"
#include "firewall/iptables.h"
#include "firewall/nftables.h"
#include "logging/logging.h"
#include "manager/datetime.h"
#include "manager/ipdb.h"
#include "manager/manager.h"

using namespace manager;

namespace {

bool privateNet = false;
std::string workDir;
logging::Logger logger;
Blocker blocker;  // the table the benchmarks fill

std::string dbPath() { return workDir + "/ipdb.csv"; }

// The n-th address of a range of 2^24 addresses starting at first.
std::string address(int first, uint32_t n) {
  return std::to_string(first) + "." + std::to_string((n >> 16) & 255) + "." +
         std::to_string((n >> 8) & 255) + "." + std::to_string(n & 255);
}

// The firewall a case runs with.
enum Mode : int64_t { kTrue = 0, kIptables = 1, kNftables = 2 };
const char* modeName(int64_t mode) {
  return mode == kIptables ? "iptables" : mode == kNftables ? "nftables" : "/bin/true";
}

std::shared_ptr<firewall::Nftables> nftables;  // opened once, in the namespace

Runtime runtime(int64_t mode) {
  Runtime rt;
  if (mode == kTrue) rt.firewall = firewall::iptablesFirewall({{"/bin/true", "/bin/true"}});
  if (mode == kNftables) rt.firewall = nftables;
  rt.resolve = [](const std::string&) { return HostName{"-", false}; };
  return withDefaults(rt);
}

// n records in the table, all blocked and, with a real firewall, each
// blocked there (a rule in ULVO, or an element of a fresh table inet
// ulvo); the database file holds them too. They were blocked ten a
// second, the last at end, so the rules stand in the chain in the order of
// lastts. With interleave, every second record is blocked for a week
// (counter 3), the others for an hour (counter 1).
void fill(size_t n, int64_t mode, int64_t end, bool interleave = false) {
  std::vector<std::string> ips;
  Table& table = blocker.table;
  table.clear();
  for (uint32_t i = 0; i < n; ++i) {
    const int64_t lastts = end - static_cast<int64_t>(n - 1 - i) / 10;
    const std::string dt = rfc3339(lastts);
    const int64_t counter = interleave && i % 2 ? 3 : 1;
    const std::string ip = address(172, i);
    ips.push_back(ip);
    table.emplace(ip, makeRecord(dt, dt, lastts, counter, true, "\"Telnet honeypot\"", "-"));
  }
  if (!saveTable(table, "Bench", dbPath(), logger).ok()) {
    std::fprintf(stderr, "blocker_bench: cannot save\n");
    std::exit(1);
  }
  if (mode == kIptables) {
    firewall::IptablesPrograms fw;
    (void)firewall::createChain(fw);
    if (!firewall::flushChain(fw).ok() || !firewall::appendRules(fw, ips).ok()) {
      std::fprintf(stderr, "blocker_bench: cannot prepare chain ULVO\n");
      std::exit(1);
    }
  }
  if (mode == kNftables && (!nftables->setUp(false).ok() || !nftables->blockMany(ips).ok())) {
    std::fprintf(stderr, "blocker_bench: cannot prepare table inet ulvo\n");
    std::exit(1);
  }
}

bool skipWithoutNamespace(benchmark::State& state, int64_t mode) {
  if (mode != kTrue && !privateNet) {
    state.SkipWithError("no private network namespace (needs root)");
    return true;
  }
  if (mode == kNftables && !nftables) {
    state.SkipWithError("nftables cannot be opened");
    return true;
  }
  return false;
}

void BM_Blocker(benchmark::State& state) {
  const size_t records = static_cast<size_t>(state.range(0));
  const int64_t mode = state.range(1);
  state.SetLabel(modeName(mode));
  if (skipWithoutNamespace(state, mode)) return;
  blocker.rt = runtime(mode);
  fill(records, mode, blocker.rt.now());
  common::ReportQueue queue;
  uint32_t next = 0;
  for (auto _ : state) {
    queue.put({address(10, next++), "\"Telnet honeypot\""});
    if (!handleReport(blocker, queue.take()).ok()) {
      state.SkipWithError("block failed");
      break;
    }
  }
  state.counters["blocks/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Blocker)
    ->ArgNames({"records", "firewall"})
    ->ArgsProduct({{0, 10000, 100000}, {kIptables, kNftables, kTrue}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

// The next flood's first address: every report of every flood is a new
// offender.
uint32_t nextOffender = 0;

// Puts n reports of new offenders on the queue as fast as it takes them
// (or one per gap, as sources that come one after the other) while the
// blocker (grouped: its loop; else one handleReport after the other)
// decides them all. Gives false when a block failed.
bool flood(common::ReportQueue& queue, uint32_t n, bool grouped,
           std::chrono::milliseconds gap = std::chrono::milliseconds(0)) {
  const uint32_t first = nextOffender;
  nextOffender += n;
  std::thread producer([&queue, first, n, gap] {
    for (uint32_t i = 0; i < n; ++i) {
      if (i > 0 && gap.count() > 0) std::this_thread::sleep_for(gap);
      common::Report r{address(10, first + i), "Telnet honeypot", common::Origin::honeypot};
      // The last report's outcome ends the loop, once it is committed.
      if (i + 1 == n)
        r.handled = [&queue](common::Outcome) { queue.post([] { blocker.stop = true; }); };
      queue.put(std::move(r));
    }
  });
  bool ok = true;
  if (grouped) {
    ok = runBlocker(blocker, queue).ok();
    blocker.stop = false;
  } else {
    for (uint32_t i = 0; i < n && ok; ++i) ok = handleReport(blocker, queue.take()).ok();
  }
  producer.join();
  return ok;
}

// Reports per flood: enough for a second or more of work, few where each
// costs a whole save of a large table.
uint32_t floodSize(size_t records, bool grouped) {
  if (grouped) return records >= 1000000 ? 1000 : 4000;
  return records >= 1000000 ? 5 : records >= 100000 ? 60 : records >= 10000 ? 300 : 600;
}

void BM_BlockerFlood(benchmark::State& state) {
  const size_t records = static_cast<size_t>(state.range(0));
  const int64_t mode = state.range(1);
  const bool grouped = state.range(2) != 0;
  state.SetLabel(modeName(mode));
  if (skipWithoutNamespace(state, mode)) return;
  blocker.rt = runtime(mode);
  blocker.lookAhead.reset();
  const uint32_t n = floodSize(records, grouped);
  for (auto _ : state) {
    state.PauseTiming();
    fill(records, mode, blocker.rt.now());
    common::ReportQueue queue;
    state.ResumeTiming();
    if (!flood(queue, n, grouped)) {
      state.SkipWithError("block failed");
      break;
    }
  }
  state.counters["blocks/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * n), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BlockerFlood)
    ->ArgNames({"records", "firewall", "grouped"})
    ->ArgsProduct({{0, 10000, 100000}, {kIptables, kNftables, kTrue}, {0, 1}})
    ->ArgsProduct({{1000000}, {kNftables, kTrue}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

// A UDP socket on loopback that takes queries and never answers.
int silentServer(int* port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return -1;
  *port = ntohs(a.sin_port);
  return fd;
}

// The blocker with its look-ups going to servers: ahead of the decisions
// (grouped), or one at a time as the blocker made them before.
void useResolver(const std::string& servers, bool grouped) {
  blocker.rt = runtime(kTrue);
  blocker.lookAhead.reset();
  const Resolver resolver{servers};
  if (grouped)
    blocker.lookAhead = std::make_shared<LookAhead>(resolver);
  else
    blocker.rt.resolve = [resolver](const std::string& ip) { return lookUpHostName(ip, resolver); };
  fill(0, kTrue, blocker.rt.now());
}

void resolverFlood(benchmark::State& state, const std::string& servers, uint32_t n,
                   std::chrono::milliseconds gap = std::chrono::milliseconds(0)) {
  const bool grouped = state.range(0) != 0;
  useResolver(servers, grouped);
  for (auto _ : state) {
    common::ReportQueue queue;
    if (!flood(queue, n, grouped, gap)) {
      state.SkipWithError("block failed");
      break;
    }
  }
  state.counters["reports/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * n), benchmark::Counter::kIsRate);
  blocker.lookAhead.reset();
}

// silentServer for a benchmark, which is skipped where it cannot have one.
int silentServerFor(benchmark::State& state, int* port) {
  if (!privateNet) {
    state.SkipWithError("no private network namespace (needs root)");
    return -1;
  }
  const int fd = silentServer(port);
  if (fd < 0) state.SkipWithError("no UDP socket on loopback");
  return fd;
}

void BM_DeadResolver(benchmark::State& state) {
  int port = 0;
  const int fd = silentServerFor(state, &port);
  if (fd < 0) return;
  // Five-second deadlines: a few reports one at a time; ahead, forty
  // offenders coming 10 ms apart (about one deadline in all), and several
  // windows' worth at once.
  resolverFlood(state, "127.0.0.1:" + std::to_string(port), static_cast<uint32_t>(state.range(1)),
                std::chrono::milliseconds(state.range(2)));
  ::close(fd);
}
BENCHMARK(BM_DeadResolver)
    ->ArgNames({"grouped", "reports", "gap_ms"})
    ->Args({0, 3, 0})
    ->Args({1, 40, 10})
    ->Args({1, 256, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

// A resolver that refuses: every query meets a closed UDP port on loopback
// and comes back as ICMP port unreachable, which is an answer (no name).
void BM_RefusingResolver(benchmark::State& state) {
  int port = 0;
  const int fd = silentServerFor(state, &port);
  if (fd < 0) return;
  ::close(fd);  // nobody listens there any more
  resolverFlood(state, "127.0.0.1:" + std::to_string(port), state.range(0) ? 2000 : 200);
}
BENCHMARK(BM_RefusingResolver)
    ->ArgName("grouped")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

// dnsmasq on 127.0.0.1:53 of the private namespace, answering the reverse
// and forward names of the flood's offenders from a hosts file.
pid_t startDnsmasq(uint32_t first, uint32_t n) {
  const std::string hosts = workDir + "/hosts";
  FILE* f = std::fopen(hosts.c_str(), "w");
  if (!f) return 0;
  for (uint32_t i = first; i < first + n; ++i)
    std::fprintf(f, "%s host-%u.example.org\n", address(10, i).c_str(), i);
  std::fclose(f);
  std::vector<std::string> args = {"/usr/sbin/dnsmasq",
                                   "--no-resolv",
                                   "--no-hosts",
                                   "--no-daemon",
                                   "--conf-file=/dev/null",
                                   "--pid-file=",
                                   "--port=53",
                                   "--listen-address=127.0.0.1",
                                   "--bind-interfaces",
                                   "--addn-hosts=" + hosts,
                                   "--log-facility=/dev/null"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &quiet, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&quiet);
  if (rc != 0) return 0;
  // Until it answers: one look-up that comes back with a name.
  for (int i = 0; i < 100; ++i) {
    if (lookUpHostName(address(10, first), Resolver{"127.0.0.1:53"}).name != "-") return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  return 0;
}

void BM_FastResolver(benchmark::State& state) {
  if (!privateNet) {
    state.SkipWithError("no private network namespace (needs root)");
    return;
  }
  constexpr uint32_t kReports = 2000;
  const pid_t dnsmasq = startDnsmasq(nextOffender, kReports);
  if (dnsmasq <= 0) {
    state.SkipWithError("dnsmasq did not start");
    return;
  }
  resolverFlood(state, "127.0.0.1:53", kReports);
  kill(dnsmasq, SIGTERM);
  waitpid(dnsmasq, nullptr, 0);
}
BENCHMARK(BM_FastResolver)
    ->ArgName("grouped")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

void BM_Save(benchmark::State& state) {
  fill(static_cast<size_t>(state.range(0)), kTrue, time(nullptr));
  for (auto _ : state)
    benchmark::DoNotOptimize(saveTable(blocker.table, "Bench", dbPath(), logger));
  state.counters["saves/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Save)
    ->ArgName("records")
    ->Arg(0)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The daemon's start reading a database of N records: distinct addresses,
// date-times as the daemon writes them (local zone), every tenth with a host
// name; the file is written once, before the timing.
void BM_LoadTable(benchmark::State& state) {
  const auto n = static_cast<uint32_t>(state.range(0));
  const int64_t end = time(nullptr);
  std::string content;
  for (uint32_t i = 0; i < n; ++i) {
    const int64_t lastts = end - static_cast<int64_t>(n - 1 - i) / 10;
    const std::string dt = rfc3339(lastts);
    content += address(172, i) + ";" + rfc3339(lastts - 86400) + ";" + dt + ";" +
               std::to_string(lastts) + ";" + std::to_string(1 + i % 3) +
               ";true;\"Telnet honeypot\";" +
               (i % 10 ? "-" : "host-" + std::to_string(i) + ".example.net") + "\n";
  }
  const std::string path = workDir + "/load.csv";
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f || std::fwrite(content.data(), 1, content.size(), f) != content.size() ||
      std::fclose(f) != 0) {
    state.SkipWithError("cannot write the database");
    return;
  }
  content = std::string();
  size_t records = 0;
  for (auto _ : state) {
    common::Result<Table> loaded = loadTable(path, logger);
    state.PauseTiming();  // freeing the table is not part of the start
    records = loaded.ok() ? loaded->size() : 0;
    loaded = Table{};
    state.ResumeTiming();
  }
  if (records != n) state.SkipWithError("not every record loaded");
  state.counters["records/s"] =
      benchmark::Counter(static_cast<double>(n) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  std::remove(path.c_str());
}
BENCHMARK(BM_LoadTable)
    ->ArgName("records")
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

void BM_BlockCommand(benchmark::State& state) {
  if (skipWithoutNamespace(state, kIptables)) return;
  fill(static_cast<size_t>(state.range(0)), kIptables, time(nullptr));
  firewall::IptablesPrograms fw;
  uint32_t next = 0;
  for (auto _ : state) {
    if (!firewall::appendRule(fw, address(10, next++)).ok()) {
      state.SkipWithError("iptables -A failed");
      break;
    }
  }
}
BENCHMARK(BM_BlockCommand)
    ->ArgName("rules")
    ->Arg(0)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// One reseter pass that ends the hour-long blocks: a step of the blocker
// loop, during which no report is decided. Either every record's block ends
// (weekly:0), or every second record is blocked for a week and stays, so
// that in iptables mode each delete has to pass over the rules that stay
// (weekly:1).
void BM_ReseterPass(benchmark::State& state) {
  const size_t records = static_cast<size_t>(state.range(0));
  const bool interleave = state.range(1) != 0;
  const int64_t mode = state.range(2);
  state.SetLabel(modeName(mode));
  if (skipWithoutNamespace(state, mode)) return;
  blocker.rt = runtime(mode);
  const int64_t expired = blocker.rt.now() - 4000;  // counter 1: blocked for 3600 s
  for (auto _ : state) {
    state.PauseTiming();
    fill(records, mode, expired, interleave);
    state.ResumeTiming();
    benchmark::DoNotOptimize(reseterPass(blocker));
  }
  // The rules a pass that ends every block leaves behind: 0 unless a
  // batch failed (a timeout among them) and its halves did too.
  if (mode == kIptables && !interleave) {
    FILE* p = ::popen("iptables -S ULVO | grep -c -- '-j REJECT'", "r");
    long left = -1;
    if (p && std::fscanf(p, "%ld", &left) != 1) left = -1;
    if (p) ::pclose(p);
    state.counters["rules_left"] = static_cast<double>(left);
  }
}
// iptables mode: 100,000 deletions go in batches of 10,000 rules, each
// well inside the 30 s a firewall program is given.
BENCHMARK(BM_ReseterPass)
    ->ArgNames({"records", "weekly", "firewall"})
    ->ArgsProduct({{1000, 10000}, {0, 1}, {kIptables}})
    ->Args({100000, 0, kIptables})
    ->ArgsProduct({{10000, 100000}, {0, 1}, {kNftables}})
    ->ArgsProduct({{100000}, {0}, {kTrue}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
  privateNet = unshare(CLONE_NEWNET) == 0 && system("ip link set lo up") == 0;
  if (!privateNet)
    std::fprintf(stderr,
                 "blocker_bench: no private network namespace (needs root): "
                 "the cases with the real firewall are skipped\n");
  if (privateNet) {
    common::Result<std::unique_ptr<firewall::Nftables>> opened = firewall::openNftables();
    if (opened.ok())
      nftables = std::move(opened).value();
    else
      std::fprintf(stderr, "blocker_bench: nftables: %s\n", opened.error().c_str());
  }

  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/ulvo-bench-XXXXXX";
  if (!mkdtemp(pattern.data())) {
    std::perror("blocker_bench: mkdtemp");
    return 1;
  }
  workDir = pattern;
  logging::openLog(logger, workDir + "/log", 4);
  blocker.dataFile = dbPath();
  blocker.logger = &logger;

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // Closed before the exit's destructors, which may unload libnftables first.
  blocker.rt.firewall.reset();
  nftables.reset();
  ::close(logger.fd);
  std::filesystem::remove_all(workDir);
  return 0;
}
