// The date-time texts of the database, as every load and save meets them:
//
// BM_ParseDateTime: one canonical text ("2024-05-01T13:45:10+02:00",
//   dates spread over four centuries) to its instant and offset.
// BM_AppendDateTime: one instant and offset back to its text.
// BM_SaveLines: the database line of a record, date-times included, as a
//   save writes each record.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "manager/datetime.h"
#include "manager/ipdb.h"

namespace {

constexpr int kTexts = 1024;

std::vector<manager::DateTime> instants() {
  std::vector<manager::DateTime> out;
  for (int i = 0; i < kTexts; ++i)
    out.push_back({int64_t{-2208988800} + int64_t{i} * 12345679 + i * 7,
                   static_cast<int16_t>(i % 3 == 0 ? 0 : (i % 2 ? 120 : -330))});
  return out;
}

std::vector<std::string> texts() {
  std::vector<std::string> out;
  for (const manager::DateTime& dt : instants()) {
    std::string text;
    manager::appendDateTime(text, dt);
    out.push_back(text);
  }
  return out;
}

void BM_ParseDateTime(benchmark::State& state) {
  const std::vector<std::string> in = texts();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(manager::parseDateTime(in[i++ % kTexts]));
  }
}
BENCHMARK(BM_ParseDateTime);

void BM_AppendDateTime(benchmark::State& state) {
  const std::vector<manager::DateTime> in = instants();
  std::string out;
  out.reserve(64);
  size_t i = 0;
  for (auto _ : state) {
    out.clear();
    manager::appendDateTime(out, in[i++ % kTexts]);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_AppendDateTime);

void BM_SaveLines(benchmark::State& state) {
  const std::vector<std::string> in = texts();
  std::vector<manager::IPRecord> records;
  for (int i = 0; i < kTexts; ++i)
    records.push_back(
        manager::makeRecord(in[i], in[(i + 1) % kTexts], 1700000000, 2, true, "\"ssh\"", "-"));
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(manager::recordLine("192.0.2.1", records[i++ % kTexts]));
  }
}
BENCHMARK(BM_SaveLines);

}  // namespace

BENCHMARK_MAIN();
