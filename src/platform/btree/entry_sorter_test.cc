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

// One entry of a record version: the tag of the leaf it came from.
struct Tagged {
  uint32_t tag;
  uint8_t chunk;
  bool last;
  std::string data;
};

int AddTagged(EntrySorter& sorter, int32_t record, const Tagged& t) {
  sorter.set_tag(t.tag);
  EntryKey key{kKeyRecords, nullptr, 0, record, t.chunk};
  return sorter.Add(key, uint8_t(t.chunk | (t.last ? kFlagLast : 0)),
                    reinterpret_cast<const uint8_t*>(t.data.data()), int(t.data.size()));
}

// What a drain with a version policy did: the entries taken and dropped as
// "chunk:data", and each conflict as "kept>other:" and the other version's
// chunks.
struct Settled {
  std::vector<std::string> taken, dropped, conflicts;
  std::vector<std::vector<uint32_t>> asked;  // the tags each choice was given
};

std::string ChunkText(const uint8_t* e) {
  return std::to_string(e[kEntryFlags] & kChunkMask) + ((EntryFlags(e) & kFlagLast) ? "L" : "") +
         ":" + std::string(reinterpret_cast<const char*>(EntryData(e)), EntryDataLength(e));
}

Settled DrainWithVersions(EntrySorter& sorter, uint32_t answer) {
  Settled out;
  EntrySorter::VersionPolicy versions;
  versions.choose = [&](const uint8_t*, const std::vector<uint32_t>& tags) {
    out.asked.push_back(tags);
    return answer;
  };
  versions.conflict = [&](const EntrySorter::VersionConflict& c) {
    std::string text = std::to_string(c.kept) + ">" + std::to_string(c.other) + ":";
    for (std::size_t at = 0; at < c.other_entries.size(); at += EntrySize(&c.other_entries[at])) {
      text += " " + ChunkText(&c.other_entries[at]);
    }
    out.conflicts.push_back(text);
    return kOk;
  };
  int rc = sorter.Drain(
      [&](const uint8_t* e) {
        out.taken.push_back(ChunkText(e));
        return kOk;
      },
      [&](const uint8_t* e) {
        out.dropped.push_back(ChunkText(e));
        return kOk;
      },
      nullptr, versions);
  EXPECT_EQ(rc, kOk);
  return out;
}

// Entries of one record from several leaves (tags), added in the order
// listed: identical copies are duplicates; different bytes make versions,
// of which one is taken whole, never mixed with another's chunks.
TEST(EntrySorterTest, SettlesVersionsOfARecordAsAWhole) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    std::vector<Tagged> entries;
    uint32_t answer;  // the choice's answer
    V taken, dropped, conflicts;
  };
  const Case cases[] = {
      {"identical copies are duplicates, nothing is asked",
       {{1, 0, false, "a"}, {1, 1, true, "b"}, {2, 0, false, "a"}, {2, 1, true, "b"}},
       2,
       {"0:a", "1L:b"},
       {"0:a", "1L:b"},
       {}},
      {"the chosen version is taken whole, also where the chunks are equal",
       {{1, 0, false, "a"}, {1, 1, true, "b"}, {2, 0, false, "a"}, {2, 1, true, "X"}},
       2,
       {"0:a", "1L:X"},
       {"0:a", "1L:b"},
       {"2>1: 0:a 1L:b"}},
      {"an answer that is no version's keeps the one added first",
       {{1, 0, false, "a"}, {1, 1, true, "b"}, {2, 0, false, "a"}, {2, 1, true, "X"}},
       99,
       {"0:a", "1L:b"},
       {"0:a", "1L:X"},
       {"1>2: 0:a 1L:X"}},
      {"differing flags make versions too",
       {{1, 0, true, "a"}, {2, 0, false, "a"}},
       1,
       {"0L:a"},
       {"0:a"},
       {"1>2: 0:a"}},
      {"nothing after the kept version's last chunk",
       {{1, 0, false, "a"},
        {1, 1, false, "b"},
        {1, 2, true, "c"},
        {2, 0, false, "A"},
        {2, 1, true, "B"}},
       2,
       {"0:A", "1L:B"},
       {"0:a", "1:b", "2L:c"},
       {"2>1: 0:a 1:b 2L:c"}},
      {"a chunk the kept leaf lacks comes from the leaf that holds it",
       {{1, 0, false, "a"},
        {1, 1, false, "b"},
        {2, 0, false, "a"},
        {2, 1, false, "X"},
        {3, 2, true, "c"}},
       2,
       {"0:a", "1:X", "2L:c"},
       {"0:a", "1:b"},
       {"2>1: 0:a 1:b"}},
      {"three versions: each other one is told",
       {{1, 0, true, "a"}, {2, 0, true, "b"}, {3, 0, true, "a"}, {4, 0, true, "b"}},
       2,
       {"0L:b"},
       {"0L:a", "0L:a", "0L:b"},
       {"2>1: 0L:a", "2>3: 0L:a"}},
  };
  const std::string folder = std::filesystem::temp_directory_path().string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EntrySorter sorter(folder);
    // Neighbouring records, one copy each, stay as they are.
    ASSERT_EQ(AddTagged(sorter, 6, {7, 0, true, "after"}), kOk);
    for (const Tagged& t : c.entries) ASSERT_EQ(AddTagged(sorter, 5, t), kOk);
    ASSERT_EQ(AddTagged(sorter, 4, {7, 0, true, "before"}), kOk);
    Settled got = DrainWithVersions(sorter, c.answer);
    V taken = {"0L:before"};
    taken.insert(taken.end(), c.taken.begin(), c.taken.end());
    taken.push_back("0L:after");
    EXPECT_EQ(got.taken, taken);
    V dropped = got.dropped, expected_dropped = c.dropped;
    std::sort(dropped.begin(), dropped.end());
    std::sort(expected_dropped.begin(), expected_dropped.end());
    EXPECT_EQ(dropped, expected_dropped);
    EXPECT_EQ(got.conflicts, c.conflicts);
    EXPECT_EQ(got.asked.size(), c.conflicts.empty() ? 0u : 1u);
  }
}

// Tags pass through spilled runs: every record in two leaves, every seventh
// in two versions, sorted through many runs.
TEST(EntrySorterTest, TagsSurviveSpilling) {
  EntrySorter sorter(std::filesystem::temp_directory_path().string(), 0);
  const int records = 3000;
  for (uint32_t tag : {1u, 2u}) {
    for (int32_t r = 1; r <= records; ++r) {
      std::string data(100, 'd');
      if (tag == 2 && r % 7 == 0) data += "2";
      ASSERT_EQ(AddTagged(sorter, r, {tag, 0, true, data}), kOk);
    }
  }
  Settled got = DrainWithVersions(sorter, 2);
  EXPECT_EQ(got.taken.size(), std::size_t(records));
  EXPECT_EQ(got.dropped.size(), std::size_t(records));
  ASSERT_EQ(got.conflicts.size(), std::size_t(records / 7));
  for (const std::string& conflict : got.conflicts) EXPECT_EQ(conflict.rfind("2>1:", 0), 0u);
  for (const std::vector<uint32_t>& tags : got.asked)
    EXPECT_EQ(tags, (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(std::count_if(got.taken.begin(), got.taken.end(),
                          [](const std::string& t) { return t.back() == '2'; }),
            records / 7);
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
