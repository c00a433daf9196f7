/*
 * Turns filled report structs into one string each, laid out for a person or as JSON; nothing here
 * opens a file or prints. The rule test's JSON can come in pieces: countedLinesStart, then
 * renderCountedLine for each line, then renderRuleTest with afterLines. Each piece has a
 * JsonWriter of its own, so the later ones are handed the nesting that the earlier ones left open,
 * and the pieces make one valid document only in that order.
 */
#include "ctl/offline.h"

#include <algorithm>
#include <array>

#include "protocol/json.h"
#include "protocol/text.h"

namespace ctl {

namespace {

using control::appendCell;
using control::appendInt;
using control::appendJson;
using control::appendPrintable;
using control::JsonWriter;

// The rule test's summary in JSON; afterLines: inside the object that
// countedLinesStart opened, its array of lines still open.
void ruleTestJson(std::string& out, const RuleTestReport& r,
                  const std::vector<const AddressCount*>& sorted, bool afterLines) {
  std::vector<JsonWriter::Open> open;
  // From the outside in: the report's object, then its array of lines. This must match what
  // countedLinesStart opens, or the end calls below would close the wrong things.
  if (afterLines) open = {{false, false, false}, {true, true, false}};
  JsonWriter w(out, std::move(open));
  if (afterLines) {
    // Closes only the array of lines; the object around it stays open, so the summary's keys land
    // beside "lines".
    w.end();
  } else {
    w.object();
  }
  w.string("rule", r.rule).string("file", r.file).number("times_max", r.timesMax);
  w.number("lines_read", r.linesRead).number("lines_matching", r.linesMatching);
  w.number("lines_excluded", r.linesExcluded);
  w.key("addresses").array(true);
  for (const AddressCount* c : sorted)
    w.object()
        .string("address", c->address)
        .number("count", c->count)
        .boolean("queued", c->queued)
        .boolean("trusted", c->trusted)
        .end();
  // The first end closes the addresses, the second the report's object, whether it was opened
  // above or by countedLinesStart.
  w.end().end();
  out += '\n';
}

std::vector<const AddressCount*> byCount(const std::vector<AddressCount>& counts) {
  std::vector<const AddressCount*> v;
  v.reserve(counts.size());
  for (const AddressCount& c : counts) v.push_back(&c);
  std::sort(v.begin(), v.end(), [](const AddressCount* a, const AddressCount* b) {
    return a->count != b->count ? a->count > b->count : a->address < b->address;
  });
  return v;
}

// Values start at column 20: "lines read:" has 11 characters and gets 9 spaces. A key of 20 or
// more still gets one.
void field(std::string& out, std::string_view key, int64_t value) {
  out += key;
  out.append(key.size() < 20 ? 20 - key.size() : 1, ' ');
  appendInt(out, value);
  out += '\n';
}

}  // namespace

std::string renderRuleTest(const RuleTestReport& r, bool json, bool afterLines) {
  std::vector<const AddressCount*> sorted = byCount(r.counts);
  bool queuedAny = false;
  std::string out;
  if (json) {
    ruleTestJson(out, r, sorted, afterLines);
    return out;
  }
  out += "rule ";
  appendJson(out, r.rule);
  out += " on ";
  appendPrintable(out, r.file == "-" ? std::string_view("standard input") : r.file);
  out += ", TimesMax ";
  appendInt(out, r.timesMax);
  out += '\n';
  field(out, "lines read:", r.linesRead);
  field(out, "lines matching:", r.linesMatching);
  field(out, "lines excluded:", r.linesExcluded);
  field(out, "addresses:", static_cast<int64_t>(sorted.size()));
  size_t width = 7;
  for (const AddressCount* c : sorted) width = std::max(width, c->address.size());
  size_t queued = 0;
  for (const AddressCount* c : sorted) {
    out += "  ";
    size_t start = out.size();
    appendPrintable(out, c->address);
    size_t used = out.size() - start;
    // Measured on what was written, not on the address's own size, so that the columns hold if the
    // printable form has another length.
    out.append(width > used ? width - used + 2 : 2, ' ');
    std::string n;
    appendInt(n, c->count);
    // Right-aligned in 8 columns: 42 gets 6 spaces, and a longer number is written in full.
    out.append(n.size() < 8 ? 8 - n.size() : 0, ' ');
    out += n;
    // Trusted addresses count here too: the total is what the monitor would queue, not what would
    // be blocked.
    if (c->queued) ++queued;
    if (c->trusted)
      out += c->queued ? "  trusted, would not be blocked" : "  trusted";
    else if (c->queued)
      out += "  would be queued";
    out += '\n';
  }
  queuedAny = queued > 0;
  out += "would queue:        ";
  appendInt(out, static_cast<int64_t>(queued));
  out += queued == 1 ? " address" : " addresses";
  out += queuedAny ? "\n" : " (none reaches TimesMax)\n";
  return out;
}

std::string countedLinesStart(bool json) {
  std::string out;
  // Neither level is ended, because the counted lines and the summary still have to go inside. The
  // text form needs no opening and gets an empty string.
  if (json) JsonWriter(out).object().key("lines").array(true);
  return out;
}

std::string renderCountedLine(int64_t lineNumber, std::string_view line, size_t begin,
                              size_t length, bool json, bool first) {
  // begin is cut first, since the subtraction below would wrap if it lay past the end. In a line
  // of 10, begin 8 and length 5 become 8 and 2, so no substr below can throw.
  begin = std::min(begin, line.size());
  length = std::min(length, line.size() - begin);
  std::string out;
  if (json) {
    // An element of the array of lines countedLinesStart opened.
    JsonWriter w(out, {{false, false, false}, {true, true, first}});
    w.object().number("line", lineNumber).string("text", line);
    w.string("address", line.substr(begin, length)).number("begin", static_cast<int64_t>(begin));
    w.end();
    return out;
  }
  appendInt(out, lineNumber);
  out += ": ";
  appendPrintable(out, line.substr(0, begin));
  out += "[[";
  appendPrintable(out, line.substr(begin, length));
  out += "]]";
  appendPrintable(out, line.substr(begin + length));
  out += '\n';
  return out;
}

std::string renderCheck(const CheckReport& r, bool json) {
  std::string out;
  if (json) {
    JsonWriter w(out);
    w.object().boolean("would_start", r.wouldStart).string("output", r.output);
    w.strings("settings", r.settings).string("later", r.later);
    w.strings("effective", r.effective).strings("unknown_elements", r.unknown);
    // All errors go into the JSON, the first one too, which the text form leaves out.
    w.strings("warnings", r.warnings).strings("errors", r.errors).key("fatal");
    // A null tells a program that nothing stops the start, without comparing texts.
    if (r.fatal.empty()) {
      w.null();
    } else {
      w.string(r.fatal);
    }
    w.end();
    out += '\n';
    return out;
  }
  // Closes an unfinished last line so that the next part starts on its own; empty text adds no
  // blank line.
  auto block = [&](const std::string& text) {
    out += text;
    if (!text.empty() && text.back() != '\n') out += '\n';
  };
  block(r.output);
  for (const std::string& s : r.settings) out += s + "\n";
  block(r.later);
  if (!r.effective.empty()) out += "effective settings:\n";
  for (const std::string& s : r.effective) out += "  " + s + "\n";
  // Last before the verdict, where nobody misses them.
  for (const std::string& path : r.unknown)
    out += "WARNING: unknown element " + path + " is ignored - check its spelling\n";
  for (const std::string& w : r.warnings) out += "WARNING: " + w + "\n";
  // The first is the Fatal line of the output above.
  for (size_t i = 1; i < r.errors.size(); ++i) out += "ERROR: " + r.errors[i] + "\n";
  out += r.wouldStart ? "configuration OK: the daemon would start\n"
                      : "configuration error: the daemon would not start\n";
  return out;
}

namespace {

// Under a filter's row: what it widens or what widens it, and the versions
// its patterns were taken from, each list on a line of its own.
void appendFilterDetails(std::string& out, const FilterEntry& f) {
  auto line = [&out](const char* label, const std::vector<std::string>& items, const char* sep) {
    if (items.empty()) return;
    out += "    ";
    out += label;
    for (size_t i = 0; i < items.size(); ++i) {
      if (i > 0) out += sep;
      appendPrintable(out, items[i]);
    }
    out += '\n';
  };
  // Tested here because a list holding one empty name is not an empty list, and the label would be
  // printed with nothing after it.
  if (!f.variantOf.empty()) line("variant of: ", {f.variantOf}, "");
  line("variants: ", f.variants, ", ");
  line("versions: ", f.versions, "; ");
}

}  // namespace

std::string renderFilters(const FilterList& l, bool json) {
  std::string out;
  if (json) {
    JsonWriter w(out);
    w.object().strings("dirs", l.dirs).key("filters").array(true);
    for (const FilterEntry& f : l.filters) {
      w.object().string("name", f.name).string("service", f.service).string("log", f.log);
      w.string("description", f.description).string("path", f.path);
      w.string("variant_of", f.variantOf).strings("variants", f.variants);
      w.strings("versions", f.versions).end();
    }
    w.end().strings("errors", l.errors).end();
    out += '\n';
    return out;
  }
  out += "filters from";
  for (const std::string& d : l.dirs) {
    out += ' ';
    appendPrintable(out, d);
  }
  out += l.filters.empty() ? ": none\n" : "\n";
  if (!l.filters.empty()) {
    // The heading is row 0, so filter i stands in row i + 1; the details below look it up with r -
    // 1.
    std::vector<std::array<std::string, 4>> rows = {{"NAME", "SERVICE", "LOG", "DESCRIPTION"}};
    // Three widths for four columns: the description comes last and needs no padding.
    std::array<size_t, 3> width{};
    for (const FilterEntry& f : l.filters) {
      std::array<std::string, 4> row;
      // Made printable before the widths are taken, so that they are measured on the text that is
      // shown.
      appendPrintable(row[0], f.name);
      appendPrintable(row[1], f.service);
      appendPrintable(row[2], f.log);
      appendPrintable(row[3], f.description);
      rows.push_back(std::move(row));
    }
    for (const auto& row : rows)
      for (size_t c = 0; c < width.size(); ++c) width[c] = std::max(width[c], row[c].size());
    for (size_t r = 0; r < rows.size(); ++r) {
      out += "  ";
      for (size_t c = 0; c < width.size(); ++c) appendCell(out, rows[r][c], width[c]);
      out += rows[r][3] + "\n";
      if (r > 0) appendFilterDetails(out, l.filters[r - 1]);
    }
  }
  for (const std::string& e : l.errors) {
    out += "WARNING: ";
    appendPrintable(out, e);
    out += '\n';
  }
  return out;
}

}  // namespace ctl
