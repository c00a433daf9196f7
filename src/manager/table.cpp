#include "manager/table.h"

#include <cstring>
#include <functional>
#include <stdexcept>

namespace manager {

static_assert(sizeof(Key) == 16);
static_assert(sizeof(Table::Slot) == 64, "a slot of more than 64 bytes");

Key::Key(std::string_view text) {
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
  other.bytes_[kTag] = 0;
}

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

size_t Table::home(std::string_view ip) const {
  return std::hash<std::string_view>{}(ip) & (index_.size() - 1);
}

size_t Table::probe(std::string_view ip) const {
  const size_t mask = index_.size() - 1;
  for (size_t i = home(ip);; i = (i + 1) & mask)
    if (index_[i] == kFree || slots_[index_[i]].first == ip) return i;
}

Table::iterator Table::find(std::string_view ip) {
  if (index_.empty()) return end();
  const uint32_t at = index_[probe(ip)];
  return at == kFree ? end() : begin() + at;
}

Table::const_iterator Table::find(std::string_view ip) const {
  if (index_.empty()) return end();
  const uint32_t at = index_[probe(ip)];
  return at == kFree ? end() : begin() + at;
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
  index_.assign(index_.empty() ? 16 : 2 * index_.size(), kFree);
  const size_t mask = index_.size() - 1;
  for (size_t at = 0; at < slots_.size(); ++at) {
    size_t i = home(slots_[at].first.view());
    while (index_[i] != kFree) i = (i + 1) & mask;
    index_[i] = static_cast<uint32_t>(at);
  }
}

std::pair<Table::iterator, bool> Table::emplace(std::string_view ip, IPRecord rec) {
  if (2 * (slots_.size() + 1) > index_.size()) grow();
  const size_t i = probe(ip);
  if (index_[i] != kFree) return {begin() + index_[i], false};
  index_[i] = static_cast<uint32_t>(slots_.size());
  slots_.push_back({Key(ip), std::move(rec)});
  return {end() - 1, true};
}

std::pair<Table::iterator, bool> Table::insert_or_assign(std::string_view ip, IPRecord rec) {
  auto [it, fresh] = emplace(ip, IPRecord{});
  it->second = std::move(rec);
  return {it, fresh};
}

// Empties an entry and moves back the ones after it that would otherwise
// no longer be found from their home (linear probing without tombstones).
void Table::unlink(size_t entry) {
  const size_t mask = index_.size() - 1;
  for (size_t next = (entry + 1) & mask; index_[next] != kFree; next = (next + 1) & mask) {
    const size_t want = home(slots_[index_[next]].first.view());
    // Whether want lies cyclically in (entry, next]: then it stays.
    const bool stays =
        entry < next ? (want > entry && want <= next) : (want > entry || want <= next);
    if (stays) continue;
    index_[entry] = index_[next];
    entry = next;
  }
  index_[entry] = kFree;
}

Table::iterator Table::erase(iterator it) {
  const auto at = static_cast<uint32_t>(it - begin());
  const auto last = static_cast<uint32_t>(slots_.size() - 1);
  unlink(probe(it->first.view()));
  if (at != last) {
    index_[probe(slots_[last].first.view())] = at;
    *it = std::move(slots_[last]);
  }
  slots_.pop_back();
  return begin() + at;
}

size_t Table::erase(std::string_view ip) {
  iterator it = find(ip);
  if (it == end()) return 0;
  erase(it);
  return 1;
}

void Table::clear() {
  slots_.clear();
  index_.clear();
}

}  // namespace manager
