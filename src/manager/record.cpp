#include "manager/record.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <iterator>
#include <optional>

#include "common/number.h"
#include "common/policy.h"
#include "manager/datetime.h"

namespace manager {

namespace {

// The record's texts in one block: a byte with a bit for each slot that
// holds a text, then for each of those in order its length (4 bytes, host
// order) and its bytes.
constexpr int kSlots = 4;

size_t textsSize(const char* data) {
  size_t at = 1;
  for (int i = 0; i < kSlots; ++i) {
    if (!(data[0] & (1 << i))) continue;
    uint32_t len;
    std::memcpy(&len, data + at, sizeof len);
    at += sizeof len + len;
  }
  return at;
}

}  // namespace

// Appends a text field as it may be written: the file has no quoting, so a
// ";" or a line break inside a field would make a line the loader rejects;
// and a field longer than kMaxField is cut there, at a character boundary,
// so that the line stays shorter than the loader's limit.
void appendField(std::string& out, std::string_view text) {
  if (text.size() > kMaxField) {
    size_t cut = kMaxField;
    // Back over UTF-8 continuation bytes, at most the three of one character.
    for (int i = 0; i < 3 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++i) --cut;
    text = text.substr(0, cut);
  }
  const size_t start = out.size();
  out += text;
  for (size_t i = start; i < out.size(); ++i) {
    char& c = out[i];
    if (c == ';')
      c = ',';
    else if (c == '\r' || c == '\n')
      c = ' ';
  }
}

// A date-time field: the text it was, when that was not canonical.
void appendDateField(std::string& out, const IPRecord& rec, RecordTexts::Slot slot) {
  std::string_view odd = rec.texts.get(slot);
  if (odd.data())
    appendField(out, odd);
  else if (slot == RecordTexts::kFirst)
    appendDateTime(out, {rec.first, rec.firstOffset});
  else
    appendDateTime(out, {rec.first + rec.lastDelta, static_cast<int16_t>(rec.lastOffset)});
}

static_assert(sizeof(IPRecord) <= 48, "a table slot of more than 64 bytes");

RecordTexts::RecordTexts(const RecordTexts& other) {
  if (!other.data_) return;
  const size_t size = textsSize(other.data_);
  data_ = new char[size];
  std::memcpy(data_, other.data_, size);
}

std::string_view RecordTexts::get(Slot slot) const {
  if (!data_ || !(data_[0] & (1 << slot))) return {};
  size_t at = 1;
  for (int i = 0;; ++i) {
    if (!(data_[0] & (1 << i))) continue;
    uint32_t len;
    std::memcpy(&len, data_ + at, sizeof len);
    at += sizeof len;
    // A present but empty text still has a non-null view.
    if (i == slot) return std::string_view(data_ + at, len);
    at += len;
  }
}

void RecordTexts::set(Slot slot, const std::string_view* text) {
  std::string_view now[kSlots];
  for (int i = 0; i < kSlots; ++i) now[i] = get(static_cast<Slot>(i));
  now[slot] = text ? (text->data() ? *text : std::string_view("", 0)) : std::string_view();
  size_t size = 1;
  char mask = 0;
  for (int i = 0; i < kSlots; ++i)
    if (now[i].data()) {
      mask = static_cast<char>(mask | (1 << i));
      size += sizeof(uint32_t) + now[i].size();
    }
  char* fresh = nullptr;
  if (mask) {
    fresh = new char[size];
    fresh[0] = mask;
    size_t at = 1;
    for (int i = 0; i < kSlots; ++i) {
      if (!now[i].data()) continue;
      const auto len = static_cast<uint32_t>(now[i].size());
      std::memcpy(fresh + at, &len, sizeof len);
      std::memcpy(fresh + at + sizeof len, now[i].data(), len);
      at += sizeof len + len;
    }
  }
  delete[] data_;  // after the copy: the views pointed into it
  data_ = fresh;
}

namespace {

std::string dateText(const IPRecord& rec, RecordTexts::Slot slot) {
  std::string out;
  appendDateField(out, rec, slot);
  return out;
}

// The latest offence as its instant, seconds after the first, when the two
// are less than 68 years apart; else as its text.
void setLast(IPRecord& rec, std::string_view text, std::optional<DateTime> dt) {
  if (dt && dt->seconds - rec.first >= INT32_MIN && dt->seconds - rec.first <= INT32_MAX) {
    rec.lastDelta = static_cast<int32_t>(dt->seconds - rec.first);
    rec.lastOffset = dt->offset;
    if (rec.texts.get(RecordTexts::kLast).data()) rec.texts.set(RecordTexts::kLast, nullptr);
  } else {
    rec.texts.set(RecordTexts::kLast, &text);
  }
}

// A canonical text becomes its instant and offset; any other is kept.
void setFirst(IPRecord& rec, std::string_view text) {
  std::optional<DateTime> dt = parseDateTime(text);
  if (!dt) {
    rec.texts.set(RecordTexts::kFirst, &text);
    return;
  }
  // The latest offence is kept relative to the first one.
  const bool lastKept = !rec.texts.get(RecordTexts::kLast).data();
  const DateTime last{rec.first + rec.lastDelta, static_cast<int16_t>(rec.lastOffset)};
  rec.first = dt->seconds;
  rec.firstOffset = dt->offset;
  if (rec.texts.get(RecordTexts::kFirst).data()) rec.texts.set(RecordTexts::kFirst, nullptr);
  const int64_t delta = last.seconds - rec.first;
  if (!lastKept) return;
  if (delta >= INT32_MIN && delta <= INT32_MAX) {
    rec.lastDelta = static_cast<int32_t>(delta);
  } else {
    std::string lastText;
    appendDateTime(lastText, last);
    const std::string_view view = lastText;
    rec.texts.set(RecordTexts::kLast, &view);
  }
}

}  // namespace

std::string firstdt(const IPRecord& rec) { return dateText(rec, RecordTexts::kFirst); }
std::string lastdt(const IPRecord& rec) { return dateText(rec, RecordTexts::kLast); }
const std::string& rule(const IPRecord& rec) { return rec.ruleName.text(); }

std::string hostname(const IPRecord& rec) {
  std::string_view host = rec.texts.get(RecordTexts::kHost);
  return std::string(host.data() ? host : "-");
}

void setFirstdt(IPRecord& rec, std::string_view text) { setFirst(rec, text); }
void setLastdt(IPRecord& rec, std::string_view text) { setLast(rec, text, parseDateTime(text)); }

void setRule(IPRecord& rec, std::string_view name) {
  if (name != rule(rec)) rec.ruleName = internRule(name);
}

void setHostname(IPRecord& rec, std::string_view name) {
  if (name == "-") {
    if (rec.texts.get(RecordTexts::kHost).data()) rec.texts.set(RecordTexts::kHost, nullptr);
  } else {
    rec.texts.set(RecordTexts::kHost, &name);
  }
}

namespace {

// The schedule the file's plain "true" means: a record loaded from an
// older file keeps the end it always had.
int64_t defaultEnd(const IPRecord& rec) {
  const std::vector<int64_t>& steps = common::defaultSchedule();
  const int64_t span = steps[common::stepIndex(steps, rec.counter)];
  int64_t sum = 0;
  if (__builtin_add_overflow(rec.lastts, span, &sum)) return INT64_MAX;
  return sum;
}

}  // namespace

namespace {

std::optional<BlockShare> parseShare(std::string_view text) {
  BlockShare share;
  const size_t colon = text.find(':');
  const std::string_view end = text.substr(0, colon);
  if (end == "forever") {
    share.end = common::kForever;
  } else if (!common::parseNumber(end, &share.end)) {
    return std::nullopt;
  }
  if (colon != std::string_view::npos) {
    std::optional<std::vector<uint16_t>> ports = common::parsePorts(text.substr(colon + 1));
    if (!ports) return std::nullopt;
    share.ports = std::move(*ports);
  }
  return share;
}

}  // namespace

BlockTerms termsOf(std::vector<BlockShare> shares) {
  BlockTerms terms;
  bool every = false;
  for (const BlockShare& p : shares) {
    terms.end = std::max(terms.end, p.end);
    every = every || p.ports.empty();
    std::vector<uint16_t> all;
    std::set_union(terms.ports.begin(), terms.ports.end(), p.ports.begin(), p.ports.end(),
                   std::back_inserter(all));
    terms.ports = std::move(all);
  }
  if (every) terms.ports.clear();
  terms.shares = std::move(shares);
  return terms;
}

std::optional<BlockTerms> parseBlockSuffix(std::string_view suffix) {
  if (suffix.empty() || suffix.front() != '@') return std::nullopt;
  std::vector<BlockShare> shares;
  while (!suffix.empty()) {
    suffix.remove_prefix(1);  // the "@"
    const size_t next = suffix.find('@');
    std::optional<BlockShare> share = parseShare(suffix.substr(0, next));
    if (!share) return std::nullopt;
    shares.push_back(std::move(*share));
    suffix = next == std::string_view::npos ? std::string_view() : suffix.substr(next);
  }
  return termsOf(std::move(shares));
}

BlockTerms blockTerms(const IPRecord& rec) {
  std::string_view own = rec.texts.get(RecordTexts::kBlock);
  if (own.data())
    if (std::optional<BlockTerms> terms = parseBlockSuffix(own)) return std::move(*terms);
  return termsOf({{defaultEnd(rec), {}}});
}

int64_t blockEndOf(const IPRecord& rec) {
  if (!rec.texts.get(RecordTexts::kBlock).data()) return defaultEnd(rec);  // almost every record
  return blockTerms(rec).end;
}

std::optional<BlockTerms> dropEndedShares(IPRecord& rec, int64_t now) {
  if (!rec.texts.get(RecordTexts::kBlock).data()) return std::nullopt;
  BlockTerms terms = blockTerms(rec);
  std::vector<BlockShare> live;
  for (const BlockShare& p : terms.shares)
    if (p.end >= now) live.push_back(p);
  if (live.empty() || live.size() == terms.shares.size()) return std::nullopt;
  setBlockShares(rec, live);
  return terms;
}

void setBlockShares(IPRecord& rec, const std::vector<BlockShare>& shares) {
  if (shares.empty() ||
      (shares.size() == 1 && shares[0].end == defaultEnd(rec) && shares[0].ports.empty())) {
    clearBlockTerms(rec);
    return;
  }
  std::string text;
  for (const BlockShare& p : shares) {
    text += '@';
    text += p.end == common::kForever ? "forever" : std::to_string(p.end);
    if (!p.ports.empty()) text += ":" + common::portsText(p.ports);
  }
  const std::string_view view = text;
  rec.texts.set(RecordTexts::kBlock, &view);
}

void setBlockTerms(IPRecord& rec, const BlockTerms& terms) {
  if (!terms.shares.empty())
    setBlockShares(rec, terms.shares);
  else
    setBlockShares(rec, {{terms.end, terms.ports}});
}

void clearBlockTerms(IPRecord& rec) {
  if (rec.texts.get(RecordTexts::kBlock).data()) rec.texts.set(RecordTexts::kBlock, nullptr);
}

std::string blockSuffix(const IPRecord& rec) {
  std::string_view own = rec.texts.get(RecordTexts::kBlock);
  return rec.blocked && own.data() ? std::string(own) : std::string();
}

IPRecord makeRecord(std::string_view firstdt, std::string_view lastdt, int64_t lastts,
                    int64_t counter, bool blocked, std::string_view rule,
                    std::string_view hostname) {
  IPRecord rec;
  setFirstdt(rec, firstdt);
  setLastdt(rec, lastdt);
  rec.lastts = lastts;
  rec.counter = counter;
  rec.blocked = blocked;
  setRule(rec, rule);
  setHostname(rec, hostname);
  return rec;
}

}  // namespace manager
