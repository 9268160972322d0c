#include "platform/btree/database.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "platform/btree/engine_api.h"
#include "platform/btree/error_codes.h"
#include "platform/btree/node.h"
#include "platform/btree/test_util.h"

namespace zem::btree {
namespace {

Table ClientsTable() {
  Table t;
  t.name = "clients";
  t.columns = {{"id", kKeyInt32}, {"name", kKeyTextNoCase}, {"city", kKeyText},
               {"born", kKeyDate}, {"balance", kKeyFloat64}, {"notes", kKeyText}};
  t.indexes = {{1, {0}, true}, {2, {1}, false}, {3, {2, 1}, false}};
  return t;
}

std::vector<Value> Client(int id) {
  return {int64_t(id), "Name" + std::to_string(id % 97), "City" + std::to_string(id % 13),
          int64_t(10000 + id % 5000), id * 1.25, std::string(id % 50, 'n')};
}

class DatabaseTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    path_ = Path("clients.dat");
    ASSERT_EQ(Database::Create(path_, CreateOptions{}, &db_), kOk);
    table_ = ClientsTable();
    ASSERT_EQ(db_->CreateTable(&table_), kOk);
  }

  void Reopen(bool writable) {
    ASSERT_EQ(db_->Close(), kOk);
    ASSERT_EQ(Database::Open(path_, writable, &db_), kOk);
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
  ASSERT_EQ(db_->ScanTable(*db_->FindTable("clients"), [&](int32_t, int status, const Record* rec) {
    EXPECT_EQ(status, kOk);
    EXPECT_GT(std::get<int64_t>(rec->values[0]), previous);
    previous = std::get<int64_t>(rec->values[0]);
    ++seen;
    return true;
  }), kOk);
  EXPECT_EQ(seen, 3000);
  EXPECT_EQ(db_->Verify(), std::vector<std::string>{});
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
  EXPECT_EQ(db_->Verify(), std::vector<std::string>{});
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
      {"wrong value kind", {std::string("x"), std::string("n"), std::string("c"), int64_t(1), 1.0, std::string()}, kErrBadArgument},
      {"record above the maximum", too_big, kErrRecordTooLarge},
      {"index key too long", long_key, kErrKeyTooLong},
  };
  for (const Case& c : cases) EXPECT_EQ(db_->Insert(table_.id, c.values, nullptr), c.expected) << c.what;
  EXPECT_EQ(db_->Insert(999, Client(1), nullptr), kErrNotFound);
  Table dup = ClientsTable();
  dup.name = "other";
  EXPECT_EQ(db_->CreateTable(&dup), kErrSchema) << "key numbers are taken";
  EXPECT_EQ(db_->record_count(), 0);
  EXPECT_EQ(db_->Verify(), std::vector<std::string>{});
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
  EXPECT_EQ(db_->Verify(), std::vector<std::string>{}) << "absent derived entries are fine";
  Reopen(true);
  int count = 0;
  db_->ScanIndex(kKeyCatalogByName, [&](const std::string&, int32_t) { return ++count > 0; });
  EXPECT_GT(count, 0);
  EXPECT_EQ(db_->Verify(), std::vector<std::string>{});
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
  std::vector<std::string> findings = db_->Verify();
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
    ASSERT_EQ(::write(fd, c.content.data(), c.content.size()), ssize_t(c.content.size()));
    ::close(fd);
    std::unique_ptr<Database> bad;
    EXPECT_EQ(Database::Open(p, false, &bad), c.expected) << c.what;
  }
  std::unique_ptr<Database> none;
  EXPECT_EQ(Database::Open(Path("missing.dat"), false, &none), kErrNoFile);
  EXPECT_EQ(Database::Create(path_, CreateOptions{}, &none), kErrInUse) << "never overwrites";
}

}  // namespace
}  // namespace zem::btree
