// Block lists of 100,000 networks in both firewalls, beside the reference
// tools loading the same set in the same run:
//
// BM_Load: a list's first load (set and rule made, then filled); nftables:
//   Nftables::replaceList on a fresh table; ipset: Iptables::replaceList
//   (ipset restore of a fresh set, renamed, and the rule inserted).
// BM_Refresh: the same list replaced by another of the same size: one
//   transaction that empties and fills the set; ipset: a fresh set filled,
//   swapped in, the old one destroyed.
// BM_Reference: "nft -f" of a file that makes the interval set with the
//   same elements; "ipset restore" of a file that makes the hash:net set.
// BM_ParseCut: the refresh's own work before the firewall: the list's text
//   parsed, cut around a few kept networks and normalised.
//
// The program moves itself into a private network namespace first; where
// that is not allowed (not root), every case is skipped.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "blocklist/netlist.h"
#include "firewall/iptables.h"
#include "firewall/listsets.h"
#include "firewall/nftables.h"

namespace {

bool privateNet = false;
constexpr size_t kNetworks = 100000;

// n /24 networks from a spread of the IPv4 space, offset by seed.
std::vector<common::Network> networks(size_t n, uint32_t seed) {
  std::vector<common::Network> v;
  v.reserve(n);
  for (uint32_t i = 0; v.size() < n; ++i) {
    const uint32_t x = (i * 2654435761u + seed) % (200u << 16);
    const unsigned a = 11 + (x >> 16);  // 11 .. 210, past 10/8
    if (a == 127) continue;
    common::Network net;
    net.bytes[0] = static_cast<unsigned char>(a);
    net.bytes[1] = static_cast<unsigned char>(x >> 8);
    net.bytes[2] = static_cast<unsigned char>(x);
    net.prefix = 24;
    v.push_back(net);
  }
  blocklist::normalise(v);
  return v;
}

std::string listText(const std::vector<common::Network>& v) {
  std::string text = "; generated\n";
  for (const common::Network& n : v) text += common::networkText(n) + " ; SBL0\n";
  return text;
}

bool skipped(benchmark::State& state) {
  if (privateNet) return false;
  state.SkipWithError("no private network namespace");
  return true;
}

std::unique_ptr<firewall::Nftables> freshNft(benchmark::State& state) {
  common::Result<std::unique_ptr<firewall::Nftables>> fw = firewall::openNftables();
  if (!fw.ok() || !fw.value()->setUp(false).ok()) {
    state.SkipWithError("nftables");
    return nullptr;
  }
  return std::move(fw).value();
}

std::unique_ptr<firewall::Iptables> freshIptables(benchmark::State& state) {
  firewall::IptablesPrograms p;
  (void)std::system(
      "/sbin/iptables -F ULVO 2>/dev/null; /sbin/iptables -X ULVO 2>/dev/null; "
      "/sbin/ipset destroy 2>/dev/null");
  if (!firewall::rebuildChain(p, {}).ok()) {
    state.SkipWithError("iptables");
    return nullptr;
  }
  return std::make_unique<firewall::Iptables>(p);
}

// nftables (0) or ipset (1).
void BM_Load(benchmark::State& state) {
  if (skipped(state)) return;
  const std::vector<common::Network> v = networks(kNetworks, 0);
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_ptr<firewall::Firewall> fw;
    if (state.range(0) == 0)
      fw = freshNft(state);
    else
      fw = freshIptables(state);
    if (!fw) return;
    state.ResumeTiming();
    if (!fw->replaceList("drop", false, v, false).ok()) state.SkipWithError("replaceList");
  }
}
BENCHMARK(BM_Load)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_Refresh(benchmark::State& state) {
  if (skipped(state)) return;
  const std::vector<common::Network> a = networks(kNetworks, 0), b = networks(kNetworks, 7777);
  std::unique_ptr<firewall::Firewall> fw;
  if (state.range(0) == 0)
    fw = freshNft(state);
  else
    fw = freshIptables(state);
  if (!fw || !fw->replaceList("drop", false, a, false).ok()) return state.SkipWithError("load");
  bool second = false;
  for (auto _ : state) {
    if (!fw->replaceList("drop", false, second ? a : b, false).ok())
      state.SkipWithError("replaceList");
    second = !second;
  }
}
BENCHMARK(BM_Refresh)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_Reference(benchmark::State& state) {
  if (skipped(state)) return;
  const std::vector<common::Network> v = networks(kNetworks, 0);
  const std::string file = "/tmp/ulvo-blocklist-bench." + std::to_string(getpid());
  std::string text;
  std::string command;
  if (state.range(0) == 0) {
    text =
        "add table inet ref\nadd set inet ref s { type ipv4_addr; flags interval; }\n"
        "add element inet ref s { ";
    for (size_t i = 0; i < v.size(); ++i) text += (i ? ", " : "") + common::networkText(v[i]);
    text += " }\n";
    command = "/usr/sbin/nft -f " + file;
  } else {
    text = firewall::ipsetFillText("ref", false, v);
    command = "/sbin/ipset restore -f " + file;
  }
  std::ofstream(file) << text;
  for (auto _ : state) {
    state.PauseTiming();
    (void)std::system(
        "/usr/sbin/nft delete table inet ref 2>/dev/null; "
        "/sbin/ipset destroy ref 2>/dev/null");
    state.ResumeTiming();
    if (std::system(command.c_str()) != 0) state.SkipWithError("reference tool");
  }
  std::remove(file.c_str());
}
BENCHMARK(BM_Reference)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

void BM_ParseCut(benchmark::State& state) {
  const std::string text = listText(networks(kNetworks, 0));
  std::vector<blocklist::Keep> keep = blocklist::loopbackKeeps();
  keep.push_back({*common::parseNetwork("192.0.2.1/32"), "a host address"});
  for (auto _ : state) {
    blocklist::Parsed p = blocklist::parseList(text);
    blocklist::CutResult cut = blocklist::cutOut(p.entries, keep);
    blocklist::normalise(cut.networks);
    benchmark::DoNotOptimize(cut.networks.data());
  }
}
BENCHMARK(BM_ParseCut)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  privateNet = unshare(CLONE_NEWNET) == 0;
  if (!privateNet)
    std::fprintf(
        stderr,
        "blocklist_bench: no private network namespace (needs root): every case is skipped\n");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
