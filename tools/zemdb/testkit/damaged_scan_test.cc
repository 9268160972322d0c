// Engine scans over files damaged by `zemdb damage`: they end with an error
// instead of going round for ever.
#include <gtest/gtest.h>

#include <memory>

#include "platform/btree/coding.h"
#include "platform/btree/database.h"
#include "platform/btree/error_codes.h"
#include "platform/os/os_test_support.h"
#include "tools/zemdb/rawfile/leaf_chain.h"
#include "tools/zemdb/rawfile/raw_file.h"
#include "tools/zemdb/testkit/damage.h"
#include "tools/zemdb/testkit/generator.h"

namespace zem::zemdb {
namespace {

using os::testing::TestFolder;

using namespace btree;

class DamagedScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    GenOptions options;
    options.records = 3000;
    options.keep_records = false;
    GenResult result;
    std::string error;
    path_ = dir_.File("repro.dat");
    ASSERT_EQ(Generate(path_, options, &result, &error), kOk) << error;
  }
  TestFolder dir_;
  std::string path_;
};

// Tree::Next follows nextLeaf without checking that keys rise, so a leaf
// linking back to an earlier leaf of the same key number makes ScanIndex
// return the same entries for ever. Expected: the scan ends with kErrCorrupt.
TEST_F(DamagedScanTest, ScanIndexEndsAtALeafChainCycle) {
  std::unique_ptr<RawFile> file;
  ASSERT_EQ(RawFile::Open(path_, false, &file), kOk);
  LeafChain chain = WalkLeafChain(*file);
  file.reset();
  ASSERT_GE(chain.leaves.size(), 3u);
  DamageOptions damage;
  damage.kind = DamageKind::kChainCycle;
  damage.node = chain.leaves[1];  // holds key-1 entries, like leaf 0
  DamageReport report;
  std::string error;
  ASSERT_EQ(Damage(path_, damage, &report, &error), kOk) << error;

  std::unique_ptr<Database> db;
  ASSERT_EQ(Database::Open(path_, false, &db), kOk);
  int64_t visited = 0;
  int rc = db->ScanIndex(1, [&](const std::string&, int32_t) { return ++visited < 100'000; });
  EXPECT_LT(visited, 100'000) << "the scan went round the cycle";
  EXPECT_EQ(rc, kErrCorrupt);
}

// Tree::Seek trusts that the leaf it descends to is the right one; when the
// header's root is a lower node (or a separator is damaged under a valid
// checksum) it returns an entry below the key sought, and ScanRecords, which
// re-seeks to number + 1, then visits the same record for ever.
TEST_F(DamagedScanTest, SeekNeverLandsBeforeItsKey) {
  uint32_t lower_node = kNoNode;
  {
    std::unique_ptr<RawFile> file;
    ASSERT_EQ(RawFile::Open(path_, true, &file), kOk);
    ASSERT_GE(file->fields().height, 3);
    uint8_t image[kNodeSize];
    for (uint32_t n = 0; n < file->node_limit() && lower_node == kNoNode; ++n) {
      ASSERT_EQ(file->ReadNode(n, image), kOk);
      if (DecodeRawNode(image, true).level == 1) lower_node = n;  // leftmost-ish level-1 node
    }
    ASSERT_NE(lower_node, kNoNode);
    uint8_t bytes[4];
    Store32(bytes, lower_node);
    ASSERT_EQ(file->WriteAt(kHdrRootNode, bytes, 4), kOk);
  }
  std::unique_ptr<Database> db;
  ASSERT_EQ(Database::Open(path_, false, &db), kOk);
  for (int32_t n = 1; n <= 3000; ++n) {
    Tree::Cursor cursor;
    ASSERT_EQ(db->tree().Seek(EntryKey{kKeyRecords, nullptr, 0, n, 0}, &cursor), kOk);
    if (!cursor.valid()) continue;
    EntryKey k = cursor.key();
    ASSERT_TRUE(k.key_number > kKeyRecords || k.record >= n)
        << "Seek(record " << n << ") returned record " << k.record << " (root " << lower_node
        << ")";
  }
}

}  // namespace
}  // namespace zem::zemdb
