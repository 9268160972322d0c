#include "platform/btree/database.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <tuple>

#include "platform/btree/catalog_mirror.h"
#include "platform/btree/catalog_repair.h"
#include "platform/btree/catalog_rows.h"
#include "platform/btree/coding.h"
#include "platform/btree/engine_api.h"
#include "platform/btree/engine_file.h"
#include "platform/btree/error_codes.h"
#include "platform/btree/node.h"
#include "platform/btree/payload.h"
#include "platform/os/heap.h"
#include "platform/os/os_test_support.h"

namespace zem::btree {
namespace {

// An index entry reads as key number, column positions, unique flag. Index 1 is the unique primary
// key on id, index 2 covers name without regard to case, and index 3 combines city and name. Key
// numbers are shared by the whole file, so another table has to pick numbers other than 1 to 3.
Table ClientsTable() {
  Table t;
  t.name = "clients";
  t.columns = {{"id", kKeyInt32},  {"name", kKeyTextNoCase}, {"city", kKeyText},
               {"born", kKeyDate}, {"balance", kKeyFloat64}, {"notes", kKeyText}};
  t.indexes = {{1, {0}, true}, {2, {1}, false}, {3, {2, 1}, false}};
  return t;
}

// Builds the same record for the same id, so tests can recompute the expected values instead of
// storing them. Only id is unique. Client(100) gives Name3 (100 % 97), City9 (100 % 13), born
// 10100, balance 125.0 and an empty notes text, because 100 % 50 is 0.
std::vector<Value> Client(int id) {
  return {int64_t(id),
          "Name" + std::to_string(id % 97),
          "City" + std::to_string(id % 13),
          int64_t(10000 + id % 5000),
          id * 1.25,
          std::string(id % 50, 'n')};
}

class DatabaseTest : public os::testing::FolderTest {
 protected:
  // CreateTable receives a pointer because it fills in the table's id, which the tests then pass
  // to Insert. Every test therefore begins with one catalog change already made, which matters
  // where mirror generations are counted.
  void SetUp() override {
    FolderTest::SetUp();
    path_ = Path("clients.dat");
    ASSERT_EQ(Database::Create(path_, CreateOptions{}, &db_), kOk);
    table_ = ClientsTable();
    ASSERT_EQ(db_->CreateTable(&table_), kOk);
  }

  // Closes first, because a file takes one writer at a time and a writable open would otherwise be
  // refused. A failed ASSERT here leaves only this helper, not the test that called it.
  void Reopen(bool writable) {
    ASSERT_EQ(db_->Close(), kOk);
    ASSERT_EQ(Database::Open(path_, writable, &db_), kOk);
  }

  // Removes the first entry of `key_number` from the closed file behind
  // path_, leaving it closed.
  void EraseFirstEntryOf(int key_number) {
    ASSERT_EQ(Database::Open(path_, true, &db_), kOk);
    Tree::Cursor cursor;
    ASSERT_EQ(db_->tree().Seek(KeyStart(key_number), &cursor), kOk);
    ASSERT_TRUE(cursor.valid());
    const std::string entry(reinterpret_cast<const char*>(cursor.entry()),
                            std::size_t(EntrySize(cursor.entry())));
    ASSERT_EQ(db_->tree().Erase(KeyOfEntry(reinterpret_cast<const uint8_t*>(entry.data()))), kOk);
    ASSERT_EQ(db_->Close(), kOk);
  }

  std::string path_;
  std::unique_ptr<Database> db_;
  Table table_;
};

TEST_F(DatabaseTest, RecordsRoundTripWithTheirIndexes) {
  for (int id = 0; id < 3000; ++id) {
    int32_t number = 0;
    ASSERT_EQ(db_->Insert(table_.id, Client(id * 7919 % 3000), &number), kOk);
    EXPECT_EQ(number, id + 1);
  }
  Reopen(false);
  EXPECT_EQ(db_->record_count(), 3000);
  EXPECT_EQ(db_->next_record(), 3001);
  ASSERT_NE(db_->FindTable("clients"), nullptr);
  EXPECT_EQ(db_->FindTable("clients")->indexes.size(), 3u);

  Record r;
  ASSERT_EQ(db_->Get(2, &r), kOk);
  EXPECT_EQ(r.values, Client(7919 % 3000));
  std::vector<int32_t> numbers;
  ASSERT_EQ(db_->FindByKey(1, {int64_t(7919 % 3000)}, &numbers), kOk);
  EXPECT_EQ(numbers, std::vector<int32_t>{2});
  ASSERT_EQ(db_->FindByKey(2, {std::string("NAME5")}, &numbers), kOk);  // case-insensitive index
  EXPECT_GT(numbers.size(), 20u);

  // The primary-key scan returns ids in order.
  int64_t previous = -1;
  int seen = 0;
  ASSERT_EQ(db_->ScanTable(*db_->FindTable("clients"),
                           [&](int32_t, int status, const Record* rec) {
                             EXPECT_EQ(status, kOk);
                             EXPECT_GT(std::get<int64_t>(rec->values[0]), previous);
                             previous = std::get<int64_t>(rec->values[0]);
                             ++seen;
                             return true;
                           }),
            kOk);
  EXPECT_EQ(seen, 3000);
  EXPECT_EQ(FindingTexts(db_->Verify()), std::vector<std::string>{});
}

TEST_F(DatabaseTest, UpdateDeleteAndUniqueKeys) {
  int32_t a = 0, b = 0;
  ASSERT_EQ(db_->Insert(table_.id, Client(1), &a), kOk);
  ASSERT_EQ(db_->Insert(table_.id, Client(2), &b), kOk);
  EXPECT_EQ(db_->Insert(table_.id, Client(1), nullptr), kErrUniqueKey);
  EXPECT_EQ(db_->Update(b, Client(1)), kErrUniqueKey);
  Record r;
  ASSERT_EQ(db_->Get(b, &r), kOk);
  EXPECT_EQ(r.values, Client(2)) << "a refused update changes nothing";

  std::vector<Value> longer = Client(2);
  longer[5] = std::string(3000, 'x');  // several chunks now
  ASSERT_EQ(db_->Update(b, longer), kOk);
  ASSERT_EQ(db_->Get(b, &r), kOk);
  EXPECT_EQ(r.values, longer);
  ASSERT_EQ(db_->Update(b, Client(3)), kOk);
  ASSERT_EQ(db_->Delete(a), kOk);
  EXPECT_EQ(db_->Get(a, &r), kErrNotFound);
  EXPECT_EQ(db_->Delete(a), kErrNotFound);
  EXPECT_EQ(db_->record_count(), 1);
  EXPECT_EQ(db_->Insert(table_.id, Client(1), nullptr), kOk) << "its key is free again";
  EXPECT_EQ(FindingTexts(db_->Verify()), std::vector<std::string>{});
}

TEST_F(DatabaseTest, BadInputIsRefused) {
  struct Case {
    const char* what;
    std::vector<Value> values;
    int expected;
  };
  std::vector<Value> too_big = Client(5);
  too_big[5] = std::string(40000, 'x');
  std::vector<Value> long_key = Client(6);
  long_key[1] = std::string(300, 'k');
  const Case cases[] = {
      {"too few values", {int64_t(1)}, kErrBadArgument},
      {"wrong value kind",
       {std::string("x"), std::string("n"), std::string("c"), int64_t(1), 1.0, std::string()},
       kErrBadArgument},
      {"record above the maximum", too_big, kErrRecordTooLarge},
      {"index key too long", long_key, kErrKeyTooLong},
  };
  for (const Case& c : cases)
    EXPECT_EQ(db_->Insert(table_.id, c.values, nullptr), c.expected) << c.what;
  EXPECT_EQ(db_->Insert(999, Client(1), nullptr), kErrNotFound);
  Table dup = ClientsTable();
  dup.name = "other";
  EXPECT_EQ(db_->CreateTable(&dup), kErrSchema) << "key numbers are taken";
  EXPECT_EQ(db_->record_count(), 0);
  EXPECT_EQ(FindingTexts(db_->Verify()), std::vector<std::string>{});
}

TEST_F(DatabaseTest, CatalogKeysAreRecreatedWhenAbsent) {
  ASSERT_EQ(db_->Insert(table_.id, Client(1), nullptr), kOk);
  // Remove the derived catalog entries, as a rebuild leaves them out.
  std::vector<std::pair<int, std::pair<std::string, int32_t>>> derived;
  for (int k : {kKeyCatalogByColumn, kKeyCatalogByName}) {
    db_->ScanIndex(uint8_t(k), [&](const std::string& key, int32_t n) {
      derived.push_back({k, {key, n}});
      return true;
    });
  }
  ASSERT_FALSE(derived.empty());
  for (auto& [k, e] : derived) {
    EntryKey key{uint8_t(k), reinterpret_cast<const uint8_t*>(e.first.data()),
                 uint8_t(e.first.size()), e.second, 0};
    ASSERT_EQ(db_->tree().Erase(key), kOk);
  }
  EXPECT_EQ(FindingTexts(db_->Verify()), std::vector<std::string>{})
      << "absent derived entries are fine";
  Reopen(true);
  int count = 0;
  db_->ScanIndex(kKeyCatalogByName, [&](const std::string&, int32_t) { return ++count > 0; });
  EXPECT_GT(count, 0);
  EXPECT_EQ(FindingTexts(db_->Verify()), std::vector<std::string>{});
}

TEST_F(DatabaseTest, DamageIsFoundAndTheMarkerTellsAnUncleanClose) {
  for (int id = 0; id < 2000; ++id) ASSERT_EQ(db_->Insert(table_.id, Client(id), nullptr), kOk);
  ASSERT_EQ(db_->Close(), kOk);

  // The marker word: set while a writer has the file, cleared by a clean close.
  auto marker = [&] {
    uint16_t word = 0;
    int fd = ::open(path_.c_str(), O_RDONLY);
    EXPECT_EQ(::pread(fd, &word, 2, kHdrOpenMarker), 2);
    ::close(fd);
    return word;
  };
  EXPECT_EQ(marker(), 0);
  ASSERT_EQ(Database::Open(path_, true, &db_), kOk);
  EXPECT_EQ(marker(), kOpenMarker);
  std::unique_ptr<Database> second;
  EXPECT_EQ(Database::Open(path_, true, &second), kErrInUse) << "one writer at a time";
  ASSERT_EQ(db_->Close(), kOk);
  EXPECT_EQ(marker(), 0);

  // A flipped byte in node 3's key area fails its checksum.
  int fd = ::open(path_.c_str(), O_RDWR);
  uint8_t byte = 0;
  ASSERT_EQ(::pread(fd, &byte, 1, off_t(NodeOffset(3) + 100)), 1);
  byte ^= 0x5A;
  ASSERT_EQ(::pwrite(fd, &byte, 1, off_t(NodeOffset(3) + 100)), 1);
  ::close(fd);
  ASSERT_EQ(Database::Open(path_, false, &db_), kOk);
  std::vector<std::string> findings = FindingTexts(db_->Verify());
  ASSERT_FALSE(findings.empty());
  EXPECT_NE(findings[0].find("node 3: node checksum mismatch"), std::string::npos) << findings[0];
}

TEST_F(DatabaseTest, BadFilesGiveCodesNotCrashes) {
  struct Case {
    const char* what;
    std::string content;
    int expected;
  };
  const Case cases[] = {
      {"empty file", "", kErrNotDatabase},
      {"short header", std::string(100, 'x'), kErrNotDatabase},
      {"random bytes", std::string(20000, '\x5a'), kErrNotDatabase},
  };
  for (const Case& c : cases) {
    std::string p = Path("bad.dat");
    int fd = ::open(p.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    // The same path serves all cases. O_TRUNC empties it first, so no bytes of an earlier, longer
    // case remain behind the new content.
    ASSERT_EQ(::write(fd, c.content.data(), c.content.size()), ssize_t(c.content.size()));
    ::close(fd);
    std::unique_ptr<Database> bad;
    EXPECT_EQ(Database::Open(p, false, &bad), c.expected) << c.what;
  }
  std::unique_ptr<Database> none;
  EXPECT_EQ(Database::Open(Path("missing.dat"), false, &none), kErrNoFile);
  // The fixture's database still sits at this path. Create reports kErrInUse for a file that
  // exists and does not replace it, which is why other tests remove a file before creating it
  // again.
  EXPECT_EQ(Database::Create(path_, CreateOptions{}, &none), kErrInUse) << "never overwrites";
}

// A scan of a file opened read-only steps from record to record within a
// leaf instead of seeking each one; around damaged chunks it gives, record
// for record, what the seeking scan of a writer gives: a missing first or
// middle chunk, a short chunk that is not the last, no last flag, an entry
// after the last chunk, a payload of no table, and record-key entries with
// key bytes, which end the records.
TEST_F(DatabaseTest, AReadersScanGivesWhatTheSeekingScanGivesAroundDamagedChunks) {
  for (int id = 0; id < 600; ++id) {
    std::vector<Value> values = Client(id);
    if (id % 7 == 0) values[5] = std::string(300 + id % 400, 'w');  // two to four chunks
    ASSERT_EQ(db_->Insert(table_.id, values, nullptr), kOk);
  }
  Tree& tree = db_->tree();
  auto chunk = [](int32_t number, int c) {
    return EntryKey{kKeyRecords, nullptr, 0, number, uint8_t(c)};
  };
  const uint8_t data[kMaxKeyPlusData] = {9, 9, 9, 9};
  ASSERT_EQ(tree.Erase(chunk(8, 1)), kOk);   // a middle chunk gone
  ASSERT_EQ(tree.Erase(chunk(15, 0)), kOk);  // the first chunk gone
  ASSERT_EQ(tree.Erase(chunk(30, 0)), kOk);
  ASSERT_EQ(tree.Insert(chunk(30, 0), 0, data, 20), kOk);  // short, and not the last
  ASSERT_EQ(tree.Erase(chunk(31, 0)), kOk);
  ASSERT_EQ(tree.Insert(chunk(31, 0), 0, data, kMaxKeyPlusData), kOk);  // no last chunk
  ASSERT_EQ(tree.Insert(chunk(40, 1), kFlagLast | 1, data, 10), kOk);   // after the last
  ASSERT_EQ(tree.Erase(chunk(50, 0)), kOk);
  ASSERT_EQ(tree.Insert(chunk(50, 0), kFlagLast, data, 30), kOk);  // table 0x09090909
  for (int32_t number = 200; number < 260; ++number) {
    if (number % 3 == 0) continue;  // the others go whole: sparse numbers
    for (int c = 0; tree.Erase(chunk(number, c)) == kOk; ++c) {
    }
  }
  const uint8_t key[2] = {'z', 'z'};
  ASSERT_EQ(tree.Insert(EntryKey{kKeyRecords, key, 2, 5, 0}, kFlagLast, data, 4), kOk);

  auto scan = [&](bool writable) {
    Reopen(writable);
    std::vector<std::tuple<int32_t, int, std::vector<Value>>> seen;
    EXPECT_EQ(db_->ScanRecords([&](int32_t number, int status, const Record* record) {
      seen.emplace_back(number, status, record != nullptr ? record->values : std::vector<Value>{});
      return true;
    }),
              kOk);
    return seen;
  };
  const auto by_seeks = scan(true);
  const auto by_steps = scan(false);
  EXPECT_EQ(by_steps, by_seeks);
  std::map<int32_t, int> damaged;
  for (const auto& [number, status, values] : by_seeks) {
    if (status != kOk) damaged[number] = status;
  }
  const std::map<int32_t, int> expected{
      {8, kErrCorrupt}, {15, kErrCorrupt}, {30, kErrCorrupt}, {31, kErrCorrupt}, {50, kErrCorrupt}};
  EXPECT_EQ(damaged, expected);
  EXPECT_EQ(by_seeks.size(), 600u - 40u);
}

// A bulk load that takes the entries another file stores, where they match
// what the records derive, writes byte for byte the file that sorting the
// derived entries writes. Where they do not match (an index entry gone from
// the other file), that key number's entries are derived again and sorted,
// and the file is still the same.
TEST_F(DatabaseTest, ABulkLoadFromStoredEntriesWritesWhatASortWrites) {
  constexpr int kRecords = 3000;
  for (int i = 1; i <= kRecords; ++i) ASSERT_EQ(db_->InsertAt(i, table_.id, Client(i)), kOk);
  ASSERT_EQ(db_->Close(), kOk);
  auto load = [&](const std::string& path, Database* like, bool survey_now, int* rederived) {
    std::unique_ptr<Database> db;
    ASSERT_EQ(Database::Create(path, CreateOptions{}, &db), kOk);
    Table table = ClientsTable();
    ASSERT_EQ(db->CreateTable(&table), kOk);
    ASSERT_EQ(db->BeginBulkLoad(like, nullptr, survey_now), kOk);
    for (int i = 1; i <= kRecords; ++i) ASSERT_EQ(db->InsertAt(i, table.id, Client(i)), kOk);
    ASSERT_EQ(db->EndBulkLoad(nullptr,
                              [&] {
                                ++*rederived;
                                for (int i = 1; i <= kRecords; ++i) {
                                  if (int rc = db->Rederive(i, table.id, Client(i)); rc != kOk)
                                    return rc;
                                }
                                return kOk;
                              }),
              kOk);
    ASSERT_EQ(db->Close(), kOk);
  };
  for (const bool index_entry_gone : {false, true}) {
    SCOPED_TRACE(index_entry_gone ? "an index entry gone" : "all entries there");
    if (index_entry_gone) {
      ASSERT_NO_FATAL_FAILURE(EraseFirstEntryOf(2));
    }
    std::unique_ptr<Database> like;
    ASSERT_EQ(Database::Open(path_, false, &like), kOk);
    int sorted_rederived = 0;
    const std::string sorted = Path("sorted.dat"), stored = Path("stored.dat");
    load(sorted, nullptr, false, &sorted_rederived);
    EXPECT_EQ(sorted_rederived, 0);
    // The other file's entries surveyed at the end, or on a second thread
    // while the records go in.
    for (const bool survey_now : {false, true}) {
      SCOPED_TRACE(survey_now ? "surveyed meanwhile" : "surveyed at the end");
      int stored_rederived = 0;
      load(stored, like.get(), survey_now, &stored_rederived);
      EXPECT_EQ(stored_rederived, index_entry_gone ? 1 : 0);
      EXPECT_TRUE(os::testing::ReadText(sorted) == os::testing::ReadText(stored))
          << "the two files differ";
      std::filesystem::remove(stored);
    }
    std::filesystem::remove(sorted);
  }
}

// A bulk load that numbers the records anew takes the other file's stored
// entries with their record numbers mapped, leaving out the records not
// copied, and writes byte for byte what sorting the derived entries writes;
// a key number whose entries differ is derived again and sorted. The
// entries may be derived under the new numbers, or under the old ones
// before the new ones are known (then the chunks come from the other file
// too, a stretch of new numbers at a time).
TEST_F(DatabaseTest, ARenumberingBulkLoadFromStoredEntriesWritesWhatASortWrites) {
  constexpr int kRecords = 3000;
  constexpr int kLeftOut = 7;  // a record of the other file that may be left out
  int left_out = kLeftOut;
  // The other file's numbers are 3, 5, 7, ...; the new file's 1, 2, 3, ...
  auto old_number = [](int i) { return 2 * i + 1; };
  for (int i = 1; i <= kRecords; ++i)
    ASSERT_EQ(db_->InsertAt(old_number(i), table_.id, Client(i)), kOk);
  ASSERT_EQ(db_->Close(), kOk);
  // The records in the order they are copied: rising, or in two passes
  // (the odd ones first), which gives two stretches of new numbers.
  bool two_passes = false;
  auto copied = [&] {
    std::vector<int> order;
    for (int i = 1; i <= kRecords; ++i) {
      if (i != left_out && (!two_passes || i % 2 == 1)) order.push_back(i);
    }
    for (int i = 1; two_passes && i <= kRecords; ++i) {
      if (i != left_out && i % 2 == 0) order.push_back(i);
    }
    return order;
  };
  // Fills the new file under the new numbers as Insert gives them.
  auto insert_all = [&](Database& db, const Table& table, Renumbering* renumber) {
    int32_t next = 0;
    for (const int i : copied()) {
      ASSERT_EQ(db.Insert(table.id, Client(i), &next), kOk);
      renumber->Note(old_number(i), next);
    }
  };
  // With the other file's entries surveyed while the records go in (one
  // pass keeps every key number's records in one stretch).
  bool surveyed_early = false;
  // Derives under the old numbers, then numbers the records anew.
  auto derive_ahead = [&](Database& db, const Table& table, Renumbering* renumber) {
    for (int i = 1; i <= kRecords; ++i) {
      if (i != left_out) {
        ASSERT_EQ(db.DeriveAhead(old_number(i), table, Client(i)), kOk);
      }
    }
    db.RenumberBulkLoad(renumber, surveyed_early);
    for (const int i : copied()) {
      const int32_t next = std::max<int32_t>(1, db.next_record());
      db.CountBulkRecord(next);
      renumber->Note(old_number(i), next);
    }
  };
  auto load = [&](const std::string& path, Database* like, bool ahead, int* rederived) {
    std::unique_ptr<Database> db;
    ASSERT_EQ(Database::Create(path, CreateOptions{}, &db), kOk);
    Table table = ClientsTable();
    ASSERT_EQ(db->CreateTable(&table), kOk);
    Renumbering renumber;
    renumber.Prepare(old_number(kRecords));
    ASSERT_EQ(db->BeginBulkLoad(like, like != nullptr && !ahead ? &renumber : nullptr,
                                like != nullptr && surveyed_early),
              kOk);
    if (ahead) {
      derive_ahead(*db, table, &renumber);
    } else {
      insert_all(*db, table, &renumber);
    }
    ASSERT_EQ(db->EndBulkLoad(nullptr,
                              [&] {
                                ++*rederived;
                                for (int i = 1; i <= kRecords; ++i) {
                                  const int32_t n = renumber.NewNumber(old_number(i));
                                  if (n == 0) continue;
                                  if (int rc = db->Rederive(n, table.id, Client(i)); rc != kOk)
                                    return rc;
                                }
                                return kOk;
                              }),
              kOk);
    ASSERT_EQ(db->Close(), kOk);
  };
  const std::string sorted = Path("sorted.dat"), stored = Path("stored.dat");
  for (const bool index_entry_gone : {false, true}) {
    if (index_entry_gone) {
      ASSERT_NO_FATAL_FAILURE(EraseFirstEntryOf(2));
    }
    for (const bool passes : {false, true}) {
      for (const int mode : {0, 1, 2}) {
        const bool ahead = mode != 0;
        surveyed_early = mode == 2;
        if (surveyed_early && passes) continue;
        SCOPED_TRACE(std::string(index_entry_gone ? "an index entry gone" : "all entries there") +
                     (passes ? ", two passes" : ", one pass") +
                     (ahead ? ", derived under the old numbers" : ", derived under the new ones") +
                     (surveyed_early ? ", surveyed meanwhile" : ""));
        two_passes = passes;
        // Under the old numbers a record left out is still among the other
        // file's entries and differs: every record is copied then.
        left_out = ahead ? 0 : kLeftOut;
        int sorted_rederived = 0, stored_rederived = 0;
        load(sorted, nullptr, false, &sorted_rederived);
        EXPECT_EQ(sorted_rederived, 0);
        std::unique_ptr<Database> like;
        ASSERT_EQ(Database::Open(path_, false, &like), kOk);
        load(stored, like.get(), ahead, &stored_rederived);
        // Two passes put the index entries out of order once renumbered:
        // they are sorted (the chunks are taken a stretch at a time).
        EXPECT_EQ(stored_rederived, index_entry_gone || passes ? 1 : 0);
        EXPECT_TRUE(os::testing::ReadText(sorted) == os::testing::ReadText(stored))
            << "the two files differ";
        std::filesystem::remove(stored);
        std::filesystem::remove(sorted);
      }
    }
  }
}

TEST_F(DatabaseTest, ACacheTooLargeToMapIsACodeAndTheFileStaysFree) {
  ASSERT_EQ(db_->Close(), kOk);
  std::unique_ptr<Database> db;
  // 2^40 nodes of 1 KiB: more than the address space.
  EXPECT_EQ(Database::Open(path_, true, &db, std::size_t(1) << 40), kErrNoMemory);
  // If the failed open had kept its hold on the file, this one would get kErrInUse, the code a
  // second writer receives.
  EXPECT_EQ(Database::Open(path_, true, &db), kOk) << "the failed open let go of the file";
}

// ---- The catalog mirror -------------------------------------------------------

Table OrdersTable() {
  Table t;
  t.name = "orders";
  t.columns = {{"order_no", kKeyInt64}, {"client_id", kKeyInt32}, {"note", kKeyText}};
  // Numbers 4 and 5 continue after those of the clients table, so both tables fit in one file.
  t.indexes = {{4, {0}, true}, {5, {1}, false}};
  return t;
}

// Order(350) would be order number 100350 for client 50 with the note "order 350". The order
// number grows with n, so a scan by primary key returns the orders in the sequence they were made.
std::vector<Value> Order(int n) {
  return {int64_t(100000 + n), int64_t(n % 300), "order " + std::to_string(n)};
}

// Scans the "orders" table of `db`: every record reads cleanly and holds
// Order(0), Order(1), ... in turn. Returns the records the scan met.
int ScanOrders(Database& db) {
  int seen = 0;
  EXPECT_EQ(db.ScanTable(*db.FindTable("orders"),
                         [&](int32_t, int status, const Record* r) {
                           EXPECT_EQ(status, kOk);
                           if (r != nullptr) {
                             EXPECT_EQ(r->values, Order(seen));
                           }
                           // Counts unreadable records too, so that one failure does not shift the
                           // expected Order(n) for the records after it.
                           ++seen;
                           return true;
                         }),
            kOk);
  return seen;
}

// A table whose catalog row takes several chunks.
Table WideTable() {
  Table t;
  t.name = "wide";
  for (int c = 0; c < 40; ++c) t.columns.push_back({"wide_column_" + std::to_string(c), kKeyText});
  t.indexes = {{6, {0}, true}};
  return t;
}

std::string RowOf(const Table& t) {
  std::string row;
  EncodeTableRow(t, &row);
  return row;
}

// Node numbers of the leaves holding entries of `key_number`.
std::set<uint32_t> LeavesWith(Database& db, int key_number) {
  std::set<uint32_t> leaves;
  // The loop below reads nodes from the file by number and does not walk the tree, so changes
  // still in memory have to be written first.
  EXPECT_EQ(db.pager().Flush(), kOk);  // every node in the file
  for (uint32_t n = 0; n < db.pager().nodes_on_disk(); ++n) {
    uint8_t node[kNodeSize];
    // Nodes that cannot be read and nodes above the leaf level are passed over. The result lists
    // readable leaves only, which is why tests call this before they destroy anything.
    if (db.pager().ReadStored(n, node) != kOk || NodeLevel(node) != 0) continue;
    NodeLayout layout;
    if (!layout.Parse(node)) continue;
    for (int i = 0; i < layout.count(); ++i) {
      if (KeyOfEntry(layout.entry(node, i)).key_number == key_number) {
        leaves.insert(n);
        break;
      }
    }
  }
  return leaves;
}

// Opens without O_CREAT or O_TRUNC, so the file must exist and everything outside the given range
// stays as it is. Close the database before calling this, or its pager may still hold or write the
// older bytes.
void OverwriteFile(const std::string& path, uint64_t offset, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), off_t(offset)), ssize_t(bytes.size()));
  ::close(fd);
}

// Requires the full size, so a file that ends early fails the test. It may be called while the
// database is open, to see what has already reached the disk.
std::string ReadFileBytes(const std::string& path, uint64_t offset, std::size_t size) {
  std::string bytes(size, '\0');
  int fd = ::open(path.c_str(), O_RDONLY);
  EXPECT_EQ(::pread(fd, bytes.data(), size, off_t(offset)), ssize_t(size));
  ::close(fd);
  return bytes;
}

// Gives repeatable bytes for a seed, so a failing test fails in the same way again.
std::string Garbage(std::size_t size, uint32_t seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    // Unsigned arithmetic wraps at 2^32, which is well defined. The byte is taken from bits 16 to
    // 23, because the lowest bits of such a generator repeat after very few steps.
    seed = seed * 1103515245u + 12345u;
    bytes[i] = char(seed >> 16);
  }
  return bytes;
}

// Looks for a part of the text, so callers need not know the node number or other details in the
// finding.
bool HasFinding(const std::vector<std::string>& findings, const std::string& text) {
  for (const std::string& f : findings) {
    if (f.find(text) != std::string::npos) return true;
  }
  return false;
}

std::string Joined(const std::vector<std::string>& findings) {
  std::string all;
  for (const std::string& f : findings) all += f + "\n";
  return all;
}

TEST_F(DatabaseTest, EveryCatalogChangeUpdatesTheMirror) {
  std::optional<CatalogMirror> m = ReadCatalogMirror(db_->header_region());
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->generation, 1u);
  ASSERT_EQ(m->rows.size(), 1u);
  EXPECT_EQ(m->rows[0].first, table_.id);
  EXPECT_EQ(m->rows[0].second, RowOf(table_)) << "the exact row stored under key 248";
  EXPECT_EQ(ReadFileBytes(path_, kMirrorLength, 4), std::string(4, '\0'))
      << "the mirror reaches disk with the next flush, not before";

  Table orders = OrdersTable();
  ASSERT_EQ(db_->CreateTable(&orders), kOk);
  m = ReadCatalogMirror(db_->header_region());
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->generation, 2u);
  ASSERT_EQ(m->rows.size(), 2u);
  EXPECT_EQ(m->rows[1].second, RowOf(orders));
  Table refused = OrdersTable();
  EXPECT_EQ(db_->CreateTable(&refused), kErrSchema);
  EXPECT_EQ(ReadCatalogMirror(db_->header_region())->generation, 2u) << "no change, no new mirror";
  EXPECT_EQ(FindingTexts(db_->Verify()), std::vector<std::string>{});

  ASSERT_EQ(db_->Close(), kOk);
  std::string on_disk = ReadFileBytes(path_, 0, kHeaderRegionSize);
  m = ReadCatalogMirror(reinterpret_cast<const uint8_t*>(on_disk.data()));
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->rows.size(), 2u);
  ASSERT_EQ(Database::Open(path_, true, &db_), kOk);
  EXPECT_EQ(ReadCatalogMirror(db_->header_region())->generation, 2u)
      << "a writable open leaves a mirror that matches alone";
  EXPECT_EQ(FindingTexts(db_->Verify()), std::vector<std::string>{});
}

// The layout the test of a destroyed catalog leaf needs, as the brief of the
// mirror states it: the leaves holding catalog rows hold nothing else of
// value (only catalog entries, key 240 and up, no record, no index entry),
// and record 1 starts a leaf of its own.
bool CatalogLeavesStandAlone(Database& db, std::set<uint32_t>* catalog_leaves) {
  *catalog_leaves = LeavesWith(db, kKeyCatalogRows);
  bool record_one_starts_a_leaf = false;
  for (uint32_t n = 0; n < db.pager().nodes_on_disk(); ++n) {
    uint8_t node[kNodeSize];
    NodeLayout layout;
    if (db.pager().ReadStored(n, node) != kOk || NodeLevel(node) != 0 || !layout.Parse(node) ||
        layout.count() == 0) {
      continue;
    }
    EntryKey first = KeyOfEntry(layout.entry(node, 0));
    // Chunk 0 of record 1 as a leaf's first entry means that no part of any record precedes it
    // there. Destroying the catalog leaves then costs no record.
    if (first.key_number == kKeyRecords && first.record == 1 && first.chunk == 0) {
      record_one_starts_a_leaf = true;
    }
    if (!catalog_leaves->count(n)) continue;
    for (int i = 0; i < layout.count(); ++i) {
      int k = KeyOfEntry(layout.entry(node, i)).key_number;
      // Numbers below the catalog range belong to table indexes. The record key lies above that
      // bound, so the first test alone would let it through and it is checked by itself.
      if (k < kKeyCatalogByColumn || k == kKeyRecords) return false;
    }
  }
  return record_one_starts_a_leaf && !catalog_leaves->empty();
}

// Owns one control block for tests that use the engine calls directly. The memory has to start
// zeroed, because the destructor takes a null engine as the sign that nothing is open and then
// only frees the block.
struct ControlBlock {
  ControlBlock()
      : cb(static_cast<DbControlBlock*>(
            os::MemAlloc(os::kMemMoveableZeroed, sizeof(DbControlBlock)))) {}
  ~ControlBlock() {
    if (cb->engine != nullptr) mclose(cb);
    os::MemFree(cb);
  }
  DbControlBlock* cb;
};

// Writes every entry of `source` in key order into a new file at `path`, as
// a compaction does (leaves packed full), with the source's catalog mirror.
void CopyPacked(Database& source, const std::string& path) {
  ControlBlock target;
  ASSERT_EQ(bcreate(target.cb, path.c_str(), kOpenRead, 3, nullptr), kOk);
  Tree::Cursor cursor;
  // Key number 1 with the smallest record number sorts before every entry the tests store, so the
  // walk starts at the very beginning of the tree.
  ASSERT_EQ(source.tree().Seek(EntryKey{1, nullptr, 0, INT32_MIN, 0}, &cursor), kOk);
  int32_t records = 0;
  while (cursor.valid()) {
    const uint8_t* e = cursor.entry();
    EntryKey k = cursor.key();
    uint8_t key[256];
    ASSERT_EQ(cikeycpy(target.cb, k.key_number, key, e + kEntryKeyLength), kOk);
    target.cb->keyNumber = k.key_number;
    target.cb->keyAddress = key;
    target.cb->recordNumber = k.record;
    target.cb->keyFlags = EntryFlags(e);
    target.cb->dataLength = EntryDataLength(e);
    // An entry without data, such as one that has only a key, passes a null address along with
    // length 0.
    target.cb->dataAddress = target.cb->dataLength > 0 ? EntryData(e) : nullptr;
    ASSERT_EQ(addkey(target.cb, kAddKeyMode), kOk);
    // A record may span several chunks, each an entry of its own, and only the final one has
    // kFlagLast. A record of three chunks adds three entries but counts once.
    if (k.key_number == kKeyRecords && (EntryFlags(e) & kFlagLast)) ++records;
    ASSERT_EQ(source.tree().Next(&cursor), kOk);
  }
  // addkey is given entries, not records, so the record count and the next record number have to
  // be set separately. The latter comes from the source, since deleted records can leave it higher
  // than the count suggests.
  ASSERT_EQ(csetcnt(target.cb, records), kOk);
  ASSERT_EQ(csetrec(target.cb, source.next_record()), kOk);
  // Copies the whole mirror area, from its length field to its end, into the target's header
  // region in memory. It has to happen before mclose, which writes the region to the file.
  std::memcpy(target.cb->engine->pager->region() + kMirrorLength,
              source.header_region() + kMirrorLength, kMirrorAreaEnd - kMirrorLength);
  ASSERT_EQ(mclose(target.cb), kOk);
}

TEST_F(DatabaseTest, ADestroyedCatalogLeafLeavesTablesAndRecordsReadable) {
  constexpr int kClients = 400, kOrders = 200;
  Table orders, wide;
  std::set<uint32_t> catalog_leaves;
  // The file as a compaction leaves it, leaves packed full. Whether record 1
  // (of 251-byte chunks) starts a leaf of its own depends on where the
  // catalog ends; a table name of growing length moves that end.
  const std::string packed = Path("packed.dat");
  bool found = false;
  for (int pad = 1; pad <= 100 && !found; ++pad) {
    if (db_ != nullptr) {
      ASSERT_EQ(db_->Close(), kOk);
    }
    std::filesystem::remove(path_);
    std::filesystem::remove(packed);
    ASSERT_EQ(Database::Create(path_, CreateOptions{}, &db_), kOk);
    table_ = ClientsTable();
    ASSERT_EQ(db_->CreateTable(&table_), kOk);
    orders = OrdersTable();
    ASSERT_EQ(db_->CreateTable(&orders), kOk);
    wide = WideTable();
    wide.name = std::string(pad, 'w');
    ASSERT_EQ(db_->CreateTable(&wide), kOk);
    std::vector<Value> first = Client(kClients);
    first[5] = std::string(400, 'f');
    ASSERT_EQ(db_->Insert(table_.id, first, nullptr), kOk);
    for (int id = 0; id < kClients; ++id)
      ASSERT_EQ(db_->Insert(table_.id, Client(id), nullptr), kOk);
    for (int n = 0; n < kOrders; ++n) ASSERT_EQ(db_->Insert(orders.id, Order(n), nullptr), kOk);
    ASSERT_EQ(db_->Insert(wide.id, std::vector<Value>(40, std::string("w")), nullptr), kOk);
    CopyPacked(*db_, packed);
    ASSERT_EQ(db_->Close(), kOk);
    ASSERT_EQ(Database::Open(packed, false, &db_), kOk);
    found = CatalogLeavesStandAlone(*db_, &catalog_leaves);
  }
  ASSERT_TRUE(found) << "no table name gave the layout";
  path_ = packed;
  ASSERT_EQ(FindingTexts(db_->Verify()), std::vector<std::string>{});
  const int total = 1 + kClients + kOrders + 1;
  ASSERT_EQ(db_->Close(), kOk);

  for (uint32_t n : catalog_leaves) OverwriteFile(path_, NodeOffset(n), Garbage(kNodeSize, n));
  ASSERT_EQ(Database::Open(path_, false, &db_), kOk);
  ASSERT_EQ(db_->tables().size(), 3u);
  EXPECT_EQ(db_->FindTable("clients")->indexes.size(), 3u);
  EXPECT_EQ(db_->FindTable("orders")->columns.size(), 3u);
  EXPECT_EQ(db_->FindTable(wide.name)->columns.size(), 40u);

  std::map<uint32_t, int> per_table;
  ASSERT_EQ(db_->ScanRecords([&](int32_t number, int status, const Record* record) {
    EXPECT_EQ(status, kOk) << "record " << number;
    if (record != nullptr) ++per_table[record->table_id];
    return true;
  }),
            kOk);
  EXPECT_EQ(per_table[table_.id], kClients + 1);
  EXPECT_EQ(per_table[orders.id], kOrders);
  EXPECT_EQ(per_table[wide.id], 1);
  EXPECT_EQ(ScanOrders(*db_), kOrders);
  int seen = 0;
  ASSERT_EQ(db_->ScanTable(*db_->FindTable("clients"),
                           [&](int32_t, int status, const Record*) {
                             EXPECT_EQ(status, kOk);
                             ++seen;
                             return true;
                           }),
            kOk);
  EXPECT_EQ(seen, kClients + 1);
  Record r;
  ASSERT_EQ(db_->Get(total, &r), kOk);
  EXPECT_EQ(r.table_id, wide.id);

  std::vector<std::string> findings = FindingTexts(db_->Verify());
  EXPECT_TRUE(HasFinding(findings, "node checksum mismatch")) << Joined(findings);
  EXPECT_TRUE(HasFinding(findings, "catalog: its rows cannot all be read")) << Joined(findings);
  EXPECT_FALSE(HasFinding(findings, "catalog mirror: damaged")) << Joined(findings);
  EXPECT_FALSE(HasFinding(findings, "records: scan stopped")) << Joined(findings);
}

// The usual layout: the catalog's last leaf also holds the first records.
// Destroyed, it takes those records with it, but the tables stay known and
// every other record stays readable through its table's primary key.
TEST_F(DatabaseTest, ADestroyedCatalogLeafWithRecordsLosesOnlyThoseRecords) {
  constexpr int kClients = 1500;
  for (int id = 0; id < kClients; ++id) ASSERT_EQ(db_->Insert(table_.id, Client(id), nullptr), kOk);
  std::set<uint32_t> catalog_leaves = LeavesWith(*db_, kKeyCatalogRows);
  // The test destroys a single leaf and works out the lost records from it, so catalog rows spread
  // over more leaves would make the expected set wrong.
  ASSERT_EQ(catalog_leaves.size(), 1u);
  uint8_t node[kNodeSize];
  ASSERT_EQ(db_->pager().ReadStored(*catalog_leaves.begin(), node), kOk);
  NodeLayout layout;
  ASSERT_TRUE(layout.Parse(node));
  std::set<int32_t> lost;
  for (int i = 0; i < layout.count(); ++i) {
    EntryKey k = KeyOfEntry(layout.entry(node, i));
    // One chunk in this leaf is enough to lose the whole record. The set keeps each number once
    // even when several of its chunks are here.
    if (k.key_number == kKeyRecords) lost.insert(k.record);
    // Had the leaf also held index entries, the scan by primary key would miss records altogether
    // instead of reporting them as unreadable, and the two counts at the end would not add up to
    // 1500.
    ASSERT_GE(k.key_number, kKeyCatalogByColumn) << "no index entries in the catalog leaf";
  }
  ASSERT_FALSE(lost.empty());
  ASSERT_EQ(db_->Close(), kOk);
  OverwriteFile(path_, NodeOffset(*catalog_leaves.begin()), Garbage(kNodeSize, 3));

  ASSERT_EQ(Database::Open(path_, false, &db_), kOk);
  ASSERT_EQ(db_->tables().size(), 1u);
  int readable = 0, unreadable = 0;
  ASSERT_EQ(db_->ScanTable(*db_->FindTable("clients"),
                           [&](int32_t number, int status, const Record*) {
                             // The primary key lives in other leaves, so the scan still meets the
                             // number of a lost record and passes it on with a failing status.
                             // Reading must succeed exactly for the numbers that are not in the
                             // set.
                             EXPECT_EQ(status == kOk, lost.count(number) == 0)
                                 << "record " << number;
                             ++(status == kOk ? readable : unreadable);
                             return true;
                           }),
            kOk);
  EXPECT_EQ(readable, kClients - int(lost.size()));
  EXPECT_EQ(unreadable, int(lost.size()));
  // A scan in record order cannot tell which records the leaf held: it
  // reports the damage instead of skipping it.
  EXPECT_EQ(db_->ScanRecords([](int32_t, int, const Record*) { return true; }), kErrChecksum);
}

TEST_F(DatabaseTest, WithBothCopiesDestroyedThereAreNoTables) {
  for (int id = 0; id < 1500; ++id) ASSERT_EQ(db_->Insert(table_.id, Client(id), nullptr), kOk);
  std::set<uint32_t> catalog_leaves = LeavesWith(*db_, kKeyCatalogRows);
  ASSERT_EQ(db_->Close(), kOk);
  // Saved after Close, so this copy holds the finished mirror and a cleared open marker. Writing
  // it back later does not make the file look as if a writer still had it.
  const std::string intact = ReadFileBytes(path_, 0, kHeaderRegionSize);

  // The catalog leaf and the mirror as garbage: no copy can be read, and the
  // open fails with the leaf's code, as it did before the mirror existed.
  for (uint32_t n : catalog_leaves) OverwriteFile(path_, NodeOffset(n), Garbage(kNodeSize, n));
  OverwriteFile(path_, kMirrorLength, Garbage(200, 9));
  EXPECT_EQ(Database::Open(path_, false, &db_), kErrChecksum);

  // A mirror that is intact again is enough.
  OverwriteFile(path_, 0, intact);
  // Only the header region was put back and the catalog leaf is still garbage, so the table found
  // here can come from the mirror alone.
  ASSERT_EQ(Database::Open(path_, false, &db_), kOk);
  EXPECT_EQ(db_->tables().size(), 1u);
}

TEST_F(DatabaseTest, AHeaderWithoutItsNodesDoesNotOpenThoughItsMirrorIsIntact) {
  ASSERT_EQ(db_->Insert(table_.id, Client(1), nullptr), kOk);
  ASSERT_EQ(db_->Close(), kOk);
  // Cuts the file right behind the header region, so every node is gone while the header and its
  // mirror stay whole.
  std::filesystem::resize_file(path_, kHeaderRegionSize);
  std::unique_ptr<Database> db;
  EXPECT_NE(Database::Open(path_, false, &db), kOk) << "no root, nothing reachable";
}

TEST_F(DatabaseTest, WithBothCopiesGoneTheFileOpensWithoutTables) {
  const std::string row = RowOf(table_);
  ASSERT_EQ(db_->Insert(table_.id, Client(1), nullptr), kOk);
  // The rows erased from the leaves (their entries gone, not their node) and
  // the mirror zeroed.
  for (int chunk = 0; chunk < ChunkCount(row.size()); ++chunk) {
    ASSERT_EQ(db_->tree().Erase(
                  EntryKey{kKeyCatalogRows, nullptr, 0, int32_t(table_.id), uint8_t(chunk)}),
              kOk);
  }
  ClearCatalogMirror(db_->pager().region());
  ASSERT_EQ(db_->Close(), kOk);
  ASSERT_EQ(Database::Open(path_, false, &db_), kOk);
  // Rows that are absent give an open without tables. This differs from a leaf that cannot be
  // read, where the open fails with kErrChecksum when the mirror is unusable as well.
  EXPECT_TRUE(db_->tables().empty());
  Record r;
  EXPECT_EQ(db_->Get(1, &r), kErrCorrupt) << "a record of no known table";
}

TEST_F(DatabaseTest, AFileWithoutAMirrorOpensVerifiesAndGetsOneFromAWriter) {
  for (int id = 0; id < 200; ++id) ASSERT_EQ(db_->Insert(table_.id, Client(id), nullptr), kOk);
  ClearCatalogMirror(db_->pager().region());  // as a file written before the mirror
  ASSERT_EQ(db_->Close(), kOk);
  EXPECT_EQ(ReadFileBytes(path_, kMirrorLength, kMirrorAreaEnd - kMirrorLength),
            std::string(kMirrorAreaEnd - kMirrorLength, '\0'));

  ASSERT_EQ(Database::Open(path_, false, &db_), kOk);
  EXPECT_EQ(db_->tables().size(), 1u);
  EXPECT_EQ(FindingTexts(db_->Verify()), std::vector<std::string>{})
      << "a missing mirror is no finding";
  EXPECT_EQ(InspectCatalogMirror(db_->header_region(), nullptr), MirrorState::kAbsent)
      << "a reader writes nothing";

  Reopen(true);  // a writer adds the mirror, and flushes it at once
  const std::string on_disk = ReadFileBytes(path_, 0, kHeaderRegionSize);
  std::optional<CatalogMirror> m =
      ReadCatalogMirror(reinterpret_cast<const uint8_t*>(on_disk.data()));
  ASSERT_TRUE(m.has_value());
  ASSERT_EQ(m->rows.size(), 1u);
  EXPECT_EQ(m->rows[0].second, RowOf(table_));
  EXPECT_EQ(FindingTexts(db_->Verify()), std::vector<std::string>{});
}

TEST_F(DatabaseTest, ADamagedOrStaleMirrorIsAFindingAndAWriterRenewsIt) {
  Table orders = OrdersTable();
  ASSERT_EQ(db_->CreateTable(&orders), kOk);
  ASSERT_EQ(db_->Close(), kOk);
  const std::string intact = ReadFileBytes(path_, 0, kHeaderRegionSize);

  struct Case {
    const char* what;
    std::function<void(uint8_t* region)> change;
    const char* finding;
  };
  const Case cases[] = {
      {"a flipped byte", [](uint8_t* p) { p[kMirrorBlock + 20] ^= 0x40; },
       "catalog mirror: damaged (checksum mismatch)"},
      {"a table missing",
       [&](uint8_t* p) {
         CatalogMirror m = *ReadCatalogMirror(p);
         m.rows.pop_back();
         WriteCatalogMirror(p, m);
       },
       "catalog mirror: table 2 is missing"},
      {"a different row",
       [&](uint8_t* p) {
         CatalogMirror m = *ReadCatalogMirror(p);
         Table other = OrdersTable();
         other.id = 2;
         other.name = "orders_old";
         m.rows[1].second = RowOf(other);
         WriteCatalogMirror(p, m);
       },
       "catalog mirror: table 2 differs from its catalog row"},
  };
  for (const Case& c : cases) {
    std::string header = intact;
    c.change(reinterpret_cast<uint8_t*>(header.data()));
    OverwriteFile(path_, 0, header);
    ASSERT_EQ(Database::Open(path_, false, &db_), kOk) << c.what;
    ASSERT_EQ(db_->tables().size(), 2u) << c.what;
    EXPECT_EQ(db_->FindTable("orders")->id, 2u) << c.what << ": the leaf row wins";
    EXPECT_EQ(FindingTexts(db_->Verify()), std::vector<std::string>{c.finding}) << c.what;
    Reopen(true);
    EXPECT_EQ(FindingTexts(db_->Verify()), std::vector<std::string>{})
        << c.what << ": a writer renews the mirror";
    ASSERT_EQ(db_->Close(), kOk);
  }
}

TEST_F(DatabaseTest, ALostOrBrokenLeafRowIsTakenFromTheMirror) {
  Table wide = WideTable();
  ASSERT_EQ(db_->CreateTable(&wide), kOk);
  const std::string wide_row = RowOf(wide);
  ASSERT_GT(wide_row.size(), std::size_t(2 * kMaxKeyPlusData)) << "three chunks or more";
  ASSERT_EQ(db_->Insert(wide.id, std::vector<Value>(40, std::string("w")), nullptr), kOk);
  ASSERT_EQ(db_->Insert(table_.id, Client(1), nullptr), kOk);
  // The middle chunk of the wide table's row goes: its leaf row is broken.
  ASSERT_EQ(db_->tree().Erase(EntryKey{kKeyCatalogRows, nullptr, 0, int32_t(wide.id), 1}), kOk);
  ASSERT_EQ(db_->Close(), kOk);

  ASSERT_EQ(Database::Open(path_, false, &db_), kOk);
  ASSERT_EQ(db_->tables().size(), 2u);
  ASSERT_NE(db_->FindTable("wide"), nullptr);
  EXPECT_EQ(db_->FindTable("wide")->columns.size(), 40u);
  Record r;
  EXPECT_EQ(db_->Get(1, &r), kOk);
  EXPECT_EQ(
      FindingTexts(db_->Verify()),
      std::vector<std::string>{
          "catalog: row of table 2: incomplete or does not decode; the mirror's copy is used"});

  // Without the mirror the broken row fails the open, as before.
  ASSERT_EQ(db_->Close(), kOk);
  OverwriteFile(path_, kMirrorLength, std::string(kMirrorAreaEnd - kMirrorLength, '\0'));
  EXPECT_EQ(Database::Open(path_, false, &db_), kErrCorrupt);
}

TEST_F(DatabaseTest, ACatalogTooLargeForTheMirrorHasNone) {
  // Tables of 40 columns: rows of about 600 bytes; five of them and the
  // clients table fit, the next one does not.
  bool was_absent = false;
  for (int t = 0; t < 8; ++t) {
    Table wide = WideTable();
    wide.name = "wide" + std::to_string(t);
    wide.indexes = {{uint8_t(10 + t), {0}, true}};
    ASSERT_EQ(db_->CreateTable(&wide), kOk);
    CatalogMirror all;
    for (const Table& table : db_->tables()) all.rows.emplace_back(table.id, RowOf(table));
    const bool fits = CatalogMirrorBlockSize(all) <= kMirrorMaxBlock;
    EXPECT_EQ(InspectCatalogMirror(db_->header_region(), nullptr),
              fits ? MirrorState::kValid : MirrorState::kAbsent)
        << "tables: " << t + 2;
    was_absent = was_absent || !fits;
  }
  EXPECT_TRUE(was_absent);
  EXPECT_EQ(FindingTexts(db_->Verify()), std::vector<std::string>{}) << "no mirror is no finding";
  Reopen(true);
  EXPECT_EQ(db_->tables().size(), 9u);
  EXPECT_EQ(InspectCatalogMirror(db_->header_region(), nullptr), MirrorState::kAbsent);
  EXPECT_EQ(FindingTexts(db_->Verify()), std::vector<std::string>{});
}

// ---- RepairCatalogFromMirror ------------------------------------------------------

// Copies every leaf entry of `source` into `target` as a rebuild's node stage
// does (derived keys left out), except the entries `drop` refuses.
void CopyLeaves(DbControlBlock* source, DbControlBlock* target,
                const std::function<bool(const EntryKey&)>& drop) {
  NodeRecord node{};
  int32_t records = 0;
  // Goes through the source by node number until diskread fails, which happens at the latest past
  // the last node. Entries therefore reach the target in node order, which need not be key order.
  for (int32_t n = 0; diskread(source, &node, n) == kOk; ++n) {
    // The node is converted from the source file's byte order before its level or entries are
    // read.
    nodetonative(&node, source->byteOrder);
    if (NodeRecordLevel(node) != 0) continue;
    NodeLayout layout;
    ASSERT_TRUE(layout.Parse(node.bytes));
    for (int i = 0; i < layout.count(); ++i) {
      const uint8_t* e = layout.entry(node.bytes, i);
      EntryKey k = KeyOfEntry(e);
      // `drop` returns true for entries to leave out. Derived catalog entries are never copied,
      // because a writable open of the finished file creates them again.
      if (IsDerivedKeyNumber(k.key_number) || drop(k)) continue;
      uint8_t key[256];
      ASSERT_EQ(cikeycpy(target, k.key_number, key, e + kEntryKeyLength), kOk);
      target->keyNumber = k.key_number;
      target->keyAddress = key;
      target->recordNumber = k.record;
      target->keyFlags = EntryFlags(e);
      target->dataLength = EntryDataLength(e);
      target->dataAddress = target->dataLength > 0 ? EntryData(e) : nullptr;
      ASSERT_EQ(addkey(target, kAddKeyMode), kOk);
      if (k.key_number == kKeyRecords && (EntryFlags(e) & kFlagLast)) ++records;
    }
  }
  ASSERT_EQ(csetcnt(target, records), kOk);
  ASSERT_EQ(csetrec(target, source->nextRecord), kOk);
}

TEST_F(DatabaseTest, RepairCatalogFromMirrorRestoresRowsIntoTheNewFile) {
  Table orders = OrdersTable();
  ASSERT_EQ(db_->CreateTable(&orders), kOk);
  Table wide = WideTable();
  ASSERT_EQ(db_->CreateTable(&wide), kOk);
  for (int id = 0; id < 300; ++id) ASSERT_EQ(db_->Insert(table_.id, Client(id), nullptr), kOk);
  for (int n = 0; n < 100; ++n) ASSERT_EQ(db_->Insert(orders.id, Order(n), nullptr), kOk);
  ASSERT_EQ(db_->Insert(wide.id, std::vector<Value>(40, std::string("w")), nullptr), kOk);
  ASSERT_EQ(db_->Close(), kOk);

  ControlBlock source, target;
  ASSERT_EQ(_bopen(source.cb, path_.c_str(), kOpenRead, 1), kOk);
  const std::string target_path = Path("clients.$$$");
  ASSERT_EQ(bcreate(target.cb, target_path.c_str(), kOpenRead, 3, nullptr), kOk);
  // Table 1 (clients) arrives whole, table 2 (orders) not at all, table 3
  // (wide) without its second chunk.
  CopyLeaves(source.cb, target.cb, [&](const EntryKey& k) {
    return k.key_number == kKeyCatalogRows &&
           (k.record == int32_t(orders.id) || (k.record == int32_t(wide.id) && k.chunk == 1));
  });
  // The caller doubts table 1 (its row came from a node it does not trust);
  // its row is the mirror's, so it stays as it is.
  CatalogRepair repair;
  ASSERT_EQ(RepairCatalogFromMirror(source.cb, target.cb, {table_.id}, &repair), kOk);
  EXPECT_TRUE(repair.source_had_mirror);
  EXPECT_EQ(repair.restored_table_ids, (std::vector<uint32_t>{orders.id, wide.id}));
  EXPECT_TRUE(repair.unrepaired_table_ids.empty());
  EXPECT_EQ(repair.complete_rows, 3);
  EXPECT_TRUE(repair.target_mirror_written);
  std::optional<CatalogMirror> target_mirror =
      ReadCatalogMirror(target.cb->engine->pager->region());
  ASSERT_TRUE(target_mirror.has_value());
  EXPECT_EQ(target_mirror->generation, 4u) << "the source's 3, raised";
  ASSERT_EQ(mclose(target.cb), kOk);
  ASSERT_EQ(mclose(source.cb), kOk);

  std::unique_ptr<Database> rebuilt;
  ASSERT_EQ(Database::Open(target_path, true, &rebuilt), kOk);
  ASSERT_EQ(rebuilt->tables().size(), 3u);
  EXPECT_EQ(ScanOrders(*rebuilt), 100);
  EXPECT_EQ(FindingTexts(rebuilt->Verify()), std::vector<std::string>{});
}

TEST_F(DatabaseTest, RepairCatalogFromMirrorReplacesADoubtfulRowAndWorksWithoutAMirror) {
  Table orders = OrdersTable();
  ASSERT_EQ(db_->CreateTable(&orders), kOk);
  ASSERT_EQ(db_->Insert(orders.id, Order(1), nullptr), kOk);
  ASSERT_EQ(db_->Close(), kOk);

  // A doubtful row that differs from the mirror's is replaced.
  {
    ControlBlock source, target;
    ASSERT_EQ(_bopen(source.cb, path_.c_str(), kOpenRead, 1), kOk);
    const std::string target_path = Path("a.$$$");
    ASSERT_EQ(bcreate(target.cb, target_path.c_str(), kOpenRead, 3, nullptr), kOk);
    CopyLeaves(source.cb, target.cb, [&](const EntryKey& k) {
      return k.key_number == kKeyCatalogRows && k.record == int32_t(orders.id);
    });
    Table forged = OrdersTable();
    forged.id = orders.id;
    forged.name = "forged";
    std::string forged_row = RowOf(forged);
    // Stores the forged row directly in the tree under the orders table's id. It is complete and
    // decodes, so nothing but a comparison with the mirror can tell it is wrong.
    ASSERT_EQ(WriteChunks(target.cb->engine->tree, kKeyCatalogRows, int32_t(orders.id), forged_row),
              kOk);
    CatalogRepair repair;
    ASSERT_EQ(RepairCatalogFromMirror(source.cb, target.cb, {}, &repair), kOk);
    EXPECT_TRUE(repair.restored_table_ids.empty()) << "a complete row that is not doubted stays";
    // The same call with the table listed as doubtful replaces the row. A caller therefore has to
    // name the rows it does not trust, because a complete row is otherwise kept even when the
    // mirror disagrees.
    ASSERT_EQ(RepairCatalogFromMirror(source.cb, target.cb, {orders.id}, &repair), kOk);
    EXPECT_EQ(repair.restored_table_ids, std::vector<uint32_t>{orders.id});
    EXPECT_EQ(repair.complete_rows, 2);
    ASSERT_EQ(mclose(target.cb), kOk);
    std::unique_ptr<Database> rebuilt;
    ASSERT_EQ(Database::Open(target_path, false, &rebuilt), kOk);
    ASSERT_NE(rebuilt->FindTable("orders"), nullptr);
    EXPECT_EQ(rebuilt->FindTable("forged"), nullptr);
  }

  // A source without a mirror: nothing to restore, the count tells the caller.
  {
    std::string header = ReadFileBytes(path_, 0, kHeaderRegionSize);
    ClearCatalogMirror(reinterpret_cast<uint8_t*>(header.data()));
    // The mirror is cleared in a copy of the header, which is then written back to the closed
    // source file before the engine opens it.
    OverwriteFile(path_, 0, header);
    ControlBlock source, target;
    ASSERT_EQ(_bopen(source.cb, path_.c_str(), kOpenRead, 1), kOk);
    const std::string target_path = Path("b.$$$");
    ASSERT_EQ(bcreate(target.cb, target_path.c_str(), kOpenRead, 3, nullptr), kOk);
    // Leaves out every catalog row, so the target receives the records but no table they belong
    // to.
    CopyLeaves(source.cb, target.cb,
               [](const EntryKey& k) { return k.key_number == kKeyCatalogRows; });
    CatalogRepair repair;
    ASSERT_EQ(RepairCatalogFromMirror(source.cb, target.cb, {}, &repair), kOk);
    EXPECT_FALSE(repair.source_had_mirror);
    EXPECT_TRUE(repair.restored_table_ids.empty());
    EXPECT_EQ(repair.complete_rows, 0) << "records exist but no table: the caller fails the job";
    EXPECT_FALSE(repair.target_mirror_written);
  }

  ControlBlock none;
  CatalogRepair repair;
  // This block was never opened, so its engine is null and the call answers kErrNotOpen. A null
  // control block is a different mistake and gets kErrBadArgument.
  EXPECT_EQ(RepairCatalogFromMirror(none.cb, none.cb, {}, &repair), kErrNotOpen);
  EXPECT_EQ(RepairCatalogFromMirror(nullptr, none.cb, {}, &repair), kErrBadArgument);
}

}  // namespace
}  // namespace zem::btree
