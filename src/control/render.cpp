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
      k.bytes[0] = 2;
    }
  }
  std::sort(keys.begin(), keys.end(), [&](const Key& x, const Key& y) {
    if (x.bytes != y.bytes) return x.bytes < y.bytes;
    if (x.bytes[0] == 2) return records[x.index].address < records[y.index].address;
    return x.index < y.index;
  });
  std::vector<RecordInfo> sorted;
  sorted.reserve(records.size());
  for (const Key& k : keys) sorted.push_back(std::move(records[k.index]));
  records.swap(sorted);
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
