// The log monitor's counting: any rule and any log, read in passes as the
// monitor reads them, part of the log appended between passes. countPass
// (with its shortcuts) must count exactly as the plain per-line match
// countLine; and the lines of one pass over the whole log must be the
// log's lines as a plain split makes them, over-long lines dropped whole.
//
// Input: three lines (error, exclude and IP pattern; an empty IP pattern
// takes the default), a flag byte, then the log. In the log each byte 0x01
// stands for 65,536 bytes of "x", so that short inputs reach over-long lines.
#include <map>
#include <vector>

#include "common/lines.h"
#include "fuzz.h"
#include "monitor/logmonitor.h"

namespace {

using Counts = std::vector<std::map<std::string, int64_t>>;

std::string expand(std::string_view log) {
  std::string out;
  int longRuns = 0;
  for (char c : log) {
    if (c == '\x01' && longRuns < 3) {
      out.append(common::kMaxLine, 'x');
      ++longRuns;
    } else {
      out += c;
    }
  }
  return out;
}

// Lines split at "\n", one "\r" before it dropped, a last piece without
// "\n" a line too, and a line of kMaxLine bytes or more dropped whole.
std::vector<std::string> plainSplit(std::string_view log) {
  std::vector<std::string> lines;
  while (!log.empty()) {
    size_t nl = log.find('\n');
    std::string_view line = log.substr(0, nl);
    if (line.size() < common::kMaxLine) {
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      lines.emplace_back(line);
    }
    if (nl == std::string_view::npos) break;
    log.remove_prefix(nl + 1);
  }
  return lines;
}

// Passes over the file: after the first part is written until one reads
// nothing, then again after the rest is appended.
Counts passes(fuzz::MemFile& file, std::string_view first, std::string_view rest,
              const monitor::LinePatterns& pats, const logging::Logger& logger, bool plain) {
  file.write(first);
  std::vector<char> buffer;
  Counts counts;
  int64_t offset = 0;
  bool midLine = false;
  for (std::string_view more : {std::string_view(), rest}) {
    if (!more.empty()) file.append(more);
    for (int i = 0; i < 4; ++i) {
      monitor::FileLines reader(file.fd(), offset, buffer, midLine);
      monitor::CountTable table;
      if (plain) {
        std::string_view line;
        while (reader.next(line)) monitor::countLine(line, pats, table, logger);
      } else {
        table = monitor::countPass(reader, pats, logger);
      }
      counts.emplace_back(table.begin(), table.end());
      midLine = reader.midLine();
      bool moved = reader.offset() != offset;
      offset = reader.offset();
      if (!moved) break;
    }
  }
  return counts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::text(data, size);
  std::string_view field[3];
  for (std::string_view& f : field) {
    size_t nl = in.find('\n');
    if (nl == std::string_view::npos || nl > 200) return 0;
    f = in.substr(0, nl);
    in.remove_prefix(nl + 1);
  }
  if (field[0].empty() || in.empty()) return 0;
  const unsigned flags = static_cast<unsigned char>(in[0]);
  in.remove_prefix(1);

  conf::LogfileRule rule;
  rule.Error = field[0];
  rule.Exclude = field[1];
  rule.IP = field[2].empty() ? std::string(conf::kDefaultIPPattern) : std::string(field[2]);
  monitor::LinePatterns pats = monitor::compilePatterns(rule);
  if (!pats.error || !pats.exclude || !pats.ip) return 0;

  // Debug level changes how countPass matches (it then locates the error
  // match for the Debug line); the lines themselves go nowhere.
  static logging::Logger* debug = [] {
    auto* l = new logging::Logger;
    l->loglevel = 5;
    l->fd = ::open("/dev/null", O_WRONLY);
    return l;
  }();
  const logging::Logger& logger = flags & 1 ? *debug : fuzz::silent();

  const std::string log = expand(in);
  const size_t cut = log.empty() ? 0 : (flags >> 1) * log.size() / 127 % (log.size() + 1);
  const std::string_view all(log), first = all.substr(0, cut), rest = all.substr(cut);
  static fuzz::MemFile file;
  if (passes(file, first, rest, pats, logger, false) !=
      passes(file, first, rest, pats, logger, true))
    fuzz::fail("countPass counts otherwise than countLine");

  file.write(log);
  std::vector<char> buffer;
  monitor::FileLines reader(file.fd(), 0, buffer);
  std::vector<std::string> got;
  std::string_view line;
  while (reader.next(line)) got.emplace_back(line);
  fuzz::check(got == plainSplit(log), "the lines of a pass are not the log's lines");
  return 0;
}
