// One offender as the table (table.h) keeps it: a compact record, 48 bytes,
// whose texts (host name, date-times not in the usual form) are packed into
// one allocation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "manager/rulepool.h"

namespace manager {

// The texts a record keeps only when they are not the usual ones: a host
// name other than "-", and date-time texts not in the form rfc3339 writes
// (a hand-edited file). All in one allocation; none at all (null) for
// almost every record.
class RecordTexts {
 public:
  RecordTexts() = default;
  RecordTexts(const RecordTexts& other);
  RecordTexts(RecordTexts&& other) noexcept : data_(other.data_) { other.data_ = nullptr; }
  RecordTexts& operator=(RecordTexts other) noexcept {
    std::swap(data_, other.data_);
    return *this;
  }
  ~RecordTexts() { delete[] data_; }

  // kBlock: a block's end and ports when they are not the default ones
  // (blockSuffix below).
  enum Slot { kHost, kFirst, kLast, kBlock };
  // The text in a slot; null data() when there is none.
  std::string_view get(Slot slot) const;
  void set(Slot slot, const std::string_view* text);  // null: none

 private:
  char* data_ = nullptr;
};

// One offender. Its address is the table's key. The two date-time texts are
// kept as instants and written back as the texts they were (firstdt() and
// lastdt() below). The table is most of the daemon's memory, so the record
// is small: 48 bytes, with its key a 64-byte slot of the table.
struct IPRecord {
  int64_t first = 0;        // first offence (firstdt), seconds since the epoch
  int64_t lastts = 0;       // latest offence, seconds since the epoch
  int64_t counter = 0;      // offences counted
  RecordTexts texts;        // host name, odd date-time texts
  RuleRef ruleName;         // quoted rule name of the latest offence
  int32_t lastDelta = 0;    // latest offence (lastdt): seconds after first
  int16_t firstOffset = 0;  // zone offsets (minutes) the date-times were written in
  int16_t lastOffset : 15 = 0;
  bool blocked : 1 = false;  // a REJECT rule is meant to be in the chain
};

// The fields of the file that a record keeps in another form. A new record
// has "1970-01-01T00:00:00Z" as its date-times, an empty rule, host "-".
std::string firstdt(const IPRecord& rec);  // RFC 3339, the zone it was written in
std::string lastdt(const IPRecord& rec);
const std::string& rule(const IPRecord& rec);
std::string hostname(const IPRecord& rec);  // "-" when none was found
void setFirstdt(IPRecord& rec, std::string_view text);
void setLastdt(IPRecord& rec, std::string_view text);
void setRule(IPRecord& rec, std::string_view name);
void setHostname(IPRecord& rec, std::string_view name);

// One rule's share of a block: until end (common::kForever: permanent),
// on ports (empty: every port).
struct BlockShare {
  int64_t end = 0;
  std::vector<uint16_t> ports;
};
// A block as a whole: its end (the latest share's) and the ports it covers
// (the shares' union; empty: every port), with its shares. A record without
// terms of its own has one share: its lastts plus the default schedule's
// step of its counter, every port.
struct BlockTerms {
  int64_t end = 0;
  std::vector<uint16_t> ports;
  std::vector<BlockShare> shares;
};
BlockTerms termsOf(std::vector<BlockShare> shares);
BlockTerms blockTerms(const IPRecord& rec);
int64_t blockEndOf(const IPRecord& rec);
// Keeps the shares with the record, nothing for the default one alone.
void setBlockShares(IPRecord& rec, const std::vector<BlockShare>& shares);
// Its shares, or one of its end and ports when it has none.
void setBlockTerms(IPRecord& rec, const BlockTerms& terms);
void clearBlockTerms(IPRecord& rec);
// Drops the shares that ended before now while others go on; gives the
// terms as they were then (nullopt: nothing dropped).
std::optional<BlockTerms> dropEndedShares(IPRecord& rec, int64_t now);

// The file's blocked field of a blocked record with terms of its own is
// "true" and one share after another, each "@END" or "@END:PORTS" (END:
// seconds since the epoch or "forever", PORTS "22,80"): the suffix is what
// follows "true", empty for the default terms. parseBlockSuffix reads it
// back, nullopt when it does not read.
std::string blockSuffix(const IPRecord& rec);
std::optional<BlockTerms> parseBlockSuffix(std::string_view suffix);

// A record from the values of its fields.
IPRecord makeRecord(std::string_view firstdt, std::string_view lastdt, int64_t lastts,
                    int64_t counter, bool blocked, std::string_view rule,
                    std::string_view hostname);

// The longest text field written: with the five text fields at most this
// long a database line stays well below the loader's limit
// (common::kMaxLine), whatever the rule names, host names or a hand-edited
// file held. Longer texts are cut.
inline constexpr size_t kMaxField = 8192;

// Appends a text as a database field holds it: the file has no quoting,
// so ";" becomes "," and "\r"/"\n" a blank; cut at kMaxField bytes.
void appendField(std::string& out, std::string_view text);

// Appends the date-time field of a slot (kFirst or kLast) as the file
// writes it: the text it was, when that was not canonical.
void appendDateField(std::string& out, const IPRecord& rec, RecordTexts::Slot slot);

}  // namespace manager
