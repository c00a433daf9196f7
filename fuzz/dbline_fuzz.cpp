// The database: any bytes as ipdb.csv. Whatever loads must be written as
// lines that load again, to the same lines.
#include "common/lines.h"
#include "fuzz.h"
#include "manager/ipdb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::MemFile file;
  common::Result<manager::Table> loaded =
      manager::loadTable(file.write(fuzz::text(data, size)), fuzz::silent());
  if (!loaded.ok()) return 0;
  for (const auto& [ip, rec] : loaded.value()) {
    const std::string line = manager::recordLine(ip, rec);
    fuzz::check(line.size() < common::kMaxLine, "a written line is too long to load");
    manager::Table again;
    fuzz::check(manager::loadLine(line, 1, again, fuzz::silent()).ok(),
                "a written line does not load");
    fuzz::check(again.size() == 1, "a written line loads as another count of records");
    fuzz::check(manager::recordLine(again.begin()->first, again.begin()->second) == line,
                "a written line loads as another record");
  }
  return 0;
}
