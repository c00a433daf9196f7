/*
 * Orders address records, renders the watched addresses itself and sends the other replies to
 * their text or JSON form, chosen by the json flag. renderRecords keeps the order it is given, so
 * a caller that wants the records by address runs sortByAddress first. Nothing is kept between
 * calls.
 */
#include "control/render.h"

#include <algorithm>
#include <array>

#include "common/address.h"
#include "control/renderjson.h"
#include "control/rendertext.h"
#include "protocol/json.h"

namespace control {

void sortByAddress(std::vector<RecordInfo>& records) {
  // One key per record, so that 100,000 records cost 100,000 conversions.
  struct Key {
    std::array<unsigned char, 17> bytes{};  // family rank, then the address
    size_t index;
  };
  std::vector<Key> keys(records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    Key& k = keys[i];
    k.index = i;
    const std::string& a = records[i].address;
    if (std::optional<common::Address> parsed = common::parseAddress(a)) {
      k.bytes[0] = parsed->v6 ? 1 : 0;
      std::copy(parsed->bytes.begin(), parsed->bytes.end(), k.bytes.begin() + 1);
    } else {
      // The address bytes stay zero, so such keys are all equal and the comparison falls back to
      // the text.
      k.bytes[0] = 2;
    }
  }
  // The comparison reads the addresses through the index, so the records must stay in place until
  // the sort is done.
  std::sort(keys.begin(), keys.end(), [&](const Key& x, const Key& y) {
    if (x.bytes != y.bytes) return x.bytes < y.bytes;
    if (x.bytes[0] == 2) return records[x.index].address < records[y.index].address;
    // std::sort is not stable; the index keeps records with the same parsed address in the order
    // they came.
    return x.index < y.index;
  });
  std::vector<RecordInfo> sorted;
  sorted.reserve(records.size());
  for (const Key& k : keys) sorted.push_back(std::move(records[k.index]));
  records.swap(sorted);
}

// Takes the vector by value, so sorting it does not disturb the caller's.
std::string renderWatched(std::vector<WatchedInfo> watched, bool json) {
  std::sort(watched.begin(), watched.end(),
            [](const WatchedInfo& a, const WatchedInfo& b) { return a.address < b.address; });
  std::string out;
  if (json) {
    JsonWriter w(out);
    w.object().key("watched").array(true);
    for (const WatchedInfo& i : watched) {
      w.object().string("address", i.address).number("count", i.count);
      w.key("would_end");
      // A block without an end has no time to give, so scripts get null instead of the largest
      // integer.
      if (i.wouldEnd == INT64_MAX)
        w.null();
      else
        w.number(i.wouldEnd);
      w.string("rule", i.rule).string("hostname", i.hostname).number("last", i.last).end();
    }
    w.end().end();
    out += '\n';
    return out;
  }
  // The starting widths are the lengths of the headers ADDRESS, WOULD END and RULE.
  size_t wAddr = 7, wEnd = 9, wRule = 4;
  for (const WatchedInfo& i : watched) {
    wAddr = std::max(wAddr, i.address.size());
    wEnd = std::max(wEnd, timeText(i.wouldEnd).size());
    wRule = std::max(wRule, i.rule.size());
  }
  // Pads to width plus 2 blanks: "RULE" in a width of 10 gets 8. The min keeps a longer text from
  // wrapping the unsigned subtraction, so it still gets its 2 blanks.
  const auto cell = [&out](const std::string& text, size_t width) {
    out += text;
    out.append(width + 2 - std::min(width, text.size()), ' ');
  };
  cell("ADDRESS", wAddr);
  cell("COUNT", 5);
  cell("WOULD END", wEnd);
  cell("RULE", wRule);
  out += "HOST\n";
  for (const WatchedInfo& i : watched) {
    cell(i.address, wAddr);
    // This width is fixed, not measured: a count of six digits or more shifts the rest of its row.
    cell(std::to_string(i.count), 5);
    cell(timeText(i.wouldEnd), wEnd);
    cell(i.rule, wRule);
    out += i.hostname + "\n";
  }
  return out;
}

std::string renderStatus(const StatusInfo& s, bool json) {
  return json ? statusJson(s) : statusText(s);
}

std::string renderRecords(const std::vector<RecordInfo>& records, bool json) {
  return json ? recordsJson(records) : recordsText(records);
}

std::string renderRecord(const RecordInfo& r, bool json) {
  return json ? recordJson(r) : recordText(r);
}

std::string renderOutcome(std::string_view address, std::string_view outcome, bool json) {
  return json ? outcomeJson(address, outcome) : outcomeText(address, outcome);
}

std::string renderUnblockedCount(int64_t count, bool json) {
  if (!json) return "unblocked " + std::to_string(count) + "\n";
  std::string out;
  JsonWriter(out).object().number("unblocked", count).end();
  out += '\n';
  return out;
}

}  // namespace control
