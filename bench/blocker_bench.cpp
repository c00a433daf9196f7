// Blocker throughput and where its time goes.
//
// BM_Blocker: one bad-IP message from the queue to a new record, a saved
// database file and a block, with 0, 10,000 or 100,000 records (and as many
// blocks in the firewall) already there; in iptables mode (a REJECT rule in
// ULVO through the real /sbin/iptables), in nftables mode (an element of set
// ulvo4 through libnftables) and with /bin/true as the firewall, which
// leaves the table and the save.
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
#include <benchmark/benchmark.h>
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "common/queue.h"
#include "firewall/iptables.h"
#include "firewall/nftables.h"
#include "manager/ipdb.h"
#include "manager/manager.h"
#include "myloger/myloger.h"

using namespace manager;

namespace {

bool privateNet = false;
std::string workDir;
myloger::Loger loger;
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
  if (mode == kTrue) rt.iptables = firewall::IptablesPrograms{"/bin/true", "/bin/true"};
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
  if (!saveTable(table, "Bench", dbPath(), loger).empty()) {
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
    if (!handleReport(blocker, queue.take()).fatal.empty()) {
      state.SkipWithError("block failed");
      break;
    }
  }
  state.counters["blocks/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                  benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Blocker)
    ->ArgNames({"records", "firewall"})
    ->ArgsProduct({{0, 10000, 100000}, {kIptables, kNftables, kTrue}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

void BM_Save(benchmark::State& state) {
  fill(static_cast<size_t>(state.range(0)), kTrue, time(nullptr));
  for (auto _ : state) benchmark::DoNotOptimize(saveTable(blocker.table, "Bench", dbPath(), loger));
  state.counters["saves/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Save)->ArgName("records")->Arg(0)->Arg(10000)->Arg(100000)
    ->Unit(benchmark::kMillisecond)->UseRealTime();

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
               std::to_string(lastts) + ";" + std::to_string(1 + i % 3) + ";true;\"Telnet honeypot\";" +
               (i % 10 ? "-" : "host-" + std::to_string(i) + ".example.net") + "\n";
  }
  const std::string path = workDir + "/load.csv";
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f || std::fwrite(content.data(), 1, content.size(), f) != content.size() || std::fclose(f) != 0) {
    state.SkipWithError("cannot write the database");
    return;
  }
  content = std::string();
  size_t records = 0;
  for (auto _ : state) {
    LoadResult loaded = loadTable(path, loger);
    state.PauseTiming();  // freeing the table is not part of the start
    records = loaded.table.size();
    loaded = LoadResult{};
    state.ResumeTiming();
  }
  if (records != n) state.SkipWithError("not every record loaded");
  state.counters["records/s"] = benchmark::Counter(static_cast<double>(n) * static_cast<double>(state.iterations()),
                                                   benchmark::Counter::kIsRate);
  std::remove(path.c_str());
}
BENCHMARK(BM_LoadTable)->ArgName("records")->Arg(100000)->Arg(1000000)
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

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
BENCHMARK(BM_BlockCommand)->ArgName("rules")->Arg(0)->Arg(10000)->Arg(100000)
    ->Unit(benchmark::kMillisecond)->UseRealTime();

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
}
// iptables mode takes minutes for 100,000 (see BENCHMARKS.md).
BENCHMARK(BM_ReseterPass)->ArgNames({"records", "weekly", "firewall"})
    ->ArgsProduct({{1000, 10000}, {0, 1}, {kIptables}})
    ->ArgsProduct({{10000, 100000}, {0, 1}, {kNftables}})
    ->ArgsProduct({{100000}, {0}, {kTrue}})
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
  privateNet = unshare(CLONE_NEWNET) == 0;
  if (!privateNet)
    std::fprintf(stderr, "blocker_bench: no private network namespace (needs root): "
                         "the cases with the real firewall are skipped\n");
  std::string error;
  if (privateNet && !(nftables = firewall::openNftables(&error)))
    std::fprintf(stderr, "blocker_bench: nftables: %s\n", error.c_str());

  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/ulvo-bench-XXXXXX";
  if (!mkdtemp(pattern.data())) {
    std::perror("blocker_bench: mkdtemp");
    return 1;
  }
  workDir = pattern;
  myloger::openLog(loger, workDir + "/log", 4);
  blocker.dataFile = dbPath();
  blocker.loger = &loger;

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  ::close(loger.fd);
  std::filesystem::remove_all(workDir);
  return 0;
}
