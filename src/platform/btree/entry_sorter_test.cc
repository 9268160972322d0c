#include "platform/btree/entry_sorter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "platform/btree/error_codes.h"

namespace zem::btree {
namespace {

// An entry as the test sees it: ordering key and data.
struct Item {
  uint8_t key_number;
  std::string key;
  int32_t record;
  uint8_t chunk;
  std::string data;
  auto Order() const { return std::tie(key_number, key, record, chunk); }
};

int AddItem(EntrySorter& sorter, const Item& item) {
  EntryKey key{item.key_number, reinterpret_cast<const uint8_t*>(item.key.data()),
               uint8_t(item.key.size()), item.record, item.chunk};
  return sorter.Add(key, uint8_t(item.chunk | kFlagLast),
                    reinterpret_cast<const uint8_t*>(item.data.data()), int(item.data.size()));
}

Item ItemOf(const uint8_t* e) {
  EntryKey k = KeyOfEntry(e);
  return Item{k.key_number, std::string(reinterpret_cast<const char*>(k.key), k.key_length),
              k.record, k.chunk,
              std::string(reinterpret_cast<const char*>(EntryData(e)), EntryDataLength(e))};
}

std::vector<Item> RandomItems(int n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<Item> items;
  for (int i = 0; i < n; ++i) {
    // Short keys from three bytes, zero among them, around the 17 bytes the
    // sorter compares at once: many ties on the key and keys that differ
    // only in a trailing zero byte. Record numbers on both sides of zero.
    std::string key(rng() % 22, 'a');
    for (char& c : key) c = "\0ab"[rng() % 3];
    items.push_back(Item{uint8_t(1 + rng() % 4), key, int32_t(rng() % 50) - 25, uint8_t(rng() % 3),
                         std::string(rng() % 200, char('0' + i % 10))});
  }
  return items;
}

// Sorting in memory or through many spilled runs gives the same order: key
// order, each ordering key once, the entry added first kept and every later
// one handed to the duplicate visitor.
TEST(EntrySorterTest, GivesEveryEntryOnceInKeyOrderWhateverItSpills) {
  const std::string folder = std::filesystem::temp_directory_path().string();
  for (std::size_t memory : {std::size_t(64) << 20, std::size_t(0)}) {  // 0: the smallest budget
    SCOPED_TRACE(memory);
    std::vector<Item> items = RandomItems(20000, 7);
    EntrySorter sorter(folder, memory);
    for (const Item& item : items) ASSERT_EQ(AddItem(sorter, item), kOk);

    std::vector<Item> expected = items;
    std::stable_sort(expected.begin(), expected.end(),
                     [](const Item& a, const Item& b) { return a.Order() < b.Order(); });
    std::vector<Item> kept, dropped;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      bool same = i > 0 && expected[i].Order() == expected[i - 1].Order();
      (same ? dropped : kept).push_back(expected[i]);
    }
    ASSERT_FALSE(dropped.empty()) << "the fixture must hold duplicates";

    std::vector<Item> got, got_dropped;
    int rc = sorter.Drain(
        [&](const uint8_t* e) {
          got.push_back(ItemOf(e));
          return kOk;
        },
        [&](const uint8_t* e) {
          got_dropped.push_back(ItemOf(e));
          return kOk;
        },
        nullptr);
    EXPECT_EQ(rc, kOk);
    auto same_items = [](const std::vector<Item>& a, const std::vector<Item>& b) {
      return a.size() == b.size() &&
             std::equal(a.begin(), a.end(), b.begin(), [](const Item& x, const Item& y) {
               return x.Order() == y.Order() && x.data == y.data;
             });
    };
    EXPECT_TRUE(same_items(got, kept));
    EXPECT_TRUE(same_items(got_dropped, dropped));
    EXPECT_EQ(sorter.size(), 0u);
  }
}

TEST(EntrySorterTest, StopsOnRequestAndOnAVisitorsError) {
  const std::string folder = std::filesystem::temp_directory_path().string();
  struct Case {
    const char* name;
    bool cancel;
    int visit_result;
    int expected;
  };
  const Case cases[] = {
      {"cancelled", true, kOk, kErrCancelled},
      {"the visitor fails", false, kErrDiskFull, kErrDiskFull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EntrySorter sorter(folder, 0);
    for (const Item& item : RandomItems(10000, 3)) ASSERT_EQ(AddItem(sorter, item), kOk);
    int visited = 0;
    int rc = sorter.Drain(
        [&](const uint8_t*) {
          ++visited;
          return c.visit_result;
        },
        nullptr, [&] { return !c.cancel; });
    EXPECT_EQ(rc, c.expected);
    EXPECT_LT(visited, 10000);
  }
}

TEST(EntrySorterTest, RefusesWhatTheTreeWouldRefuse) {
  EntrySorter sorter(".", 0);
  std::string long_key(kMaxKeyLength + 1, 'k');
  EXPECT_EQ(AddItem(sorter, Item{1, long_key, 1, 0, ""}), kErrKeyTooLong);
  EXPECT_EQ(AddItem(sorter, Item{1, "k", 1, 0, std::string(kMaxKeyPlusData, 'd')}), kErrKeyTooLong);
  EXPECT_EQ(sorter.size(), 0u);
}

}  // namespace
}  // namespace zem::btree
