/*
 * Keeps the records in a dense array and finds them through a separate index probed linearly. A
 * lookup hashes the address, starts at the entry its low bits name and walks on until the key
 * matches or a free entry shows it is absent. Inserting appends to the array and writes one entry;
 * erasing closes the gap in the index and fills the hole in the array with the last record. The
 * index is kept at most half full, so that every walk meets a free entry and ends.
 */
#include "manager/table.h"

#include <cstring>
#include <functional>
#include <stdexcept>

namespace manager {

static_assert(sizeof(Key) == 16);
static_assert(sizeof(size_t) == 8, "the index takes its tags from the upper half of a hash");
static_assert(sizeof(Table::Slot) == 64, "a slot of more than 64 bytes");

Key::Key(std::string_view text) {
  // A length in place is 0 to 15, so the last byte can never be mistaken for kHeap (16).
  if (text.size() <= kTag) {
    std::memcpy(bytes_, text.data(), text.size());
    bytes_[kTag] = static_cast<char>(text.size());
    return;
  }
  char* heap = new char[text.size()];
  std::memcpy(heap, text.data(), text.size());
  const auto len = static_cast<uint32_t>(text.size());
  std::memcpy(bytes_, &heap, sizeof heap);
  std::memcpy(bytes_ + sizeof heap, &len, sizeof len);
  bytes_[kTag] = kHeap;
}

Key::Key(Key&& other) noexcept {
  std::memcpy(bytes_, other.bytes_, sizeof bytes_);
  // The source becomes an empty key in place, so its destructor does not free the text this key
  // has taken over.
  other.bytes_[kTag] = 0;
}

// Swaps the raw bytes with the by-value argument, whose destructor then frees the old text.
Key& Key::operator=(Key other) noexcept {
  char tmp[sizeof bytes_];
  std::memcpy(tmp, bytes_, sizeof bytes_);
  std::memcpy(bytes_, other.bytes_, sizeof bytes_);
  std::memcpy(other.bytes_, tmp, sizeof bytes_);
  return *this;
}

Key::~Key() {
  if (!onHeap()) return;
  char* heap;
  std::memcpy(&heap, bytes_, sizeof heap);
  delete[] heap;
}

std::string_view Key::view() const {
  if (!onHeap()) return {bytes_, static_cast<size_t>(bytes_[kTag])};
  const char* heap;
  uint32_t len;
  std::memcpy(&heap, bytes_, sizeof heap);
  std::memcpy(&len, bytes_ + sizeof heap, sizeof len);
  return {heap, len};
}

namespace {

size_t hashOf(std::string_view ip) { return std::hash<std::string_view>{}(ip); }

}  // namespace

size_t Table::probe(std::string_view ip, size_t hash) const {
  // entry() sets the low bits to a position plus one; the mask strips them and leaves the tag
  // alone.
  const uint32_t tag = entry(hash, 0) & ~posMask_;
  for (size_t i = hash & posMask_;; i = (i + 1) & posMask_) {
    const uint32_t e = index_[i];
    if (e == 0 || ((e & ~posMask_) == tag && slots_[position(e)].first == ip)) return i;
  }
}

size_t Table::probe(std::string_view ip) const { return probe(ip, hashOf(ip)); }

Table::iterator Table::find(std::string_view ip) {
  // Before the first insert there is no entry to read, so probe must not run.
  if (index_.empty()) return end();
  const uint32_t e = index_[probe(ip)];
  return e == 0 ? end() : begin() + static_cast<ptrdiff_t>(position(e));
}

Table::const_iterator Table::find(std::string_view ip) const {
  if (index_.empty()) return end();
  const uint32_t e = index_[probe(ip)];
  return e == 0 ? end() : begin() + static_cast<ptrdiff_t>(position(e));
}

IPRecord& Table::at(std::string_view ip) {
  iterator it = find(ip);
  if (it == end()) throw std::out_of_range("no record of " + std::string(ip));
  return it->second;
}

const IPRecord& Table::at(std::string_view ip) const {
  const_iterator it = find(ip);
  if (it == end()) throw std::out_of_range("no record of " + std::string(ip));
  return it->second;
}

// Twice the entries, every position placed afresh: the array is read in
// order, the index written at random.
void Table::grow() {
  index_.assign(index_.empty() ? 16 : 2 * index_.size(), 0);
  posMask_ = static_cast<uint32_t>(index_.size() - 1);
  for (size_t at = 0; at < slots_.size(); ++at) {
    // A tag holds the hash bits above posMask_, so a wider mask changes the tags as well as the
    // homes and each entry is rebuilt from its key.
    const size_t hash = hashOf(slots_[at].first.view());
    size_t i = hash & posMask_;
    while (index_[i] != 0) i = (i + 1) & posMask_;
    index_[i] = entry(hash, at);
  }
}

std::pair<Table::iterator, bool> Table::emplace(std::string_view ip, IPRecord rec) {
  // Grows before probing, since growing moves the entries: with 16 entries the ninth record gives
  // 2 * 9 > 16 and the index doubles to 32.
  if (2 * (slots_.size() + 1) > index_.size()) grow();
  const size_t hash = hashOf(ip);
  const size_t i = probe(ip, hash);
  if (index_[i] != 0) return {begin() + static_cast<ptrdiff_t>(position(index_[i])), false};
  index_[i] = entry(hash, slots_.size());
  slots_.push_back({Key(ip), std::move(rec)});
  return {end() - 1, true};
}

std::pair<Table::iterator, bool> Table::insert_or_assign(std::string_view ip, IPRecord rec) {
  // A blank record goes in first, because emplace would drop rec when the address is already
  // there.
  auto [it, fresh] = emplace(ip, IPRecord{});
  it->second = std::move(rec);
  return {it, fresh};
}

// Empties an entry and moves back the ones after it that would otherwise
// no longer be found from their home (linear probing without tombstones).
void Table::unlink(size_t i) {
  for (size_t next = (i + 1) & posMask_; index_[next] != 0; next = (next + 1) & posMask_) {
    const size_t want = hashOf(slots_[position(index_[next])].first.view()) & posMask_;
    // Whether want lies cyclically in (i, next]: then it stays.
    const bool stays = i < next ? (want > i && want <= next) : (want > i || want <= next);
    // With 16 entries, a hole at 14 and next at 1, a key whose home is 15 stays; one whose home is
    // 13 moves to 14, and 1 becomes the hole.
    if (stays) continue;
    index_[i] = index_[next];
    i = next;
  }
  index_[i] = 0;
}

Table::iterator Table::erase(iterator it) {
  const auto at = static_cast<uint32_t>(it - begin());
  const auto last = static_cast<uint32_t>(slots_.size() - 1);
  // Done while the slot still holds its key, which probe compares.
  unlink(probe(it->first.view()));
  if (at != last) {
    const size_t hash = hashOf(slots_[last].first.view());
    // Looked up after unlink, which may have moved this entry, and before the slot is moved from,
    // as its key is needed. Erasing position 1 of five records points the entry of position 4 to
    // 1.
    index_[probe(slots_[last].first.view(), hash)] = entry(hash, at);
    *it = std::move(slots_[last]);
  }
  slots_.pop_back();
  return begin() + static_cast<ptrdiff_t>(at);
}

size_t Table::erase(std::string_view ip) {
  iterator it = find(ip);
  if (it == end()) return 0;
  erase(it);
  return 1;
}

void Table::clear() {
  slots_.clear();
  // With no index, find gives end() at once and the next insert starts again from 16 entries.
  index_.clear();
  posMask_ = 0;
}

}  // namespace manager
