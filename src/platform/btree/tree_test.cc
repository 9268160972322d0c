#include "platform/btree/tree.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>

#include "platform/btree/database.h"
#include "platform/btree/error_codes.h"
#include "platform/btree/tree_builder.h"
#include "platform/os/os_test_support.h"

namespace zem::btree {
namespace {

// An entry as the model keeps it: (key number, key, record).
using ModelKey = std::tuple<int, std::string, int32_t>;

class TreeTest : public os::testing::FolderTest {
 protected:
  void Create(std::size_t cache_nodes) {
    CreateOptions options;
    options.cache_nodes = cache_nodes;
    ASSERT_EQ(Database::Create(Path("t.dat"), options, &db_), kOk);
  }
  int Add(const ModelKey& k, int data_length = 0) {
    const std::string& key = std::get<1>(k);
    std::string data(data_length, 'd');
    EntryKey e{uint8_t(std::get<0>(k)), reinterpret_cast<const uint8_t*>(key.data()),
               uint8_t(key.size()), std::get<2>(k), 0};
    return db_->tree().Insert(e, kFlagLast, reinterpret_cast<const uint8_t*>(data.data()),
                              data_length);
  }
  int Remove(const ModelKey& k) {
    const std::string& key = std::get<1>(k);
    EntryKey e{uint8_t(std::get<0>(k)), reinterpret_cast<const uint8_t*>(key.data()),
               uint8_t(key.size()), std::get<2>(k), 0};
    return db_->tree().Erase(e);
  }
  // Every entry in key order through the cursor.
  std::vector<ModelKey> Scan() {
    std::vector<ModelKey> out;
    Tree::Cursor c;
    EXPECT_EQ(db_->tree().Seek(EntryKey{}, &c), kOk);
    while (c.valid()) {
      EntryKey k = c.key();
      out.emplace_back(k.key_number,
                       std::string(reinterpret_cast<const char*>(k.key), k.key_length), k.record);
      EXPECT_EQ(db_->tree().Next(&c), kOk);
    }
    return out;
  }
  std::vector<std::string> StructuralFindings() {
    // Entries under bare key numbers are not explained by a catalog; only
    // structural findings matter here.
    std::vector<std::string> out;
    for (auto& f : FindingTexts(db_->Verify())) {
      if (f.find("no table's index explains") == std::string::npos) out.push_back(f);
    }
    return out;
  }

  std::unique_ptr<Database> db_;
};

TEST_F(TreeTest, RandomInsertsAndErasesMatchAModelWithEvictions) {
  Create(64);  // a tiny cache forces write-back and re-reads
  std::mt19937 rng(42);
  std::set<ModelKey> model;
  for (int i = 0; i < 20000; ++i) {
    ModelKey k{1 + int(rng() % 3), "key" + std::to_string(rng() % 5000), int32_t(rng() % 50)};
    int rc = Add(k, int(rng() % 40));
    EXPECT_EQ(rc, model.insert(k).second ? kOk : kErrDuplicateKey);
  }
  EXPECT_GE(db_->pager().fields().height, 3) << "splits should reach at least two levels";
  std::vector<ModelKey> expected(model.begin(), model.end());
  EXPECT_EQ(Scan(), expected);
  EXPECT_EQ(StructuralFindings(), std::vector<std::string>{});

  // Erase most entries, including whole leaves, then check and reuse the space.
  std::vector<ModelKey> all(model.begin(), model.end());
  std::shuffle(all.begin(), all.end(), rng);
  for (std::size_t i = 0; i < all.size() * 9 / 10; ++i) {
    ASSERT_EQ(Remove(all[i]), kOk);
    model.erase(all[i]);
  }
  EXPECT_EQ(Remove(all[0]), kErrNotFound);
  expected.assign(model.begin(), model.end());
  EXPECT_EQ(Scan(), expected);
  EXPECT_EQ(StructuralFindings(), std::vector<std::string>{});
  uint32_t free_before = db_->pager().fields().free_count;
  uint32_t nodes_before = db_->pager().fields().node_count;
  EXPECT_GT(free_before, 0u);
  for (int i = 0; i < 2000; ++i)
    ASSERT_EQ(Add(ModelKey{5, "again" + std::to_string(i), i}, 30), kOk);
  EXPECT_LT(db_->pager().fields().free_count, free_before) << "freed nodes are reused";
  // The file grows only once the free list is used up.
  EXPECT_TRUE(db_->pager().fields().free_count == 0 ||
              db_->pager().fields().node_count == nodes_before);
  EXPECT_EQ(StructuralFindings(), std::vector<std::string>{});

  // Everything survives a close and reopen.
  ASSERT_EQ(db_->Close(), kOk);
  ASSERT_EQ(Database::Open(Path("t.dat"), false, &db_), kOk);
  EXPECT_EQ(StructuralFindings(), std::vector<std::string>{});
}

// A tree written bottom-up holds the entries it held merged with those
// added, passes the structural checks, and has every leaf full but the last:
// the next leaf's first entry did not fit. A tiny cache makes nodes go to
// disk and come back while the tree is written.
TEST_F(TreeTest, BuilderWritesTheTreeBottomUpAroundTheEntriesItHeld) {
  struct Case {
    int held;   // entries of key number 3 in the tree before
    int added;  // entries of key numbers 2 and 5, in order around them
  };
  for (const Case c : {Case{0, 0}, Case{0, 1}, Case{3, 40}, Case{400, 30000}}) {
    SCOPED_TRACE(testing::Message() << c.held << " held, " << c.added << " added");
    db_.reset();
    std::filesystem::remove(Path("t.dat"));
    Create(64);
    std::set<ModelKey> model;
    for (int i = 0; i < c.held; ++i) {
      ModelKey k{3, "held" + std::to_string(i), i};
      ASSERT_EQ(Add(k, 20), kOk);
      model.insert(k);
    }
    std::set<ModelKey> added;
    std::mt19937 rng(uint32_t(c.added));
    while (int(added.size()) < c.added) {
      added.insert(
          ModelKey{rng() % 2 ? 2 : 5, std::to_string(rng() % 100000), int32_t(rng() % 1000)});
    }

    TreeBuilder builder(&db_->pager());
    ASSERT_EQ(builder.Start(), kOk);
    db_->tree().ForgetDescents();
    uint8_t entry[256];
    for (const ModelKey& k : added) {
      const std::string& key = std::get<1>(k);
      EntryKey e{uint8_t(std::get<0>(k)), reinterpret_cast<const uint8_t*>(key.data()),
                 uint8_t(key.size()), std::get<2>(k), 0};
      const std::string data(std::size_t(std::get<2>(k) % 60), 'd');
      ASSERT_GT(BuildEntry(entry, e, kFlagLast, reinterpret_cast<const uint8_t*>(data.data()),
                           int(data.size())),
                0);
      ASSERT_EQ(builder.Add(entry), kOk);
      model.insert(k);
    }
    // The last entry again is refused.
    if (!added.empty()) {
      EXPECT_EQ(builder.Add(entry), kErrDuplicateKey);
    }
    ASSERT_EQ(builder.Finish(), kOk);

    const std::vector<ModelKey> expected(model.begin(), model.end());
    EXPECT_EQ(Scan(), expected);
    EXPECT_EQ(StructuralFindings(), std::vector<std::string>{});
    Tree::Cursor cursor;
    ASSERT_EQ(db_->tree().Seek(EntryKey{}, &cursor), kOk);
    uint32_t leaf = cursor.leaf_number();
    while (cursor.valid()) {
      if (cursor.leaf_number() != leaf) {
        uint8_t* image = nullptr;
        ASSERT_EQ(db_->pager().Get(leaf, &image), kOk);
        EXPECT_GT(NodeUsed(image) + EntrySize(cursor.entry()), int(kNodeKeyAreaSize))
            << "leaf " << leaf << " is not full";
        leaf = cursor.leaf_number();
      }
      ASSERT_EQ(db_->tree().Next(&cursor), kOk);
    }
    if (c.added > 10000) {
      EXPECT_GE(db_->pager().fields().height, 3);
    }
    ASSERT_EQ(db_->Close(), kOk);
    ASSERT_EQ(Database::Open(Path("t.dat"), false, &db_), kOk);
    EXPECT_EQ(Scan(), expected);
    EXPECT_EQ(db_->pager().fields().free_count, 0u) << "the nodes it held are used again";
  }
}

// Runs of entries handed at once give the file that the same entries
// handed one by one give, byte for byte: runs cut across leaves, runs that
// the held entries fall into, single-entry runs. A run that does not follow
// the last entry taken is refused as that entry would be.
TEST_F(TreeTest, BuilderTakesRunsAsItTakesTheirEntries) {
  auto build = [&](const std::string& name, std::size_t most_per_run) {
    CreateOptions options;
    options.cache_nodes = 64;
    ASSERT_EQ(Database::Create(Path(name), options, &db_), kOk);
    for (int i = 0; i < 50; ++i) ASSERT_EQ(Add(ModelKey{3, "held" + std::to_string(i), i}, 9), kOk);
    TreeBuilder builder(&db_->pager());
    ASSERT_EQ(builder.Start(), kOk);
    std::vector<uint8_t> run;
    std::vector<const uint8_t*> last;
    std::mt19937 rng(7);
    std::size_t in_run = 0, run_length = 1;
    auto hand = [&] {
      if (in_run == 0) return;
      const uint8_t* end = run.data() + run.size();
      const uint8_t* l = run.data();
      while (l + EntrySize(l) < end) l += EntrySize(l);
      ASSERT_EQ(builder.AddRun(run.data(), run.size(), int(in_run), l), kOk);
      // The same run again does not follow what was taken.
      if (in_run > 1 && rng() % 50 == 0) {
        EXPECT_EQ(builder.AddRun(run.data(), run.size(), int(in_run), l), kErrDuplicateKey);
      }
      run.clear();
      in_run = 0;
      run_length = 1 + rng() % most_per_run;
    };
    for (int i = 0; i < 6000; ++i) {
      // Key numbers 2 and 5 around the held 3s, from 2 to 5 at i = 3000.
      const std::string key = std::to_string(100000 + i);
      EntryKey e{uint8_t(i < 3000 ? 2 : 5), reinterpret_cast<const uint8_t*>(key.data()),
                 uint8_t(key.size()), i, 0};
      const std::string data(std::size_t(i % 70), 'd');
      uint8_t entry[256];
      const int size = BuildEntry(entry, e, kFlagLast,
                                  reinterpret_cast<const uint8_t*>(data.data()), int(data.size()));
      if (i == 3000 && most_per_run > 1) {
        // This run holds the last 2s and the first 5s: the held 3s fall inside.
        run_length = in_run + 5;
      }
      run.insert(run.end(), entry, entry + size);
      if (++in_run >= run_length) hand();
    }
    hand();
    ASSERT_EQ(builder.Finish(), kOk);
    EXPECT_EQ(StructuralFindings(), std::vector<std::string>{});
    ASSERT_EQ(db_->Close(), kOk);
    db_.reset();
  };
  auto bytes = [&](const std::string& name) {
    std::ifstream in(Path(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  build("single.dat", 1);
  build("runs.dat", 60);
  EXPECT_GT(bytes("single.dat").size(), 100u * kNodeSize);
  EXPECT_EQ(bytes("runs.dat"), bytes("single.dat"));
}

TEST_F(TreeTest, EmptyingTheTreeLeavesAnEmptyLeafRoot) {
  Create(1024);
  for (int i = 0; i < 3000; ++i) ASSERT_EQ(Add(ModelKey{7, "k", i}, 100), kOk);
  for (int i = 0; i < 3000; ++i) ASSERT_EQ(Remove(ModelKey{7, "k", i}), kOk);
  EXPECT_EQ(db_->pager().fields().height, 1);
  EXPECT_TRUE(Scan().empty());
  EXPECT_EQ(StructuralFindings(), std::vector<std::string>{});
}

TEST_F(TreeTest, AppendsInKeyOrderPackLeavesFull) {
  Create(1024);
  for (int i = 0; i < 20000; ++i) ASSERT_EQ(Add(ModelKey{9, "", i}, 40), kOk);
  // 20000 entries of 49 bytes: 20 per 1006-byte leaf when packed full.
  const HeaderFields& f = db_->pager().fields();
  uint32_t leaves_packed = (20000 + 19) / 20;
  EXPECT_LE(f.node_count, leaves_packed + leaves_packed / 10);
  EXPECT_EQ(StructuralFindings(), std::vector<std::string>{});
}

// Rising keys go to the leaf of the last descent without a new one; that must
// stay right when erases have unlinked leaves, when a leaf has become the
// rightmost one, and when keys rise inside the tree rather than at its end.
TEST_F(TreeTest, RisingKeysAfterErasesGoWhereADescentWould) {
  Create(64);
  std::set<ModelKey> model;
  auto add = [&](const ModelKey& k, int data_length) {
    EXPECT_EQ(Add(k, data_length), model.insert(k).second ? kOk : kErrDuplicateKey)
        << std::get<2>(k);
  };
  auto remove = [&](const ModelKey& k) {
    ASSERT_EQ(Remove(k), kOk) << std::get<2>(k);
    model.erase(k);
  };
  for (int i = 0; i < 6000; ++i) add(ModelKey{5, "", i * 2}, 40);
  // Drop the upper third: the leaves there are freed and an inner leaf
  // becomes the rightmost.
  for (int i = 5999; i >= 4000; --i) remove(ModelKey{5, "", i * 2});
  for (int i = 4000; i < 7000; ++i) {
    add(ModelKey{5, "", i * 2}, 40);
    if (i % 7 == 0) remove(ModelKey{5, "", i * 2 - 6});
    if (i % 500 == 0) add(ModelKey{5, "", i * 2}, 40);  // a duplicate at the end
  }
  // Rising odd keys fill gaps inside the tree, across leaves, with erases
  // between them, and a key above everything ends each run.
  for (int start : {1, 3001, 9001}) {
    for (int i = start; i < start + 2000; i += 2) {
      add(ModelKey{5, "", i}, 30);
      if (i % 11 == 0) remove(ModelKey(*model.begin()));
    }
    add(ModelKey{6, "", start}, 10);
  }
  std::vector<ModelKey> expected(model.begin(), model.end());
  EXPECT_EQ(Scan(), expected);
  EXPECT_EQ(StructuralFindings(), std::vector<std::string>{});
}

// The cache only decides when nodes are written, never what the file holds:
// the same work with a tiny cache (constant eviction, nodes written in runs)
// and with a large one gives the same bytes.
TEST_F(TreeTest, TheFileDoesNotDependOnTheCacheSize) {
  auto run = [&](std::size_t cache_nodes, const std::string& name) {
    CreateOptions options;
    options.cache_nodes = cache_nodes;
    ASSERT_EQ(Database::Create(Path(name), options, &db_), kOk);
    std::mt19937 rng(5);
    std::vector<ModelKey> added;
    for (int i = 0; i < 12000; ++i) {
      ModelKey k = i % 3 == 0 ? ModelKey{9, "", i}
                              : ModelKey{1 + int(rng() % 4), std::to_string(rng() % 3000),
                                         int32_t(rng() % 40)};
      if (Add(k, int(rng() % 120)) == kOk) added.push_back(k);
      if (i % 5 == 0 && !added.empty()) {
        std::size_t victim = rng() % added.size();
        ASSERT_EQ(Remove(added[victim]), kOk);
        added.erase(added.begin() + long(victim));
      }
    }
    ASSERT_EQ(db_->Close(), kOk);
  };
  run(64, "small.dat");
  run(16384, "large.dat");
  auto bytes = [&](const std::string& name) {
    std::ifstream in(Path(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  std::string small = bytes("small.dat");
  EXPECT_GT(small.size(), 200u * kNodeSize);
  EXPECT_TRUE(small == bytes("large.dat"));
}

TEST_F(TreeTest, SeekBeforeFindsThePrecedingEntry) {
  Create(1024);
  for (int i = 0; i < 5000; i += 2) ASSERT_EQ(Add(ModelKey{3, "", i}, 60), kOk);
  struct Case {
    int32_t probe;
    bool found;
    int32_t record;
  };
  const Case cases[] = {
      {0, false, 0}, {1, true, 0}, {2, true, 0}, {4999, true, 4998}, {100000, true, 4998}};
  for (const Case& c : cases) {
    Tree::Cursor cursor;
    ASSERT_EQ(db_->tree().SeekBefore(EntryKey{3, nullptr, 0, c.probe, 0}, &cursor), kOk);
    EXPECT_EQ(cursor.valid(), c.found) << c.probe;
    if (c.found) {
      EXPECT_EQ(cursor.key().record, c.record) << c.probe;
    }
  }
}

TEST_F(TreeTest, OversizedKeysAndDataAreRefused) {
  Create(64);
  EXPECT_EQ(Add(ModelKey{1, std::string(kMaxKeyLength + 1, 'x'), 1}), kErrKeyTooLong);
  EXPECT_EQ(Add(ModelKey{1, std::string(200, 'x'), 1}, 44), kErrKeyTooLong);
  EXPECT_EQ(Add(ModelKey{1, std::string(200, 'x'), 1}, 43), kOk);
}

// A node damaged in a way its checksum does not show (the damage is made in
// the cached image) makes the tree answer kErrCorrupt, and the tree tells
// which node and what was wrong there.
TEST_F(TreeTest, ACorruptAnswerNamesTheNodeAndTheReason) {
  enum Which { kRoot, kFirstLeaf, kSecondLeaf };
  struct Case {
    const char* name;
    Which which;
    void (*damage)(uint8_t* image, uint32_t self);
    const char* reason_part;
  };
  const Case cases[] = {
      {"root marked free", kRoot, [](uint8_t* image, uint32_t) { SetNodeLevel(image, kLevelFree); },
       "free node"},
      {"root claims an entry more", kRoot,
       [](uint8_t* image, uint32_t) { Store16(image + kNodeKeyCount, NodeKeyCount(image) + 1); },
       "do not parse"},
      {"leaf claims an entry more", kSecondLeaf,
       [](uint8_t* image, uint32_t) { Store16(image + kNodeKeyCount, NodeKeyCount(image) + 1); },
       "do not parse"},
      {"leaf chain turns back", kFirstLeaf,
       [](uint8_t* image, uint32_t self) { SetNodeNextLeaf(image, self); }, "do not follow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CreateOptions options;
    ASSERT_EQ(Database::Create(Path(c.name), options, &db_), kOk);
    for (int i = 0; i < 300; ++i) ASSERT_EQ(Add(ModelKey{3, "", i}, 60), kOk);
    Pager& pager = db_->pager();
    ASSERT_EQ(pager.fields().height, 2);
    uint8_t* image = nullptr;
    const uint32_t root = pager.fields().root;
    ASSERT_EQ(pager.Get(root, &image), kOk);
    const uint32_t first_leaf = NodeDownLink(image);
    ASSERT_EQ(pager.Get(first_leaf, &image), kOk);
    const uint32_t second_leaf = NodeNextLeaf(image);
    const uint32_t node = c.which == kRoot        ? root
                          : c.which == kFirstLeaf ? first_leaf
                                                  : second_leaf;
    ASSERT_EQ(pager.Get(node, &image), kOk);
    c.damage(image, node);
    pager.InvalidateLayout(image);

    Tree::Cursor cursor;
    int rc = db_->tree().Seek(KeyStart(3), &cursor);
    while (rc == kOk && cursor.valid()) rc = db_->tree().Next(&cursor);
    EXPECT_EQ(rc, kErrCorrupt);
    EXPECT_EQ(db_->tree().last_corruption().node, node);
    EXPECT_NE(std::string(db_->tree().last_corruption().reason).find(c.reason_part),
              std::string::npos)
        << db_->tree().last_corruption().reason;
    db_.reset();
  }
}

}  // namespace
}  // namespace zem::btree
