// The firewall part alone, nftables sets against today's per-address
// iptables rules, in the same run:
//
// BM_BlockOne: one block with N addresses already blocked; nftables: one
//   element added through libnftables in this process; iptables: one run
//   of "iptables -A ULVO -s ip -j REJECT" (firewall::Iptables).
// BM_Refill: what start-up does with N stored offenders; nftables: setUp
//   (the table replaced, sets empty) and one blockMany of N; iptables: -F
//   ULVO and one iptables-restore of N "-A" lines.
// BM_DeleteAll: a reseter pass that ends N blocks; nftables: one
//   unblockMany of N; iptables: one iptables-restore of N "-D" lines, in the
//   order the rules were appended (its best case: each finds its rule at
//   the head of the chain).
//
// The program moves itself into a private network namespace first, so
// both firewalls change only that namespace's empty ruleset; where that is
// not allowed (not root), every case is skipped.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "firewall/iptables.h"
#include "firewall/nftables.h"

namespace {

bool privateNet = false;

// The n-th address of a range of 2^24 addresses starting at first.
std::string address(int first, uint32_t n) {
  return std::to_string(first) + "." + std::to_string((n >> 16) & 255) + "." +
         std::to_string((n >> 8) & 255) + "." + std::to_string(n & 255);
}

std::vector<std::string> addresses(size_t n) {
  std::vector<std::string> ips;
  ips.reserve(n);
  for (uint32_t i = 0; i < n; ++i) ips.push_back(address(172, i));
  return ips;
}

bool nftables(const benchmark::State& state) { return state.range(0) == 0; }

// The backend, set up with n addresses blocked; nullptr after reporting
// the error on state.
std::unique_ptr<firewall::Nftables> nftWith(benchmark::State& state, size_t n) {
  common::Result<std::unique_ptr<firewall::Nftables>> opened = firewall::openNftables();
  std::unique_ptr<firewall::Nftables> fw = opened.ok() ? std::move(opened).value() : nullptr;
  firewall::Result r = fw ? fw->setUp(false) : firewall::Result::failure(opened.error());
  if (r.ok()) r = fw->blockMany(addresses(n));
  if (!r.ok()) {
    state.SkipWithError(("nftables: " + r.error()).c_str());
    return nullptr;
  }
  return fw;
}

// Chain ULVO with n rules; false after reporting the error on state.
bool iptablesWith(benchmark::State& state, size_t n) {
  const firewall::IptablesPrograms programs;
  (void)firewall::createChain(programs);  // fails when it is there
  firewall::Result r = firewall::flushChain(programs);
  if (r.ok()) r = firewall::appendRules(programs, addresses(n));
  if (!r.ok()) state.SkipWithError(("iptables: " + r.error()).c_str());
  return r.ok();
}

bool skipped(benchmark::State& state) {
  if (privateNet) return false;
  state.SkipWithError("no private network namespace (needs root)");
  return true;
}

void BM_BlockOne(benchmark::State& state) {
  if (skipped(state)) return;
  const size_t n = static_cast<size_t>(state.range(1));
  uint32_t next = 0;
  if (nftables(state)) {
    std::unique_ptr<firewall::Nftables> fw = nftWith(state, n);
    if (!fw) return;
    for (auto _ : state) {
      firewall::Result r = fw->block(address(10, next++));
      if (!r.ok()) {
        state.SkipWithError(r.error().c_str());
        break;
      }
    }
  } else {
    if (!iptablesWith(state, n)) return;
    firewall::Iptables fw;
    for (auto _ : state) {
      firewall::Result r = fw.block(address(10, next++));
      if (!r.ok()) {
        state.SkipWithError(r.error().c_str());
        break;
      }
    }
  }
}
BENCHMARK(BM_BlockOne)
    ->ArgNames({"iptables", "blocked"})
    ->ArgsProduct({{0, 1}, {0, 100000}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_Refill(benchmark::State& state) {
  if (skipped(state)) return;
  const std::vector<std::string> ips = addresses(static_cast<size_t>(state.range(1)));
  if (nftables(state)) {
    std::unique_ptr<firewall::Nftables> fw = nftWith(state, ips.size());  // a full table to replace
    if (!fw) return;
    for (auto _ : state) {
      firewall::Result r = fw->setUp(false);
      if (r.ok()) r = fw->blockMany(ips);
      if (!r.ok()) {
        state.SkipWithError(r.error().c_str());
        break;
      }
    }
  } else {
    if (!iptablesWith(state, ips.size())) return;
    const firewall::IptablesPrograms programs;
    for (auto _ : state) {
      firewall::Result r = firewall::flushChain(programs);
      if (r.ok()) r = firewall::appendRules(programs, ips);
      if (!r.ok()) {
        state.SkipWithError(r.error().c_str());
        break;
      }
    }
  }
}
BENCHMARK(BM_Refill)
    ->ArgNames({"iptables", "blocked"})
    ->ArgsProduct({{0, 1}, {10000, 100000}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

void BM_DeleteAll(benchmark::State& state) {
  if (skipped(state)) return;
  const std::vector<std::string> ips = addresses(static_cast<size_t>(state.range(1)));
  if (nftables(state)) {
    std::unique_ptr<firewall::Nftables> fw = nftWith(state, 0);
    if (!fw) return;
    for (auto _ : state) {
      state.PauseTiming();
      firewall::Result r = fw->blockMany(ips);
      state.ResumeTiming();
      if (r.ok()) r = fw->unblockMany(ips);
      if (!r.ok()) {
        state.SkipWithError(r.error().c_str());
        break;
      }
    }
  } else {
    firewall::Iptables fw;
    for (auto _ : state) {
      state.PauseTiming();
      const bool filled = iptablesWith(state, ips.size());
      state.ResumeTiming();
      if (!filled) break;
      firewall::Result r = fw.unblockMany(ips);
      if (!r.ok()) {
        state.SkipWithError(r.error().c_str());
        break;
      }
    }
  }
}
BENCHMARK(BM_DeleteAll)
    ->ArgNames({"iptables", "blocked"})
    ->ArgsProduct({{0}, {10000, 100000}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
// One pass only: 100,000 deletions take iptables-restore most of a minute.
BENCHMARK(BM_DeleteAll)
    ->ArgNames({"iptables", "blocked"})
    ->ArgsProduct({{1}, {10000, 100000}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  privateNet = unshare(CLONE_NEWNET) == 0;
  if (!privateNet)
    std::fprintf(
        stderr,
        "nftables_bench: no private network namespace (needs root): every case is skipped\n");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
