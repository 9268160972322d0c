#include "platform/dbcopy/unique_keys.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "platform/btree/error_codes.h"
#include "platform/os/os_test_support.h"

namespace zem::dbcopy {
namespace {

using zem::btree::Database;
using zem::btree::kOk;
using zem::btree::Table;

class UniqueKeysTest : public os::testing::FolderTest {};

// A source whose indexes are not unique holds records that the destination's
// unique indexes refuse, as an insert one by one in this order would: the
// second holder of a key is refused, and a refused record blocks nobody.
TEST_F(UniqueKeysTest, FindsTheRecordsAnInsertOneByOneWouldRefuse) {
  const std::string path = Path("source.dat");
  std::unique_ptr<Database> db;
  ASSERT_EQ(Database::Create(path, zem::btree::CreateOptions{}, &db), kOk);
  Table t;
  t.name = "parts";
  t.columns = {{"code", zem::btree::kKeyText}, {"serial", zem::btree::kKeyInt32}};
  t.indexes = {{1, {0}, false}, {2, {1}, false}};
  ASSERT_EQ(db->CreateTable(&t), kOk);
  struct Row {
    const char* code;
    int serial;
  };
  const Row rows[] = {
      {"x", 1},  // 1 kept
      {"z", 1},  // 2 refused: serial 1 is held by record 1
      {"z", 2},  // 3 kept: record 2, refused, holds nothing
      {"x", 3},  // 4 refused: code x is held by record 1
      {"w", 4},  // 5 kept
      {"w", 5},  // 6 refused
  };
  for (const Row& r : rows) {
    ASSERT_EQ(db->Insert(t.id, {std::string(r.code), int64_t(r.serial)}, nullptr), kOk);
  }
  Table unique = t;
  for (auto& ix : unique.indexes) ix.unique = true;

  std::set<int32_t> refused;
  ASSERT_EQ(FindRefusedByUniqueKeys(*db, {{t.id, &unique}}, dir_, &refused), kOk);
  EXPECT_EQ(refused, (std::set<int32_t>{2, 4, 6}));

  // Without unique indexes, or for a table the copy leaves out, nothing is refused.
  ASSERT_EQ(FindRefusedByUniqueKeys(*db, {{t.id, &t}}, dir_, &refused), kOk);
  EXPECT_TRUE(refused.empty());
  ASSERT_EQ(FindRefusedByUniqueKeys(*db, {}, dir_, &refused), kOk);
  EXPECT_TRUE(refused.empty());
}

}  // namespace
}  // namespace zem::dbcopy
