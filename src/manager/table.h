// The offender table: the records (record.h) keyed by the address text the
// file holds, in one dense array of 64-byte slots with an open-addressing
// index of 32-bit positions beside it (about 72 bytes a record, where a
// hash map node and its bucket took 104). It offers the few map operations
// its users need. Iterating visits the records in the order of the array:
// the file's, then the new ones, an erased slot taking the last one.
// Inserting may move every record: references and iterators last until the
// next insert or erase. The table belongs to the blocker thread; nothing
// here locks.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "manager/record.h"

namespace manager {

// An address text as the table keeps it, byte for byte: up to 15 bytes
// (every IPv4 address, short IPv6 ones) in place, a longer one on the heap.
// It reads as a text wherever one is wanted.
class Key {
 public:
  Key() { bytes_[kTag] = 0; }
  explicit Key(std::string_view text);
  Key(const Key& other) : Key(other.view()) {}
  Key(Key&& other) noexcept;
  Key& operator=(Key other) noexcept;
  ~Key();

  std::string_view view() const;
  operator std::string_view() const { return view(); }
  operator std::string() const { return std::string(view()); }
  friend bool operator==(const Key& a, std::string_view b) { return a.view() == b; }
  friend std::string operator+(std::string_view a, const Key& b) {
    return std::string(a).append(b.view());
  }
  friend std::string operator+(const Key& a, std::string_view b) {
    return std::string(a.view()).append(b);
  }
  friend std::ostream& operator<<(std::ostream& out, const Key& k) { return out << k.view(); }

 private:
  // In place: the text, its length in the last byte. On the heap: kHeap in
  // the last byte, the pointer and the length before it.
  static constexpr size_t kTag = 15;
  static constexpr char kHeap = 16;
  bool onHeap() const { return bytes_[kTag] == kHeap; }
  alignas(8) char bytes_[16];
};

class Table {
 public:
  struct Slot {
    Key first;  // the address text
    IPRecord second;
  };
  using value_type = std::pair<std::string, IPRecord>;
  using iterator = std::vector<Slot>::iterator;
  using const_iterator = std::vector<Slot>::const_iterator;

  size_t size() const { return slots_.size(); }
  bool empty() const { return slots_.empty(); }
  iterator begin() { return slots_.begin(); }
  iterator end() { return slots_.end(); }
  const_iterator begin() const { return slots_.begin(); }
  const_iterator end() const { return slots_.end(); }

  iterator find(std::string_view ip);
  const_iterator find(std::string_view ip) const;
  size_t count(std::string_view ip) const { return find(ip) != end(); }
  // Throws std::out_of_range when there is no record of ip.
  IPRecord& at(std::string_view ip);
  const IPRecord& at(std::string_view ip) const;
  IPRecord& operator[](std::string_view ip) { return emplace(ip, IPRecord{}).first->second; }

  // Inserts rec when ip has no record; true when it did.
  std::pair<iterator, bool> emplace(std::string_view ip, IPRecord rec);
  std::pair<iterator, bool> insert(const value_type& v) { return emplace(v.first, v.second); }
  std::pair<iterator, bool> insert_or_assign(std::string_view ip, IPRecord rec);
  // The last record moves into the erased one's place, which the returned
  // iterator names: a loop that erases as it goes visits every record.
  iterator erase(iterator it);
  size_t erase(std::string_view ip);
  void clear();
  // Room in the array for n records; untouched room takes no memory.
  void reserve(size_t n) { slots_.reserve(n); }

 private:
  // An index entry: 0 when free, else the slot's position plus one in the
  // low bits (posMask_) and, above them, the same bits of its key's hash,
  // so that most entries of other keys are passed over without reading
  // their slots.
  size_t probe(std::string_view ip, size_t hash) const;  // ip's entry, or the free one for it
  size_t probe(std::string_view ip) const;
  uint32_t entry(size_t hash, size_t at) const {
    return (static_cast<uint32_t>(hash >> 32) & ~posMask_) | static_cast<uint32_t>(at + 1);
  }
  size_t position(uint32_t e) const { return (e & posMask_) - 1; }
  void grow();
  void unlink(size_t i);

  std::vector<Slot> slots_;
  std::vector<uint32_t> index_;  // a power of two of entries, at most half of them used
  uint32_t posMask_ = 0;         // index_.size() - 1
};

}  // namespace manager
