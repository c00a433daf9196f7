#include "support/journalwriter.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "support/support.h"

namespace testsupport {

namespace {

std::string journalRemote() {
  for (const char* p :
       {"/usr/lib/systemd/systemd-journal-remote", "/lib/systemd/systemd-journal-remote"}) {
    if (access(p, X_OK) == 0) return p;
  }
  return "/usr/lib/systemd/systemd-journal-remote";
}

bool has(const JournalEntry& e, const std::string& field) {
  for (const auto& [name, value] : e) {
    if (name == field) return true;
  }
  return false;
}

// One field in the export format: "NAME=value\n", or for a value with
// control characters, NAME "\n", its length as 64-bit little-endian, the
// value, "\n".
void exportField(std::string& out, const std::string& name, const std::string& value) {
  bool binary = false;
  for (char c : value) binary = binary || (static_cast<unsigned char>(c) < 0x20 && c != '\t');
  if (!binary) {
    out += name + "=" + value + "\n";
    return;
  }
  out += name + "\n";
  uint64_t n = value.size();
  for (int i = 0; i < 8; ++i) out += static_cast<char>((n >> (8 * i)) & 0xff);
  out += value + "\n";
}

}  // namespace

JournalEntry unitEntry(const std::string& unit, const std::string& message) {
  return {{"MESSAGE", message}, {"_SYSTEMD_UNIT", unit}};
}

std::string appendJournal(const std::string& path, const std::vector<JournalEntry>& entries) {
  // Rising times keep the entries of several files in the order written.
  static uint64_t last = 0;
  uint64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  std::string text;
  for (const JournalEntry& e : entries) {
    last = std::max(last + 1, now);
    if (!has(e, "__REALTIME_TIMESTAMP"))
      exportField(text, "__REALTIME_TIMESTAMP", std::to_string(last));
    if (!has(e, "__MONOTONIC_TIMESTAMP"))
      exportField(text, "__MONOTONIC_TIMESTAMP", std::to_string(last));
    if (!has(e, "_BOOT_ID")) exportField(text, "_BOOT_ID", "4f1d5e1b0c0a4e6f9a7b3c2d1e0f1a2b");
    for (const auto& [name, value] : e) exportField(text, name, value);
    text += "\n";
  }
  // Beside the journal it would stir the reader's directory watch.
  TempDir dir;
  const std::string exportFile = dir.file("entries.export");
  writeFile(exportFile, text);
  RunResult r = run(journalRemote(), {"--output=" + path, "--split-mode=none", exportFile});
  if (r.status != 0)
    return "systemd-journal-remote failed (" + std::to_string(r.status) + "): " + r.err;
  // It tells how many entries it took; an entry it refused is an error here.
  const std::string wrote =
      "Finishing after writing " + std::to_string(entries.size()) + " entries";
  if (r.err.find(wrote) == std::string::npos) return "systemd-journal-remote: " + r.err;
  return {};
}

}  // namespace testsupport
