// The offender table against a std::map of the same operations: every key
// found, none found twice, erasing in place of the last slot and moving
// entries back in the index.
#include "manager/table.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "manager/ipdb.h"
#include "support/support.h"

namespace {

using manager::IPRecord;
using manager::Key;
using manager::Table;

std::string v4(uint32_t i) {
  return std::to_string(10 + (i >> 24)) + "." + std::to_string((i >> 16) & 255) + "." +
         std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255);
}

IPRecord withCounter(int64_t counter) {
  IPRecord rec;
  rec.counter = counter;
  return rec;
}

// The table holds exactly the model's keys and counters.
void expectSame(const Table& table, const std::map<std::string, int64_t>& model) {
  ASSERT_EQ(table.size(), model.size());
  std::map<std::string, int64_t> seen;
  for (const auto& [ip, rec] : table) EXPECT_TRUE(seen.emplace(ip, rec.counter).second) << ip;
  EXPECT_EQ(seen, model);
  for (const auto& [ip, counter] : model) {
    auto it = table.find(ip);
    ASSERT_NE(it, table.end()) << ip;
    EXPECT_EQ(it->first, ip);
    EXPECT_EQ(it->second.counter, counter) << ip;
  }
}

TEST(Key, KeepsTheTextByteForByteInPlaceOrOnTheHeap) {
  const std::string cases[] = {"",
                               "1.2.3.4",
                               "255.255.255.255",
                               "010.001.2.3",
                               "123456789012345",   // 15: the last in place
                               "1234567890123456",  // 16: the first on the heap
                               "2001:db8:1:2::/64",
                               "2001:db8:85a3:8d3:1319:8a2e:370:7348",
                               std::string("a\0b", 3),
                               "not an address at all, as a hand-edited file may hold"};
  for (const std::string& text : cases) {
    Key k(text);
    EXPECT_EQ(k.view(), text);
    Key copy = k;
    Key moved = std::move(k);
    EXPECT_EQ(copy.view(), text);
    EXPECT_EQ(moved.view(), text);
    copy = moved;
    EXPECT_EQ(copy.view(), text);
    EXPECT_EQ(std::string(moved), text);
  }
}

// Keys are texts: two spellings of one address are two records, as the
// loader has always kept them.
TEST(Table, MapOperationsOnIPv4IPv6AndOddKeys) {
  Table t;
  EXPECT_EQ(t.find("1.2.3.4"), t.end());
  EXPECT_EQ(t.erase("1.2.3.4"), 0u);
  const std::vector<std::string> keys{
      "192.0.2.1",         "192.000.2.1",  "2001:db8::1", "2001:DB8::1",
      "2001:db8:1:2::/64", "fe80::1%eth0", "-",           ""};
  int64_t n = 0;
  for (const std::string& k : keys) EXPECT_TRUE(t.emplace(k, withCounter(++n)).second) << k;
  EXPECT_FALSE(t.emplace("2001:db8::1", withCounter(99)).second);  // kept
  EXPECT_EQ(t.at("2001:db8::1").counter, 3);
  EXPECT_FALSE(t.insert_or_assign("2001:db8::1", withCounter(99)).second);  // replaced
  EXPECT_EQ(t.at("2001:db8::1").counter, 99);
  EXPECT_TRUE(t.insert({"198.51.100.7", withCounter(7)}).second);
  t["203.0.113.9"].counter = 5;
  EXPECT_EQ(t.count("203.0.113.9"), 1u);
  EXPECT_THROW(t.at("203.0.113.10"), std::out_of_range);
  EXPECT_EQ(t.erase("192.000.2.1"), 1u);
  EXPECT_EQ(t.count("192.000.2.1"), 0u);
  EXPECT_EQ(t.at("192.0.2.1").counter, 1);
  expectSame(t, {{"192.0.2.1", 1},
                 {"2001:db8::1", 99},
                 {"2001:DB8::1", 4},
                 {"2001:db8:1:2::/64", 5},
                 {"fe80::1%eth0", 6},
                 {"-", 7},
                 {"", 8},
                 {"198.51.100.7", 7},
                 {"203.0.113.9", 5}});
  Table copy = t;  // heap keys copied, not shared
  t.clear();
  EXPECT_TRUE(t.empty());
  EXPECT_EQ(t.find("2001:db8:1:2::/64"), t.end());
  EXPECT_EQ(copy.at("2001:db8:1:2::/64").counter, 5);
  EXPECT_TRUE(t.emplace("2001:db8:1:2::/64", withCounter(1)).second);  // usable again
}

// The reseter's two ways of forgetting: keys collected during the pass and
// erased after it, and erase as the loop goes, which visits the record
// moved into the erased place next.
TEST(Table, EraseDuringAPassVisitsEveryRecord) {
  for (bool inLoop : {false, true}) {
    SCOPED_TRACE(inLoop ? "erased in the loop" : "erased after the pass");
    Table t;
    std::map<std::string, int64_t> model;
    for (uint32_t i = 0; i < 5000; ++i) {
      const std::string ip = i % 7 ? v4(i * 2654435761u) : "2001:db8::" + std::to_string(i);
      t.emplace(ip, withCounter(i));
      model[ip] = i;
    }
    size_t visited = 0;
    if (inLoop) {
      for (auto it = t.begin(); it != t.end(); ++visited)
        it = it->second.counter % 3 == 0 ? t.erase(it) : std::next(it);
    } else {
      std::vector<std::string> gone;
      for (const auto& [ip, rec] : t) {
        ++visited;
        if (rec.counter % 3 == 0) gone.push_back(ip);
      }
      for (const std::string& ip : gone) EXPECT_EQ(t.erase(ip), 1u);
    }
    EXPECT_EQ(visited, 5000u);
    std::erase_if(model, [](const auto& kv) { return kv.second % 3 == 0; });
    expectSame(t, model);
  }
}

// Random inserts, replacements and erasures, the table kept at about
// `size` records of many keys, so that runs of entries wrap around the
// index's end and are moved back often; for several sizes of index.
TEST(Table, MatchesAMapUnderRandomChanges) {
  std::mt19937 rng(7);
  std::vector<std::string> keys;
  for (uint32_t i = 0; i < 2000; ++i)
    keys.push_back(i % 2 ? v4(i) : "2001:db8:" + std::to_string(i) + "::/64");
  for (uint32_t size : {7u, 15u, 31u, 300u}) {
    SCOPED_TRACE(size);
    Table t;
    std::map<std::string, int64_t> model;
    for (int step = 0; step < 100000; ++step) {
      const int64_t value = step;
      if (model.size() >= size) {  // one present, erased one way or the other
        const std::string k = std::next(model.begin(), rng() % model.size())->first;
        if (rng() % 2)
          EXPECT_EQ(t.erase(k), 1u);
        else
          t.erase(t.find(k));
        model.erase(k);
        continue;
      }
      const std::string& k = keys[rng() % keys.size()];
      switch (rng() % 4) {
        case 0: t.emplace(k, withCounter(value)), model.emplace(k, value); break;
        case 1: t.insert_or_assign(k, withCounter(value)), model[k] = value; break;
        case 2: EXPECT_EQ(t.erase(k), model.erase(k)); break;
        case 3: ASSERT_EQ(t.count(k), model.count(k)) << k; break;
      }
      if (step % 1000 == 0) expectSame(t, model);
    }
    expectSame(t, model);
  }
}

// Growing moves the records (the array and the index); what was found
// before is found again by key, never kept by reference.
TEST(Table, AMillionKeysGrowAndShrink) {
  constexpr uint32_t kN = 1000000;
  Table t;
  for (uint32_t i = 0; i < kN; ++i) ASSERT_TRUE(t.emplace(v4(i), withCounter(i)).second);
  ASSERT_EQ(t.size(), kN);
  for (uint32_t i = 0; i < kN; ++i) {
    auto it = t.find(v4(i));
    ASSERT_NE(it, t.end()) << v4(i);
    ASSERT_EQ(it->second.counter, i);
  }
  EXPECT_EQ(t.find(v4(kN)), t.end());
  for (uint32_t i = 0; i < kN; i += 2) ASSERT_EQ(t.erase(v4(i)), 1u);
  ASSERT_EQ(t.size(), kN / 2);
  for (uint32_t i = 0; i < kN; ++i) ASSERT_EQ(t.count(v4(i)), i % 2) << v4(i);
}

// The table keeps the file's order: a file loaded and saved comes out as
// it was, byte for byte, hand-edited lines and keys of every length
// included; a later line of an address takes the earlier one's place, and
// a record erased gives its place to the last.
TEST(Table, ASavedFileKeepsTheLoadedOrder) {
  testsupport::TempDir dir;
  logging::Logger logger;
  logging::openLog(logger, dir.file("log"), 5);
  const std::string csv = dir.file("ipdb.csv");
  const std::string tail = ";1700000000;2;true;\"ssh\";-\n";
  const std::string lines[] = {
      "255.255.255.254;2024-05-01T13:45:10+02:00;2024-05-01T13:45:10+02:00" + tail,
      "2001:db8:85a3:8d3:1319:8a2e:370:7348;2023-01-01T00:00:00Z;yesterday" + tail,
      "010.0.0.1;2023-01-01T00:00:00Z;2023-01-02T00:00:00Z;5;1;false;\"ftp\";host.example\n",
      "1.2.3.4;2023-01-01T00:00:00Z;2023-01-02T00:00:00Z" + tail,
      "2001:db8:1:2::/64;2023-01-01T00:00:00Z;2023-01-02T00:00:00Z;7;3;true@forever:22;r;-\n",
      "not an address;2023-01-01T00:00:00Z;2023-01-02T00:00:00Z" + tail,
  };
  std::string file;
  for (const std::string& line : lines) file += line;
  testsupport::writeFile(csv, file);
  Table t = manager::loadTable(csv, logger).value();
  ASSERT_EQ(manager::saveTable(t, "Blocker", csv, logger).error(), "");
  EXPECT_EQ(testsupport::readFile(csv), file);

  testsupport::writeFile(csv, file + "1.2.3.4;2023-01-01T00:00:00Z;2023-01-03T00:00:00Z" + tail);
  t = manager::loadTable(csv, logger).value();
  t.erase("2001:db8:85a3:8d3:1319:8a2e:370:7348");
  ASSERT_EQ(manager::saveTable(t, "Blocker", csv, logger).error(), "");
  EXPECT_EQ(testsupport::readFile(csv), lines[0] + lines[5] + lines[2] +
                                            "1.2.3.4;2023-01-01T00:00:00Z;2023-01-03T00:00:00Z" +
                                            tail + lines[4]);
}

}  // namespace
