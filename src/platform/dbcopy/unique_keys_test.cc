#include "platform/dbcopy/unique_keys.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include "platform/btree/error_codes.h"
#include "platform/btree/key_codec.h"
#include "platform/btree/node.h"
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

// A collector that fingerprints the keys of a file's own records against
// its stored index entries takes a survey of them: when it shows the
// entries to be the keys, in order, with none shared, nothing is refused;
// a survey that shows shared keys, or of other entries, proves nothing and
// the stored entries are read as without one.
TEST_F(UniqueKeysTest, ASurveyOfTheStoredKeysServesOnlyWhenItShowsNoSharedKey) {
  Table t;
  t.name = "parts";
  t.columns = {{"code", zem::btree::kKeyText}, {"serial", zem::btree::kKeyInt32}};
  t.indexes = {{1, {0}, false}, {2, {1}, false}};
  auto make = [&](const char* name, const std::vector<std::pair<const char*, int>>& rows) {
    std::unique_ptr<Database> db;
    EXPECT_EQ(Database::Create(Path(name), zem::btree::CreateOptions{}, &db), kOk);
    Table created = t;
    EXPECT_EQ(db->CreateTable(&created), kOk);
    for (const auto& [code, serial] : rows)
      EXPECT_EQ(db->Insert(created.id, {std::string(code), int64_t(serial)}, nullptr), kOk);
    return db;
  };
  std::unique_ptr<Database> shared = make("shared.dat", {{"x", 1}, {"z", 1}, {"x", 3}});
  std::unique_ptr<Database> apart = make("apart.dat", {{"x", 1}, {"y", 2}, {"z", 3}});
  Table unique = t;
  unique.id = shared->tables().front().id;
  for (auto& ix : unique.indexes) ix.unique = true;
  auto survey_of = [](Database& db) {
    auto survey = std::make_unique<zem::btree::StoredSurvey>();
    zem::btree::KeyNumbers wanted{};
    wanted[1] = wanted[2] = true;
    zem::btree::SurveyStored(&db.tree(), wanted, nullptr, nullptr, nullptr, survey.get());
    return survey;
  };
  struct Case {
    Database* source;
    Database* surveyed;
    std::set<int32_t> refused;
  };
  const Case cases[] = {
      {apart.get(), apart.get(), {}},
      {shared.get(), shared.get(), {2, 3}},  // shared keys: the entries are read
      {shared.get(), apart.get(), {2, 3}},   // another file's entries: read as well
  };
  for (const Case& c : cases) {
    const TargetTables tables{{unique.id, &unique}};
    UniqueKeyCollector collector(tables, dir_, &c.source->tree());
    ASSERT_EQ(c.source->ScanRecords([&](int32_t number, int, const zem::btree::Record* record) {
      return collector.Add(number, *record) == kOk;
    }),
              kOk);
    std::set<int32_t> refused{99};
    const auto survey = survey_of(*c.surveyed);
    ASSERT_EQ(collector.Finish(&refused, survey.get()), kOk);
    EXPECT_EQ(refused, c.refused);
  }
}

// Keys handed in as a bulk load encoded them are left to its fingerprints:
// the collector answers from them when they hold exactly those keys, and
// asks for the keys to be collected again when they are missing or hold
// others.
TEST_F(UniqueKeysTest, KeysLeftToABulkLoadAreTakenFromItsFingerprints) {
  std::unique_ptr<Database> db;
  ASSERT_EQ(Database::Create(Path("source.dat"), zem::btree::CreateOptions{}, &db), kOk);
  Table t;
  t.name = "parts";
  t.columns = {{"code", zem::btree::kKeyText}, {"serial", zem::btree::kKeyInt32}};
  t.indexes = {{1, {0}, true}, {2, {1}, false}};
  ASSERT_EQ(db->CreateTable(&t), kOk);
  for (const char* code : {"x", "y", "z"})
    ASSERT_EQ(db->Insert(t.id, {std::string(code), int64_t(7)}, nullptr), kOk);
  zem::btree::StoredSurvey survey;
  zem::btree::KeyNumbers wanted{};
  wanted[1] = wanted[2] = true;
  zem::btree::SurveyStored(&db->tree(), wanted, nullptr, nullptr, nullptr, &survey);
  const TargetTables tables{{t.id, &t}};
  // The bulk load's fingerprints of the records' entries, one extra record's
  // keys among them when `extra`.
  auto bulk_load_of = [&](bool extra) {
    zem::btree::FingerprintsByKey fingerprints;
    auto add = [&](int32_t number, const std::vector<zem::btree::Value>& values) {
      for (const zem::btree::Index& ix : t.indexes) {
        std::string key;
        ASSERT_EQ(zem::btree::EncodeIndexKey(t, ix, values, &key), kOk);
        uint8_t entry[zem::btree::kEntryBuffer];
        const zem::btree::EntryKey k{ix.key_number, reinterpret_cast<const uint8_t*>(key.data()),
                                     uint8_t(key.size()), number, 0};
        ASSERT_GT(zem::btree::BuildEntry(entry, k, zem::btree::kFlagLast, nullptr, 0), 0);
        auto& f = fingerprints[ix.key_number];
        if (!f) f = std::make_unique<zem::btree::IndexFingerprint>();
        f->AddEntry(entry);
      }
    };
    EXPECT_EQ(db->ScanRecords([&](int32_t number, int, const zem::btree::Record* r) {
      add(number, r->values);
      return true;
    }),
              kOk);
    if (extra) add(99, {std::string("w"), int64_t(8)});
    return fingerprints;
  };
  const zem::btree::FingerprintsByKey exact = bulk_load_of(false), more = bulk_load_of(true);
  struct Case {
    const char* name;
    const zem::btree::FingerprintsByKey* derived;
    int rc;
  };
  const Case cases[] = {
      {"the bulk load's keys are the records'", &exact, kOk},
      {"no bulk load to take them from", nullptr, zem::btree::kErrNotFound},
      {"the bulk load holds another record's too", &more, zem::btree::kErrNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UniqueKeyCollector collector(tables, dir_, &db->tree());
    ASSERT_EQ(db->ScanRecords([&](int32_t number, int, const zem::btree::Record* record) {
      std::vector<std::string> keys(t.indexes.size());
      for (std::size_t i = 0; i < keys.size(); ++i)
        EXPECT_EQ(zem::btree::EncodeIndexKey(t, t.indexes[i], record->values, &keys[i]), kOk);
      return collector.Add(number, *record, &keys) == kOk;
    }),
              kOk);
    std::set<int32_t> refused{99};
    EXPECT_EQ(collector.Finish(&refused, &survey, c.derived), c.rc);
    if (c.rc == kOk) {
      EXPECT_TRUE(refused.empty());
    }
  }
}

}  // namespace
}  // namespace zem::dbcopy
