// The control socket's answer to "list" with many records.
//
// BM_RenderRecords: the body of list for n records, as text and as JSON,
// rendered into one buffer. BM_ListOverSocket: the whole request through
// the server on a temporary socket and the client library, which copies
// the body to /dev/null; the handler renders the records on each call, as
// the daemon's will after taking them from the table.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "control/render.h"
#include "control/server.h"
#include "ctl/client.h"

using namespace control;
using ctl::exchange;
using ctl::ExchangeResult;

namespace {

std::vector<RecordInfo> records(int64_t n) {
  std::vector<RecordInfo> v;
  v.reserve(static_cast<size_t>(n));
  const int64_t now = 1714567710;
  for (int64_t i = 0; i < n; ++i) {
    RecordInfo r;
    r.address = "10." + std::to_string((i >> 16) & 255) + "." + std::to_string((i >> 8) & 255) +
                "." + std::to_string(i & 255);
    r.counter = 1 + i % 5;
    r.blocked = i % 3 != 0;
    r.blockEnd = now + 3600 * (1 + i % 48);
    r.forgetAt = now + 86400 * 30;
    r.rule = i % 2 ? "ssh" : "http-scanner";
    r.hostname = i % 4 ? "-" : "host-" + std::to_string(i) + ".example.net";
    r.firstOffence = "2024-05-01T13:45:10+02:00";
    r.lastOffence = "2024-05-01T13:45:10+02:00";
    v.push_back(std::move(r));
  }
  return v;
}

void BM_RenderRecords(benchmark::State& state) {
  std::vector<RecordInfo> recs = records(state.range(0));
  bool json = state.range(1) != 0;
  size_t bytes = 0;
  for (auto _ : state) {
    std::string body = renderRecords(recs, json);
    bytes = body.size();
    benchmark::DoNotOptimize(body.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.SetLabel(json ? "json" : "text");
}
BENCHMARK(BM_RenderRecords)
    ->Args({100000, 0})
    ->Args({100000, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_ListOverSocket(benchmark::State& state) {
  std::vector<RecordInfo> recs = records(state.range(0));
  bool json = state.range(1) != 0;
  char tmpl[] = "/tmp/ulvo-bench-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  ControlSettings settings{dir + "/run/ulvo.sock", ""};
  common::Result<ServerHandle> started = startServer(
      settings,
      answerAtOnce([&](const Request& req) { return okReply(renderRecords(recs, req.json)); }));
  if (!started.ok()) {
    state.SkipWithError(started.error().c_str());
    return;
  }
  int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  for (auto _ : state) {
    ExchangeResult r = exchange(settings.socket, json ? "list --json" : "list", devnull);
    if (!r.ok) state.SkipWithError(r.error.c_str());
  }
  close(devnull);
  started.value() = ServerHandle();
  std::filesystem::remove_all(dir);
  state.SetLabel(json ? "json" : "text");
}
BENCHMARK(BM_ListOverSocket)
    ->Args({100000, 0})
    ->Args({100000, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
