// The block lists' replies: ulvoctl lists, and show's lists.
#include <algorithm>

#include "control/render.h"
#include "control/renderjson.h"
#include "control/rendertext.h"
#include "protocol/json.h"
#include "protocol/text.h"

namespace control {

namespace {

// Collects all cells first and measures them, header included, before it writes a line. Row 0 is
// the header, so row r shows lists[r - 1].
std::string listsText(const std::vector<ListInfo>& lists) {
  std::vector<std::vector<std::string>> rows = {{"NAME", "MODE", "ENTRIES", "SKIPPED", "PACKETS",
                                                 "LAST REFRESH", "LAST CHANGE", "NEXT REFRESH",
                                                 "FAILURES", "SOURCE"}};
  for (const ListInfo& l : lists) {
    std::string source;
    // Made printable before it is measured, so the width matches what is written.
    appendPrintable(source, l.source);
    rows.push_back({l.name, l.watch ? "watch" : "block", std::to_string(l.entries),
                    std::to_string(l.skipped), std::to_string(l.packets), timeText(l.lastRefresh),
                    timeText(l.lastChange), timeText(l.nextRefresh), std::to_string(l.failures),
                    source});
  }
  std::vector<size_t> width(rows[0].size(), 0);
  for (const auto& row : rows)
    for (size_t i = 0; i < row.size(); ++i) width[i] = std::max(width[i], row[i].size());
  std::string out;
  for (size_t r = 0; r < rows.size(); ++r) {
    for (size_t i = 0; i < rows[r].size(); ++i) {
      out += rows[r][i];
      // The last column gets no trailing blanks. Each width is at least as long as its cells, so
      // the subtraction can't wrap: NAME above a longest name of 9 characters gets 7 blanks.
      if (i + 1 < rows[r].size()) out.append(width[i] - rows[r][i].size() + 2, ' ');
    }
    out += '\n';
    if (r > 0 && !lists[r - 1].error.empty()) {
      out += "  error: ";
      appendPrintable(out, lists[r - 1].error);
      out += '\n';
    }
  }
  return out;
}

// Also gives "cut" and "refreshes", which the text table has no columns for.
void listJson(JsonWriter& w, const ListInfo& l) {
  // Unlike the helper of the same name in renderjson.cpp, this writes the number alone, without an
  // RFC 3339 member beside it; 0 or less becomes null.
  const auto time = [&](const char* key, int64_t t) {
    if (t > 0)
      w.number(key, t);
    else
      w.key(key).null();
  };
  w.object().string("name", l.name).string("source", l.source);
  w.string("mode", l.watch ? "watch" : "block").number("entries", l.entries);
  w.number("skipped", l.skipped).number("cut", l.cut).number("packets", l.packets);
  time("last_refresh", l.lastRefresh);
  time("last_change", l.lastChange);
  time("next_refresh", l.nextRefresh);
  w.number("refreshes", l.refreshes).number("failures", l.failures);
  if (l.error.empty())
    w.key("error").null();
  else
    w.string("error", l.error);
  w.end();
}

std::string holdingText(const std::vector<ListHolding>& holding) {
  std::string out = "lists:";
  out.append(10, ' ');
  for (size_t i = 0; i < holding.size(); ++i) {
    if (i) out += ", ";
    out += holding[i].name + " (" + holding[i].network + (holding[i].watch ? ", watch)" : ")");
  }
  return out + "\n";
}

}  // namespace

std::string renderLists(const std::vector<ListInfo>& lists, bool json) {
  if (!json) return listsText(lists);
  std::string out;
  JsonWriter w(out);
  w.array(true);
  for (const ListInfo& l : lists) listJson(w, l);
  w.end();
  out += '\n';
  return out;
}

// address is used only when there is no record; otherwise the record's own address is shown.
std::string renderShown(const std::string& address, const RecordInfo* record,
                        const std::vector<ListHolding>& holding, bool json) {
  if (!json) {
    std::string out;
    if (record) {
      out = renderRecord(*record, false);
    } else {
      out = "address:";
      out.append(8, ' ');
      appendPrintable(out, address);
      out += '\n';
    }
    // The text leaves the line out when no list holds the address, while the JSON below still has
    // "lists", as an empty array.
    return holding.empty() ? out : out + holdingText(holding);
  }
  // Built in a string of its own because it is spliced by hand into an object that another writer
  // has written.
  std::string lists;
  JsonWriter w(lists);
  w.array();
  for (const ListHolding& h : holding)
    w.object().string("name", h.name).string("network", h.network).boolean("watch", h.watch).end();
  w.end();
  std::string out;
  if (record) {
    out = renderRecord(*record, true);  // one object and "\n"
    // Takes off the closing brace and the line feed to reopen the object. A change to how
    // recordJson ends its reply breaks this.
    out.resize(out.size() - 2);
    out += ",";
  } else {
    // There is no end() here on purpose: the object stays open, and the return below writes its
    // closing brace, as for a record.
    JsonWriter(out).object().string("address", address);
    out += ",";
  }
  return out + "\"lists\":" + lists + "}\n";
}

}  // namespace control
