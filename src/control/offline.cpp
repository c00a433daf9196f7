/*
 * Renders the results of a rule test, a configuration check and a filter listing into one string
 * each, as text or as JSON. The JSON is put together by hand from literal punctuation, so each
 * literal has to fit the one written before it. A rule test that also shows its counted lines is
 * written in pieces: countedLinesStart, then renderCountedLine per line, then renderRuleTest with
 * afterLines set, which closes what the first piece opened. No state is kept between these calls,
 * so the caller has to keep their order and pass the same json to each.
 */
#include "control/offline.h"

#include <algorithm>
#include <array>

#include "control/text.h"

namespace control {

namespace {

// Sorts pointers rather than copies, so the result is valid only while counts lives unchanged. The
// highest count comes first and equal counts go by the address text: b 3, c 5, a 3 becomes c, a,
// b.
std::vector<const AddressCount*> byCount(const std::vector<AddressCount>& counts) {
  std::vector<const AddressCount*> v;
  v.reserve(counts.size());
  for (const AddressCount& c : counts) v.push_back(&c);
  std::sort(v.begin(), v.end(), [](const AddressCount* a, const AddressCount* b) {
    return a->count != b->count ? a->count > b->count : a->address < b->address;
  });
  return v;
}

// Values start in column 20: "lines read:" has 11 characters and gets 9 blanks. A key of 20
// characters or more still gets one blank, and the test keeps the unsigned subtraction from
// wrapping.
void field(std::string& out, std::string_view key, int64_t value) {
  out += key;
  out.append(key.size() < 20 ? 20 - key.size() : 1, ' ');
  appendInt(out, value);
  out += '\n';
}

}  // namespace

// afterLines matters only for JSON; the text report follows the counted lines without a joint.
std::string renderRuleTest(const RuleTestReport& r, bool json, bool afterLines) {
  std::vector<const AddressCount*> sorted = byCount(r.counts);
  bool queuedAny = false;
  std::string out;
  if (json) {
    // After counted lines the object is already open, so this ends its "lines" array and goes on
    // with the next member. Set without countedLinesStart before it, or left unset after it, the
    // output is not valid JSON.
    out += afterLines ? "\n],\"rule\":" : "{\"rule\":";
    appendJson(out, r.rule);
    out += ",\"file\":";
    appendJson(out, r.file);
    out += ",\"times_max\":";
    appendInt(out, r.timesMax);
    out += ",\"lines_read\":";
    appendInt(out, r.linesRead);
    out += ",\"lines_matching\":";
    appendInt(out, r.linesMatching);
    out += ",\"lines_excluded\":";
    appendInt(out, r.linesExcluded);
    out += ",\"addresses\":[";
    for (size_t i = 0; i < sorted.size(); ++i) {
      if (i) out += ',';
      out += "\n{\"address\":";
      appendJson(out, sorted[i]->address);
      out += ",\"count\":";
      appendInt(out, sorted[i]->count);
      out += ",\"queued\":";
      out += sorted[i]->queued ? "true" : "false";
      out += ",\"trusted\":";
      out += sorted[i]->trusted ? "true" : "false";
      out += '}';
    }
    out += "\n]}\n";
    return out;
  }
  out += "rule ";
  appendJson(out, r.rule);
  out += " on ";
  // Only the text names standard input; the JSON keeps "-" as the file.
  appendPrintable(out, r.file == "-" ? std::string_view("standard input") : r.file);
  out += ", TimesMax ";
  appendInt(out, r.timesMax);
  out += '\n';
  field(out, "lines read:", r.linesRead);
  field(out, "lines matching:", r.linesMatching);
  field(out, "lines excluded:", r.linesExcluded);
  field(out, "addresses:", static_cast<int64_t>(sorted.size()));
  // The width comes from the raw addresses, while the padding below uses the length
  // appendPrintable really wrote. The two can differ, hence the test before subtracting. With
  // width 11, an address of 8 characters gets 5 blanks.
  size_t width = 7;
  for (const AddressCount* c : sorted) width = std::max(width, c->address.size());
  size_t queued = 0;
  for (const AddressCount* c : sorted) {
    out += "  ";
    size_t start = out.size();
    appendPrintable(out, c->address);
    size_t used = out.size() - start;
    out.append(width > used ? width - used + 2 : 2, ' ');
    std::string n;
    appendInt(n, c->count);
    // Right-aligns the count in 8 columns: 42 gets 6 blanks. A longer number is written whole and
    // pushes the rest of its line.
    out.append(n.size() < 8 ? 8 - n.size() : 0, ' ');
    out += n;
    // Trusted addresses count here too, so the total can be higher than the number that would be
    // blocked.
    if (c->queued) ++queued;
    if (c->trusted)
      out += c->queued ? "  trusted, would not be blocked" : "  trusted";
    else if (c->queued)
      out += "  would be queued";
    out += '\n';
  }
  queuedAny = queued > 0;
  // Padded by hand to the 20 columns of field(), which can't be used because it ends the line
  // right after the number.
  out += "would queue:        ";
  appendInt(out, static_cast<int64_t>(queued));
  out += queued == 1 ? " address" : " addresses";
  out += queuedAny ? "\n" : " (none reaches TimesMax)\n";
  return out;
}

// Leaves both the object and the array open for renderRuleTest to close. That stays valid JSON
// when no line was counted.
std::string countedLinesStart(bool json) { return json ? "{\"lines\":[" : ""; }

// begin and length give the address's place in line, in bytes. The text form puts it between [[
// and ]], the JSON form gives it as a member of its own.
std::string renderCountedLine(int64_t lineNumber, std::string_view line, size_t begin,
                              size_t length, bool json, bool first) {
  // begin has to be cut first: beyond the end, the subtraction below would wrap and substr would
  // throw. For a line of 10 bytes, begin 8 and length 5 become 8 and 2; begin 12 becomes 10 with
  // length 0.
  begin = std::min(begin, line.size());
  length = std::min(length, line.size() - begin);
  std::string out;
  if (json) {
    // The comma goes before an element, so the caller needs to know only which line is the first,
    // not which is the last.
    out += first ? "\n{\"line\":" : ",\n{\"line\":";
    appendInt(out, lineNumber);
    out += ",\"text\":";
    appendJson(out, line);
    out += ",\"address\":";
    appendJson(out, line.substr(begin, length));
    out += ",\"begin\":";
    // An offset into the raw line, not into the escaped JSON text.
    appendInt(out, static_cast<int64_t>(begin));
    out += '}';
    return out;
  }
  appendInt(out, lineNumber);
  out += ": ";
  // The three pieces are made printable one by one, since the offsets hold only for the raw line.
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
    out += "{\"would_start\":";
    out += r.wouldStart ? "true" : "false";
    out += ",\"output\":";
    appendJson(out, r.output);
    out += ",\"settings\":[";
    for (size_t i = 0; i < r.settings.size(); ++i) {
      if (i) out += ',';
      appendJson(out, r.settings[i]);
    }
    out += "],\"later\":";
    appendJson(out, r.later);
    // Each key after the first also closes the array before it, and the last array is closed after
    // the loop. A list added here needs the same leading bracket.
    for (auto [key, list] :
         {std::pair{",\"effective\":[", &r.effective},
          std::pair{"],\"unknown_elements\":[", &r.unknown},
          std::pair{"],\"warnings\":[", &r.warnings}, std::pair{"],\"errors\":[", &r.errors}}) {
      out += key;
      for (size_t i = 0; i < list->size(); ++i) {
        if (i) out += ',';
        appendJson(out, (*list)[i]);
      }
    }
    out += ']';
    out += ",\"fatal\":";
    if (r.fatal.empty()) {
      out += "null";
    } else {
      appendJson(out, r.fatal);
    }
    out += "}\n";
    return out;
  }
  // Ends the text with a line feed unless it has one, and adds nothing for an empty text, on which
  // back() would be undefined.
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

std::string renderFilters(const FilterList& l, bool json) {
  std::string out;
  if (json) {
    out += "{\"dirs\":[";
    for (size_t i = 0; i < l.dirs.size(); ++i) {
      if (i) out += ',';
      appendJson(out, l.dirs[i]);
    }
    out += "],\"filters\":[";
    for (size_t i = 0; i < l.filters.size(); ++i) {
      const FilterEntry& f = l.filters[i];
      out += i ? ",\n{\"name\":" : "\n{\"name\":";
      appendJson(out, f.name);
      // These members follow "name", so each key can carry its own leading comma.
      for (auto [key, value] : {std::pair{",\"service\":", &f.service},
                                {",\"log\":", &f.log},
                                {",\"description\":", &f.description},
                                {",\"path\":", &f.path}}) {
        out += key;
        appendJson(out, *value);
      }
      out += '}';
    }
    out += "\n],\"errors\":[";
    for (size_t i = 0; i < l.errors.size(); ++i) {
      if (i) out += ',';
      appendJson(out, l.errors[i]);
    }
    out += "]}\n";
    return out;
  }
  out += "filters from";
  for (const std::string& d : l.dirs) {
    out += ' ';
    appendPrintable(out, d);
  }
  // With two directories and no filter the line reads "filters from /a /b: none".
  out += l.filters.empty() ? ": none\n" : "\n";
  if (!l.filters.empty()) {
    // Cells are made printable before they are measured, so the widths fit what is shown. The
    // header is a row like the others and counts for the widths too.
    std::vector<std::array<std::string, 4>> rows = {{"NAME", "SERVICE", "LOG", "DESCRIPTION"}};
    // Three widths for four columns: the description comes last and needs no padding.
    std::array<size_t, 3> width{};
    for (const FilterEntry& f : l.filters) {
      std::array<std::string, 4> row;
      appendPrintable(row[0], f.name);
      appendPrintable(row[1], f.service);
      appendPrintable(row[2], f.log);
      appendPrintable(row[3], f.description);
      rows.push_back(std::move(row));
    }
    for (const auto& row : rows)
      for (size_t c = 0; c < width.size(); ++c) width[c] = std::max(width[c], row[c].size());
    for (const auto& row : rows) {
      out += "  ";
      for (size_t c = 0; c < width.size(); ++c) appendCell(out, row[c], width[c]);
      out += row[3] + "\n";
    }
  }
  for (const std::string& e : l.errors) {
    out += "WARNING: ";
    appendPrintable(out, e);
    out += '\n';
  }
  return out;
}

}  // namespace control
