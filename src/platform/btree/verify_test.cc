// Database::Verify: records against indexes by fingerprint (and the
// fingerprint itself), a file larger than the record check's blocks in
// flight, and a header that lies about the file's size.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "platform/btree/database.h"
#include "platform/btree/error_codes.h"
#include "platform/btree/index_fingerprint.h"
#include "platform/btree/key_codec.h"
#include "platform/btree/payload.h"
#include "platform/os/os_test_support.h"

namespace zem::btree {

// For the messages of failed expectations.
void PrintTo(const Finding& f, std::ostream* out) {
  *out << "{kind " << int(f.kind) << ", node " << (f.node ? std::to_string(*f.node) : "-")
       << ", record " << (f.record ? std::to_string(*f.record) : "-") << ", \"" << f.text << "\"}";
}

namespace {

// Also written out in the expected findings, such as "2999 entries for 3000 records", so the two
// change together. The made-up ids 4321 and 5000 have to stay above it.
constexpr int kRecords = 3000;

// An index entry for the fingerprint tests.
struct Entry {
  uint8_t key_number;
  std::string key;
  int32_t record;
};

void AddTo(IndexFingerprint& fingerprint, const Entry& e) {
  fingerprint.Add(e.key_number, reinterpret_cast<const uint8_t*>(e.key.data()), e.key.size(),
                  e.record);
}

// Each byte of a key of any length, and each fixed field, counts: changing
// any one of them changes the fingerprint, and only in the record's bucket.
TEST(IndexFingerprintTest, EveryByteAndFieldOfAnEntryCounts) {
  for (std::size_t length = 0; length <= 48; ++length) {
    const Entry base{7, std::string(length, 'k'), 1234};
    IndexFingerprint original;
    AddTo(original, base);
    std::vector<Entry> changed{{8, base.key, base.record}, {7, base.key + 'k', base.record}};
    for (std::size_t i = 0; i < length; ++i) {
      changed.push_back(base);
      changed.back().key[i] = 'j';
    }
    for (const Entry& e : changed) {
      IndexFingerprint other;
      AddTo(other, e);
      EXPECT_FALSE(other.Matches(original)) << "length " << length << " key " << e.key;
      std::vector<bool> expected(IndexFingerprint::kBuckets);
      expected[std::size_t(IndexFingerprint::BucketOf(1234))] = true;
      EXPECT_EQ(other.DifferingBuckets(original), expected);
    }
    IndexFingerprint moved;
    AddTo(moved, Entry{7, base.key, 1235});
    EXPECT_FALSE(moved.Matches(original)) << "length " << length << ": another record";
  }
}

// The entries in any order, and split between fingerprints that are then
// absorbed into one, give the same fingerprint.
TEST(IndexFingerprintTest, OrderAndSplittingDoNotMatter) {
  std::vector<Entry> entries;
  for (int i = 0; i < 5000; ++i) {
    entries.push_back({uint8_t(1 + i % 3), "key" + std::to_string(i % 977), int32_t(i / 2)});
  }
  IndexFingerprint whole;
  for (const Entry& e : entries) AddTo(whole, e);
  std::shuffle(entries.begin(), entries.end(), std::mt19937(5));
  IndexFingerprint first, second;
  for (std::size_t i = 0; i < entries.size(); ++i) AddTo(i % 3 == 0 ? first : second, entries[i]);
  EXPECT_FALSE(first.Matches(whole));
  first.Absorb(second);
  EXPECT_TRUE(first.Matches(whole));
  EXPECT_EQ(first.count(), entries.size());
}

// Key numbers 1, 2 and 3 sit at positions 0, 1 and 2 of `indexes`. The name column is in both
// index 2 and index 3, so a changed name upsets both, but not index 1.
Table ClientsTable() {
  Table t;
  t.name = "clients";
  t.columns = {
      {"id", kKeyInt32}, {"name", kKeyTextNoCase}, {"city", kKeyText}, {"notes", kKeyText}};
  t.indexes = {{1, {0}, true}, {2, {1}, false}, {3, {2, 1}, false}};
  return t;
}

// Every 50th record is three chunks long, so that some records span leaves.
std::vector<Value> Client(int id) {
  // Names and cities repeat on purpose: ids 1 and 1262 share both (97 * 13 = 1261), so indexes 2
  // and 3 hold equal keys that differ only in their record number.
  return {int64_t(id), "Name" + std::to_string(id % 97), "City" + std::to_string(id % 13),
          std::string(id % 50 == 0 ? 600 : id % 40, 'n')};
}

// `index` is a position in `table.indexes`, not a key number: 1 gives the key for index 2.
std::string KeyOf(const Table& table, int index, const std::vector<Value>& values) {
  std::string key;
  EXPECT_EQ(EncodeIndexKey(table, table.indexes[std::size_t(index)], values, &key), kOk);
  return key;
}

// Takes a pointer into `key`, so callers keep the string in a local until the tree call is done.
// The length is narrowed to one byte, which limits keys to 255 bytes.
EntryKey IndexEntry(uint8_t key_number, const std::string& key, int32_t record) {
  return EntryKey{key_number, reinterpret_cast<const uint8_t*>(key.data()), uint8_t(key.size()),
                  record, 0};
}

class VerifyTest : public os::testing::FolderTest {
 protected:
  void SetUp() override {
    FolderTest::SetUp();
    clean_ = Path("clean.dat");
    std::unique_ptr<Database> db;
    ASSERT_EQ(Database::Create(clean_, CreateOptions{}, &db), kOk);
    table_ = ClientsTable();
    // Fills in `table_.id`, which the inserts below need.
    ASSERT_EQ(db->CreateTable(&table_), kOk);
    for (int id = 1; id <= kRecords; ++id) {
      int32_t number = 0;
      ASSERT_EQ(db->Insert(table_.id, Client(id), &number), kOk);
      // The damage cases use an id as the record number too, so the two have to agree.
      ASSERT_EQ(number, id);
    }
    ASSERT_EQ(db->Close(), kOk);
  }

  std::string clean_;
  Table table_;
};

// A file of `count` clients inserted one by one.
void CreateClients(const std::string& path, int count) {
  std::unique_ptr<Database> db;
  ASSERT_EQ(Database::Create(path, CreateOptions{}, &db), kOk);
  Table table = ClientsTable();
  ASSERT_EQ(db->CreateTable(&table), kOk);
  for (int id = 1; id <= count; ++id) ASSERT_EQ(db->Insert(table.id, Client(id), nullptr), kOk);
  ASSERT_EQ(db->Close(), kOk);
}

// Records whose chunks lie in more than one leaf: they are read through the
// tree, not from one leaf.
int RecordsAcrossLeaves(Database& db) {
  int across = 0;
  Tree::Cursor cursor;
  // Record numbers start at 1 here, so record 0 seeks to a place before the first chunk.
  EXPECT_EQ(db.tree().Seek(EntryKey{kKeyRecords, nullptr, 0, 0, 0}, &cursor), kOk);
  uint32_t first_leaf = kNoNode;
  while (cursor.valid() && cursor.key().key_number == kKeyRecords) {
    if (cursor.key().chunk == 0) first_leaf = cursor.leaf_number();
    // A record counts once, at its last chunk: chunk 0 in leaf 7 and the last in leaf 8 adds one.
    // A single-chunk record is first and last in the same leaf and adds nothing.
    if ((EntryFlags(cursor.entry()) & kFlagLast) && cursor.leaf_number() != first_leaf) ++across;
    EXPECT_EQ(db.tree().Next(&cursor), kOk);
  }
  return across;
}

// The findings of the index check, with the record each names.
Finding Index(std::string text) { return FindingOf(FindingKind::kIndex, std::move(text)); }
Finding Index(int32_t record, std::string text) {
  return RecordFinding(FindingKind::kIndex, record, std::move(text));
}
Finding Record(int32_t record, std::string text) {
  return RecordFinding(FindingKind::kRecord, record, std::move(text));
}

TEST_F(VerifyTest, EveryIndexMismatchIsFoundWithItsPreciseFinding) {
  struct Case {
    const char* what;
    std::function<void(Database&)> damage;
    std::vector<Finding> findings;  // each with the record it names
  };
  std::vector<Value> changed = Client(20);
  changed[1] = std::string("Changed");
  const Case cases[] = {
      {"an index entry missing",
       [&](Database& db) {
         std::string key = KeyOf(table_, 1, Client(100));
         ASSERT_EQ(db.tree().Erase(IndexEntry(2, key, 100)), kOk);
       },
       {Index("index 2 of table 'clients': 2999 entries for 3000 records")}},
      {"an extra index entry",
       [&](Database& db) {
         std::string key = KeyOf(table_, 2, Client(4321));
         ASSERT_EQ(db.tree().Insert(IndexEntry(3, key, 5000), kFlagLast, nullptr, 0), kOk);
       },
       {Index(5000, "index 3: entry for missing record 5000"),
        Index("index 3 of table 'clients': 3001 entries for 3000 records")}},
      {"an index entry pointing at the wrong record",
       [&](Database& db) {
         std::string key = KeyOf(table_, 0, Client(10));
         ASSERT_EQ(db.tree().Erase(IndexEntry(1, key, 10)), kOk);
         ASSERT_EQ(db.tree().Insert(IndexEntry(1, key, 11), kFlagLast, nullptr, 0), kOk);
       },
       {Index(11, "index 1: entry of record 11 does not match the record")}},
      {"a record whose value changed under its index entries",
       [&](Database& db) {
         std::string payload;
         ASSERT_EQ(EncodeRecord(table_, changed, &payload), kOk);
         ASSERT_LE(payload.size(), std::size_t(kMaxKeyPlusData));
         const EntryKey chunk{kKeyRecords, nullptr, 0, 20, 0};
         ASSERT_EQ(db.tree().Erase(chunk), kOk);
         ASSERT_EQ(
             db.tree().Insert(chunk, kFlagLast, reinterpret_cast<const uint8_t*>(payload.data()),
                              int(payload.size())),
             kOk);
       },
       {Index(20, "index 2: entry of record 20 does not match the record"),
        Index(20, "index 3: entry of record 20 does not match the record")}},
      {"a middle chunk of a long record lost",
       [&](Database& db) {
         ASSERT_EQ(db.tree().Erase(EntryKey{kKeyRecords, nullptr, 0, 50, 1}), kOk);
       },
       {Record(50, "record 50: damaged file structure"),
        Index(50, "index 1: entry for missing record 50"),
        Index("index 1 of table 'clients': 3000 entries for 2999 records"),
        Index(50, "index 2: entry for missing record 50"),
        Index("index 2 of table 'clients': 3000 entries for 2999 records"),
        Index(50, "index 3: entry for missing record 50"),
        Index("index 3 of table 'clients': 3000 entries for 2999 records")}},
  };
  {
    std::unique_ptr<Database> db;
    ASSERT_EQ(Database::Open(clean_, false, &db), kOk);
    EXPECT_GT(RecordsAcrossLeaves(*db), 0);
    EXPECT_EQ(FindingTexts(db->Verify()), std::vector<std::string>{});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = Path("damaged.dat");
    std::filesystem::copy_file(clean_, path, std::filesystem::copy_options::overwrite_existing);
    std::unique_ptr<Database> db;
    ASSERT_EQ(Database::Open(path, true, &db), kOk);
    c.damage(*db);
    ASSERT_EQ(db->Close(), kOk);
    ASSERT_EQ(Database::Open(path, false, &db), kOk);
    EXPECT_EQ(db->Verify(), c.findings);
  }
}

// A file of many more nodes than the record check holds in flight at once
// (its leaves are checked on several threads, in no fixed order): clean, it
// gives no finding; with entries lost at both ends of an index, and a record
// changed near the end, it gives the same findings as a small file does.
TEST_F(VerifyTest, ALargeFileIsCheckedWholeWhicheverThreadSeesALeaf) {
  constexpr int kMany = 16000;
  const std::string path = Path("large.dat");
  CreateClients(path, kMany);
  ASSERT_GT(std::filesystem::file_size(path), 2 * 1024 * kNodeSize) << "twice the nodes in flight";
  std::unique_ptr<Database> db;
  ASSERT_EQ(Database::Open(path, false, &db), kOk);
  EXPECT_EQ(FindingTexts(db->Verify()), std::vector<std::string>{});
  db.reset();
  ASSERT_EQ(Database::Open(path, true, &db), kOk);
  ASSERT_EQ(db->tree().Erase(IndexEntry(1, KeyOf(table_, 0, Client(3)), 3)), kOk);
  ASSERT_EQ(db->tree().Erase(IndexEntry(3, KeyOf(table_, 2, Client(kMany)), kMany)), kOk);
  std::vector<Value> changed = Client(kMany - 5);
  changed[2] = std::string("Elsewhere");
  std::string payload;
  ASSERT_EQ(EncodeRecord(table_, changed, &payload), kOk);
  const EntryKey chunk{kKeyRecords, nullptr, 0, kMany - 5, 0};
  ASSERT_EQ(db->tree().Erase(chunk), kOk);
  ASSERT_EQ(db->tree().Insert(chunk, kFlagLast, reinterpret_cast<const uint8_t*>(payload.data()),
                              int(payload.size())),
            kOk);
  ASSERT_EQ(db->Close(), kOk);
  db.reset();
  ASSERT_EQ(Database::Open(path, false, &db), kOk);
  EXPECT_EQ(db->Verify(),
            (std::vector<Finding>{
                Index("index 1 of table 'clients': 15999 entries for 16000 records"),
                Index(kMany - 5, "index 3: entry of record 15995 does not match the record"),
                Index("index 3 of table 'clients': 15999 entries for 16000 records")}));
}

// The leaves of the tree in key order.
std::vector<uint32_t> LeavesInKeyOrder(Database& db) {
  std::vector<uint32_t> leaves;
  Tree::Cursor cursor;
  EXPECT_EQ(db.tree().Seek(EntryKey{1, nullptr, 0, 0, 0}, &cursor), kOk);
  while (cursor.valid()) {
    if (leaves.empty() || leaves.back() != cursor.leaf_number()) {
      leaves.push_back(cursor.leaf_number());
    }
    EXPECT_EQ(db.tree().Next(&cursor), kOk);
  }
  return leaves;
}

// Reads node n of the file at `path`, lets `change` alter it and writes it
// back, sealed again unless `seal` is false.
void ChangeNode(const std::string& path, uint32_t n, const std::function<void(uint8_t*)>& change,
                bool seal = true) {
  uint8_t image[kNodeSize];
  int fd = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pread(fd, image, kNodeSize, off_t(NodeOffset(n))), ssize_t(kNodeSize));
  change(image);
  if (seal) SealNode(image);
  ASSERT_EQ(::pwrite(fd, image, kNodeSize, off_t(NodeOffset(n))), ssize_t(kNodeSize));
  ::close(fd);
}

// A file read a window of nodes at a time gives the same findings, in the
// same order, as one read whole, whichever windows its damage falls into.
TEST_F(VerifyTest, AFileReadInWindowsGivesTheFindingsOfOneReadWhole) {
  const std::string sound = Path("sound.dat");
  CreateClients(sound, 16000);
  {
    // Records deleted from the middle leave free nodes behind.
    std::unique_ptr<Database> db;
    ASSERT_EQ(Database::Open(sound, true, &db), kOk);
    for (int32_t number = 4001; number <= 8000; ++number) ASSERT_EQ(db->Delete(number), kOk);
    ASSERT_EQ(db->Close(), kOk);
  }
  std::vector<uint32_t> leaves;
  uint32_t free_head = kNoNode;
  {
    std::unique_ptr<Database> db;
    ASSERT_EQ(Database::Open(sound, false, &db), kOk);
    leaves = LeavesInKeyOrder(*db);
    ASSERT_GT(db->pager().fields().free_count, 1u);
    free_head = db->pager().fields().free_head;
    ASSERT_EQ(db->Verify(), std::vector<Finding>{});
  }
  ASSERT_GT(leaves.size(), 1000u);
  const uint32_t nodes = uint32_t(NodesInFileOfSize(std::filesystem::file_size(sound)));
  // Leaves far apart in key order, so that they lie in different windows.
  const uint32_t early = leaves[leaves.size() / 5], late = leaves[leaves.size() * 4 / 5];
  const uint32_t after_late = leaves[leaves.size() * 4 / 5 + 1];
  const uint32_t last = leaves.back();

  struct Case {
    const char* what;
    FindingKind shows;  // a kind of finding the damage gives
    std::function<void(const std::string& path)> damage;
  };
  const std::vector<Case> cases = {
      {"a leaf links to a leaf far on", FindingKind::kLeafChain,
       [&](const std::string& path) {
         ChangeNode(path, early, [&](uint8_t* n) { SetNodeNextLeaf(n, late); });
       }},
      {"a leaf is no leaf, and its neighbour's link skips nothing", FindingKind::kNode,
       [&](const std::string& path) {
         ChangeNode(path, late, [](uint8_t* n) { SetNodeLevel(n, 1); });
         ChangeNode(
             path, early, [](uint8_t* n) { n[kNodeSize - 1] ^= 0x55; }, false);
       }},
      {"the last leaf links on, a later one cannot be read", FindingKind::kLeafChain,
       [&](const std::string& path) {
         ChangeNode(path, last, [&](uint8_t* n) { SetNodeNextLeaf(n, early); });
         ChangeNode(path, after_late, [](uint8_t* n) { SetNodeLevel(n, kLevelFree); });
       }},
      {"a leaf's first entry is out of order and out of its range", FindingKind::kNode,
       [&](const std::string& path) {
         ChangeNode(path, late, [](uint8_t* n) {
           NodeLayout layout;
           ASSERT_TRUE(layout.Parse(n));
           const_cast<uint8_t*>(layout.entry(n, 0))[kEntryKeyNumber] = kMaxKeyNumber;
         });
       }},
      {"a free node links back to the head of the free list", FindingKind::kFreeList,
       [&](const std::string& path) {
         ChangeNode(path, free_head, [&](uint8_t* n) { SetNodeNextLeaf(n, free_head); });
       }},
      {"the file ends before its last nodes", FindingKind::kHeader,
       [&](const std::string& path) {
         std::filesystem::resize_file(path, NodeOffset(nodes - nodes / 3));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = Path("damaged.dat");
    std::filesystem::copy_file(sound, path, std::filesystem::copy_options::overwrite_existing);
    c.damage(path);
    std::unique_ptr<Database> db;
    ASSERT_EQ(Database::Open(path, false, &db), kOk);
    const std::vector<Finding> whole = db->Verify();
    EXPECT_TRUE(std::any_of(whole.begin(), whole.end(),
                            [&](const Finding& f) { return f.kind == c.shows; }));
    for (uint32_t window : {1u, 7u, nodes / 4, nodes - 1}) {
      EXPECT_EQ(db->Verify(window), whole) << "window of " << window << " nodes";
    }
    // Bounds read from the internal nodes, for every leaf or past a few.
    for (std::size_t bytes : {std::size_t(0), std::size_t(2000)}) {
      EXPECT_EQ(db->Verify(Database::kVerifyWindowNodes, bytes), whole)
          << bytes << " bytes of separators";
      EXPECT_EQ(db->Verify(nodes / 4, bytes), whole) << bytes << " bytes of separators, windows";
    }
  }
}

// Resident memory from /proc/self/status, in KiB; 0 when unknown.
long StatusKiB(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // Matches the field only at the start of the line; stol skips the blanks after the colon and
    // stops before the unit.
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return 0;
}

TEST_F(VerifyTest, AHeaderClaimingFourBillionNodesIsCheckedInSmallMemory) {
  const std::string path = Path("tiny.dat");
  CreateClients(path, 5);
  ASSERT_EQ(std::filesystem::file_size(path), kHeaderRegionSize + kNodeSize) << "one leaf";
  // The node count at header offset 2068, in the file's (native) order.
  const uint32_t claimed = 0xFFFFFFFF;
  int fd = ::open(path.c_str(), O_RDWR);
  ASSERT_EQ(::pwrite(fd, &claimed, 4, off_t(kHdrNodeCount)), 4);
  ::close(fd);

  std::unique_ptr<Database> db;
  ASSERT_EQ(Database::Open(path, false, &db), kOk);
  // Writing 5 to clear_refs resets the peak (VmHWM) to the current size.
  const bool peak_reset = bool(std::ofstream("/proc/self/clear_refs") << "5");
  const long before = StatusKiB("VmRSS");
  std::vector<Finding> findings = db->Verify();
  const long peak = StatusKiB("VmHWM");
  EXPECT_EQ(findings,
            (std::vector<Finding>{
                FindingOf(FindingKind::kHeader,
                          "header: claims 4294967295 nodes, the file holds 1 (truncated)"),
                NodeFinding(FindingKind::kUnreachable, 1,
                            "4294967294 node(s) neither in the tree nor free, first 1")}));
  if (peak_reset && before > 0) {
    EXPECT_LT(peak - before, 16 * 1024) << "KiB more at the peak: sized by the header's count?";
  }
}

}  // namespace
}  // namespace zem::btree
