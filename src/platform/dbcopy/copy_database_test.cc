/*
 * Drives QDBCopyDatabase from end to end: a fixture builds small databases in a temporary folder,
 * runs a copy through a control block, then reopens the files and compares them. Two things are
 * checked side by side, the sequence of reports the callback saw and what is left on disk. The
 * callback is a plain function, so it reaches the running test through the global recorder
 * pointer, which the fixture sets before a test and clears after it. Contents are compared by
 * record number, so a record that arrives under another number counts as a difference.
 * Parameterized tests cover the ways a copy can be stopped or refused, and there the destination
 * and the folder's names must come out unchanged.
 */
#include "platform/dbcopy/copy_database.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/btree/database.h"
#include "platform/btree/error_codes.h"
#include "platform/btree/file_format.h"
#include "platform/btree/node.h"
#include "platform/os/file_io.h"
#include "platform/os/os_test_support.h"

namespace zem::dbcopy {
namespace {

using zem::btree::Database;
using zem::btree::kOk;
using zem::btree::Record;
using zem::btree::Table;
using zem::btree::Value;

// ---- Reports ------------------------------------------------------------------

struct Report {
  uint32_t phase = 0;
  uint16_t status = 0;
  // Holds "<null>" when the block's TableName was null, so a null name and an empty one compare as
  // different.
  std::string table;
  friend bool operator==(const Report&, const Report&) = default;
};

// Found by GoogleTest through argument-dependent lookup, so a failed comparison of report lists
// prints readable triples instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Report& r) {
  return os << "{" << r.phase << ", " << r.status << ", '" << r.table << "'}";
}

// Records every report; `answer` (when set) decides the callback's answer.
struct Recorder {
  std::vector<Report> reports;
  // Left empty, it means that every report is answered with 1. It runs after the report has been
  // stored, so the report that a test stops on is in the list too.
  std::function<int(const Report&)> answer;
};

// CopyCallback carries no context argument and the block has no field for one, so the callback
// finds its Recorder here. It must be set before any copy that gets as far as reporting, because
// the callback dereferences it unchecked.
Recorder* recorder = nullptr;

// The library passes the same block for every step, so the fields are copied into a Report at
// once; a kept pointer would show only the latest step.
int RecordingCallback(CopyControlBlock* block) {
  Report r{block->Phase, block->Status, block->TableName == nullptr ? "<null>" : block->TableName};
  recorder->reports.push_back(r);
  return recorder->answer ? recorder->answer(r) : 1;
}

// The reports of finishing a new file after its last record.
std::vector<Report> FinishReports() {
  // One report for each of the four kFinish steps, in a file small enough that writing the index
  // is reported once. Step itself is not recorded, so the four compare as equal.
  return std::vector<Report>(4, Report{COPY_PHASE_FINISH, 0, ""});
}

// All reports have status 0; a test that expects one record to fail overwrites the status at that
// position.
std::vector<Report> RecordReports(const std::string& table, int count) {
  return std::vector<Report>(std::size_t(count), Report{COPY_PHASE_RECORD, 0, table});
}

// Joins the parts in the order given, so an expected list reads in the order of the copy's phases.
std::vector<Report> Concat(std::initializer_list<std::vector<Report>> parts) {
  std::vector<Report> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// ---- Fixtures -------------------------------------------------------------------

// clients(id int32, name text, code text): unique id, name, unique code.
Table Clients(uint8_t first_key) {
  // The caller picks the first key number so that two files can hold the same table under
  // different ones: Clients(1) uses keys 1, 2 and 3, Clients(10) uses 10, 11 and 12. The id index
  // comes first and is unique; merges in these tests pair records by it.
  Table t;
  t.name = "clients";
  t.columns = {{"id", btree::kKeyInt32}, {"name", btree::kKeyText}, {"code", btree::kKeyText}};
  // The sums below are of type int, and braces refuse a narrowing conversion, hence the casts back
  // to uint8_t.
  t.indexes = {{first_key, {0}, true},
               {uint8_t(first_key + 1), {1}, false},
               {uint8_t(first_key + 2), {2}, true}};
  return t;
}

// orders(id int32, client int32, amount float64): unique id, client.
Table Orders(uint8_t first_key) {
  // Orders(4) takes keys 4 and 5, directly after those of Clients(1), so both tables fit in one
  // file without sharing a key number.
  Table t;
  t.name = "orders";
  t.columns = {
      {"id", btree::kKeyInt32}, {"client", btree::kKeyInt32}, {"amount", btree::kKeyFloat64}};
  t.indexes = {{first_key, {0}, true}, {uint8_t(first_key + 1), {1}, false}};
  return t;
}

// Integer values are given as int64_t even though the id column is an int32 key.
std::vector<Value> Client(int id, const std::string& name, const std::string& code) {
  return {int64_t(id), name, code};
}

// Order(2) is id 102, client 2, amount 5.0. The offset of 100 keeps order ids apart from client
// ids, so a record filed under the wrong table would show.
std::vector<Value> Order(int id) { return {int64_t(100 + id), int64_t(id), id * 2.5}; }

// Every record of a file by number: table name and values.
using Contents = std::map<int32_t, std::pair<std::string, std::vector<Value>>>;

// Goes through the records themselves and not through an index. An unreadable record fails the
// calling test, so a file with a broken record needs its expected contents built another way. If
// the file does not open, the failure is noted and an empty map returned, since ASSERT cannot be
// used in a function that returns a value.
Contents ReadContents(const std::string& path) {
  std::unique_ptr<Database> db;
  EXPECT_EQ(Database::Open(path, false, &db), kOk);
  Contents contents;
  if (db == nullptr) return contents;
  EXPECT_EQ(db->ScanRecords([&](int32_t number, int status, const Record* record) {
    EXPECT_EQ(status, kOk) << "record " << number;
    if (record != nullptr) {
      contents[number] = {db->TableById(record->table_id)->name, record->values};
    }
    return true;
  }),
            kOk);
  return contents;
}

// Gives an empty string for a file that does not exist, which lets callers take a "before" picture
// without asking first.
std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Opening the stream truncates, so the file ends up holding exactly these bytes, whatever it held
// before.
void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Breaks the payload of one record in place: its column count (payload bytes
// 4..5 of the first chunk) becomes 0xFFFF, and the node's checksum is sealed
// again so that only the payload is bad.
void BreakRecordPayload(const std::string& path, int32_t number) {
  int fd = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  off_t size = ::lseek(fd, 0, SEEK_END);
  bool found = false;
  // Walks the nodes in file order, not down the tree, and ends before a node that would reach past
  // the end of the file. Setting found ends this loop as well as the inner one.
  for (uint32_t n = 0; btree::NodeOffset(n) + btree::kNodeSize <= uint64_t(size) && !found; ++n) {
    uint8_t node[btree::kNodeSize];
    ASSERT_EQ(::pread(fd, node, sizeof node, off_t(btree::NodeOffset(n))), ssize_t(sizeof node));
    btree::NodeLayout layout;
    // Record entries are looked for in level 0 nodes only; a node whose layout does not parse is
    // passed over.
    if (btree::NodeLevel(node) != 0 || !layout.Parse(node)) continue;
    for (int i = 0; i < layout.count(); ++i) {
      uint8_t* e = node + layout.offset(i);
      btree::EntryKey k = btree::KeyOfEntry(e);
      // A record may be spread over several chunks; the column count is in the first, so only
      // chunk 0 is of use here.
      if (k.key_number == btree::kKeyRecords && k.record == number && k.chunk == 0) {
        // Adds the data's offset to the writable pointer e, which gives a pointer that can be
        // written through.
        uint8_t* data = e + (btree::EntryData(e) - e);
        data[4] = 0xFF;
        data[5] = 0xFF;
        // Must follow the change and come before the write: with a stale checksum the whole node
        // would be bad, and its other records with it.
        btree::SealNode(node);
        ASSERT_EQ(::pwrite(fd, node, sizeof node, off_t(btree::NodeOffset(n))),
                  ssize_t(sizeof node));
        found = true;
        break;
      }
    }
  }
  ::close(fd);
  // A fatal failure here returns from this helper only; a caller that must not go on wraps the
  // call in ASSERT_NO_FATAL_FAILURE.
  ASSERT_TRUE(found) << "record " << number << " not found";
}

class CopyTest : public os::testing::FolderTest {
 protected:
  void SetUp() override {
    recorder = &recorder_;
    source_ = Path("source.dat");
    destination_ = Path("destination.dat");
  }
  // The Recorder is a member of the fixture and dies with it, so the global pointer must not
  // outlast the test.
  void TearDown() override { recorder = nullptr; }

  // Two tables, records interleaved: clients 1..6 under odd numbers, orders
  // 1..6 under even numbers; record 5 (client 3) deleted; next record 50.
  // Format 1, a 150-byte custom header and an extra key type.
  void BuildSource() {
    btree::CreateOptions options;
    options.format = 1;
    std::vector<uint8_t> custom(150);
    // The values wrap at 256 (index 36 gives 253, index 37 gives 4). As 7 is odd, no two of the
    // 150 bytes are equal, so a shifted or shortened header cannot compare as equal.
    for (std::size_t i = 0; i < custom.size(); ++i) custom[i] = uint8_t(i * 7 + 1);
    options.custom_header = custom;
    // No table here uses key 200, so this type can reach a copy only with the header, not by way
    // of creating the tables.
    options.key_types[200] = btree::kKeyInt64;
    std::unique_ptr<Database> db;
    ASSERT_EQ(Database::Create(source_, options, &db), kOk);
    Table clients = Clients(1), orders = Orders(4);
    ASSERT_EQ(db->CreateTable(&clients), kOk);
    ASSERT_EQ(db->CreateTable(&orders), kOk);
    // Client i gets record number 2i - 1 and order i gets 2i: client 6 is record 11, order 6 is
    // record 12.
    for (int i = 1; i <= 6; ++i) {
      std::string s = std::to_string(i);
      ASSERT_EQ(db->Insert(clients.id, Client(i, "name " + s, "S" + s), nullptr), kOk);
      ASSERT_EQ(db->Insert(orders.id, Order(i), nullptr), kOk);
    }
    // Number 5 is 2 * 3 - 1, client 3. Five clients and six orders remain, 11 records with a gap
    // that a copy has to keep.
    ASSERT_EQ(db->Delete(5), kOk);
    // Without this the next number would be 13. The jump to 50 shows whether a copy takes over the
    // source's numbering or merely continues after its highest record.
    ASSERT_EQ(db->SetNextRecord(50), kOk);
    ASSERT_EQ(db->Close(), kOk);
  }

  int Copy(uint32_t options) {
    // The braces zero the whole block, which gives TableName, Status and Phase their starting
    // values. The two names point into the fixture's strings, which stay alive and unchanged
    // during the call.
    CopyControlBlock block{};
    block.Size = sizeof block;
    block.SourceKind = 1;
    block.SourceName = source_.c_str();
    block.DestinationKind = 1;
    block.DestinationName = destination_.c_str();
    block.Callback = RecordingCallback;
    block.Options = options;
    return QDBCopyDatabase(&block);
  }

  // Sorted because a directory is listed in no fixed order. Names that begin with a dot are listed
  // too, so a staged file left behind makes a comparison fail.
  std::vector<std::string> FolderNames() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  void ExpectVerifiesClean(const std::string& path) {
    std::unique_ptr<Database> db;
    ASSERT_EQ(Database::Open(path, false, &db), kOk);
    // Compares the texts with an empty list rather than counting findings, so a failure prints
    // what Verify found.
    EXPECT_EQ(btree::FindingTexts(db->Verify()), std::vector<std::string>{});
  }

  Recorder recorder_;
  std::string source_;
  std::string destination_;
};

// 0x1F | 0x40 = 0x5F: records only, into a destination that must already exist.
const uint32_t kMerge = kCopyOptionsDefault | kCopyNoSchema;

// ---- New destination ---------------------------------------------------------------

TEST_F(CopyTest, CopiesSchemaAndRecordsIntoANewFile) {
  BuildSource();
  ASSERT_EQ(Copy(kCopyOptionsDefault), 0);

  // Records are reported a table at a time, in the order of the tables, although their numbers
  // alternate in the source.
  EXPECT_EQ(recorder_.reports, Concat({{{COPY_PHASE_INIT, 0, ""},
                                        {COPY_PHASE_SCHEMA, 0, "clients"},
                                        {COPY_PHASE_SCHEMA, 0, "orders"}},
                                       RecordReports("clients", 5),
                                       RecordReports("orders", 6),
                                       FinishReports(),
                                       {{COPY_PHASE_CLEANUP, 0, ""}}}));
  EXPECT_EQ(FolderNames(), (std::vector<std::string>{"destination.dat", "source.dat"}));
  EXPECT_EQ(ReadContents(destination_), ReadContents(source_));  // record numbers kept
  ExpectVerifiesClean(destination_);

  std::unique_ptr<Database> source, copy;
  ASSERT_EQ(Database::Open(source_, false, &source), kOk);
  ASSERT_EQ(Database::Open(destination_, false, &copy), kOk);
  // An ASSERT, since the loop below indexes both tables; the counts of columns and indexes are
  // guarded in the same way.
  ASSERT_EQ(copy->tables().size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const Table& a = source->tables()[i];
    const Table& b = copy->tables()[i];
    EXPECT_EQ(b.name, a.name);
    ASSERT_EQ(b.columns.size(), a.columns.size());
    for (std::size_t c = 0; c < a.columns.size(); ++c) {
      EXPECT_EQ(b.columns[c].name, a.columns[c].name);
      EXPECT_EQ(b.columns[c].type, a.columns[c].type);
    }
    ASSERT_EQ(b.indexes.size(), a.indexes.size());
    for (std::size_t x = 0; x < a.indexes.size(); ++x) {
      EXPECT_EQ(b.indexes[x].key_number, a.indexes[x].key_number);
      EXPECT_EQ(b.indexes[x].columns, a.indexes[x].columns);
      EXPECT_EQ(b.indexes[x].unique, a.indexes[x].unique);
    }
  }
  // The source's own counter, not 13, the number after its highest record.
  EXPECT_EQ(copy->next_record(), 50);
  EXPECT_EQ(copy->record_count(), 11);
  // Indexes were derived anew: lookups work in the copy.
  std::vector<int32_t> numbers;
  // Key 3 is the unique index on code, Clients(1) having started at 1. Client 6 holds "S6" and is
  // record 2 * 6 - 1 = 11.
  ASSERT_EQ(copy->FindByKey(3, {std::string("S6")}, &numbers), kOk);
  EXPECT_EQ(numbers, std::vector<int32_t>{11});

  const uint8_t* a = source->header_region();
  const uint8_t* b = copy->header_region();
  EXPECT_EQ(copy->pager().fields().custom_length, 150);
  EXPECT_EQ(std::memcmp(a, b, 150), 0) << "custom header";
  EXPECT_EQ(b[btree::kHdrFormat], 1);
  // Both pointers skip entry 0, so the comparison covers the types of keys 1 to
  // kHeaderKeyTypeCount.
  EXPECT_EQ(std::memcmp(a + btree::kHdrKeyTypes + 1, b + btree::kHdrKeyTypes + 1,
                        btree::kHeaderKeyTypeCount),
            0)
      << "key types";
  EXPECT_EQ(b[btree::kHdrKeyTypes + 200], btree::kKeyInt64);
}

// A source large enough is listed in two halves at once, the upper one on a
// second thread; the copy must be what one listing gives, also when a record
// that cannot be read lies in either half (then the halves are not taken
// apart, or the upper one is listed again).
TEST_F(CopyTest, ASourceListedInTwoHalvesCopiesAsOneListingWould) {
  // Gives 24000 records, clients under odd numbers and orders under even ones. Both broken numbers
  // are odd, so both are clients: 3001 is client 1501 and 20001 is client 10001, one on each side
  // of the middle at 12000.
  constexpr int kPairs = 12000;
  const int32_t broken_cases[] = {0, 3001, 20001};  // none, a lower and an upper record
  for (const int32_t broken : broken_cases) {
    SCOPED_TRACE("broken record " + std::to_string(broken));
    std::filesystem::remove(source_);
    std::filesystem::remove(destination_);
    // Filled from the numbers that Insert returns and not by reading the source back, because
    // ReadContents fails on a record that cannot be read.
    Contents expected;
    {
      std::unique_ptr<Database> db;
      ASSERT_EQ(Database::Create(source_, btree::CreateOptions{}, &db), kOk);
      Table clients = Clients(1), orders = Orders(4);
      ASSERT_EQ(db->CreateTable(&clients), kOk);
      ASSERT_EQ(db->CreateTable(&orders), kOk);
      for (int i = 1; i <= kPairs; ++i) {
        const std::string s = std::to_string(i);
        int32_t number = 0;
        ASSERT_EQ(db->Insert(clients.id, Client(i, "name " + s, "C" + s), &number), kOk);
        expected[number] = {"clients", Client(i, "name " + s, "C" + s)};
        ASSERT_EQ(db->Insert(orders.id, Order(i), &number), kOk);
        expected[number] = {"orders", Order(i)};
      }
      ASSERT_EQ(db->Close(), kOk);
    }
    if (broken != 0) {
      // The break must have worked before the copy runs; otherwise the case would go on with an
      // intact source.
      ASSERT_NO_FATAL_FAILURE(BreakRecordPayload(source_, broken));
      expected.erase(broken);
    }
    // The recorder lives as long as the test, so the reports of the case before would be counted
    // again below.
    recorder_.reports.clear();
    ASSERT_EQ(Copy(kCopyOptionsDefault), 0);
    const auto skipped = std::count_if(
        recorder_.reports.begin(), recorder_.reports.end(),
        [](const Report& r) { return r.phase == COPY_PHASE_RECORD && r.status != 0; });
    // Exactly one: a broken record that was reported by both listings, or by neither, fails here.
    EXPECT_EQ(skipped, broken != 0 ? 1 : 0);
    EXPECT_EQ(ReadContents(destination_), expected);
    ExpectVerifiesClean(destination_);
  }
}

// A new file's index entries are derived from the records, whatever the
// source's own index entries say: an entry the records do not explain (here
// in a unique index) is not copied, and one they need is there.
TEST_F(CopyTest, IndexEntriesComeFromTheRecordsNotFromTheSourcesIndex) {
  BuildSource();
  {
    std::unique_ptr<Database> db;
    ASSERT_EQ(Database::Open(source_, true, &db), kOk);
    const uint8_t stray_key[] = {'S', '9', '9'};
    // Enters code "S99" in the clients' unique code index (key 3) for record 2. That record is an
    // order, and no client holds this code, so no record explains the entry.
    ASSERT_EQ(
        db->tree().Insert(btree::EntryKey{3, stray_key, 3, 2, 0}, btree::kFlagLast, nullptr, 0),
        kOk);
    btree::Tree::Cursor cursor;
    ASSERT_EQ(db->tree().Seek(btree::KeyStart(5), &cursor), kOk);  // orders by client
    ASSERT_TRUE(cursor.valid());
    // The entry's bytes are copied out of the tree first, so the key given to Erase points into
    // memory that Erase does not change.
    const std::vector<uint8_t> first(cursor.entry(),
                                     cursor.entry() + btree::EntrySize(cursor.entry()));
    // The first entry under key 5 is the one with the lowest client value, 1. That is order 1,
    // record 2, which the lookup in the copy has to find again.
    ASSERT_EQ(db->tree().Erase(btree::KeyOfEntry(first.data())), kOk);
    ASSERT_EQ(db->Close(), kOk);
  }

  ASSERT_EQ(Copy(kCopyOptionsDefault), 0);
  EXPECT_EQ(ReadContents(destination_), ReadContents(source_));
  ExpectVerifiesClean(destination_);
  std::unique_ptr<Database> copy;
  ASSERT_EQ(Database::Open(destination_, false, &copy), kOk);
  std::vector<int32_t> numbers;
  ASSERT_EQ(copy->FindByKey(5, {int64_t(1)}, &numbers), kOk);
  EXPECT_EQ(numbers, std::vector<int32_t>{2});
  btree::Tree::Cursor cursor;
  // Record 0 and chunk 0 sort before any real entry with this key, so the cursor lands on an "S99"
  // entry if there is one, whatever record it names.
  ASSERT_EQ(copy->tree().Seek(btree::EntryKey{3, reinterpret_cast<const uint8_t*>("S99"), 3, 0, 0},
                              &cursor),
            kOk);
  // The cursor may well be valid and stand on the next entry in order; only a key 3 entry that
  // spells "S99" counts as copied.
  EXPECT_FALSE(cursor.valid() && cursor.key().key_number == 3 && cursor.key().key_length == 3 &&
               std::memcmp(cursor.key().key, "S99", 3) == 0);
}

TEST_F(CopyTest, UnreadableRecordIsReportedAndSkipped) {
  BuildSource();
  // Only the payload is bad, not the node around it, so the entry still tells which record it
  // belongs to.
  BreakRecordPayload(source_, 4);  // order 2, between two clients
  {
    std::unique_ptr<Database> db;
    ASSERT_EQ(Database::Open(source_, false, &db), kOk);
    Record record;
    // Makes sure the record really is unreadable in the source; otherwise the skip expected below
    // would prove nothing.
    EXPECT_NE(db->Get(4, &record), kOk);
  }

  ASSERT_EQ(Copy(kCopyOptionsDefault), 0);

  std::vector<Report> orders = RecordReports("orders", 6);
  orders[1].status = COPY_ERR_READ;  // the bad record keeps its table and its place
  EXPECT_EQ(recorder_.reports, Concat({{{COPY_PHASE_INIT, 0, ""},
                                        {COPY_PHASE_SCHEMA, 0, "clients"},
                                        {COPY_PHASE_SCHEMA, 0, "orders"}},
                                       RecordReports("clients", 5),
                                       orders,
                                       FinishReports(),
                                       {{COPY_PHASE_CLEANUP, 0, ""}}}));
  Contents copy = ReadContents(destination_);
  // The source's 11 records less the broken one. Number 4 stays unused, and the records after it
  // do not move up.
  EXPECT_EQ(copy.size(), 10u);
  EXPECT_EQ(copy.count(4), 0u);
  EXPECT_EQ(copy[2].second, Order(1));
  EXPECT_EQ(copy[3].second, Client(2, "name 2", "S2"));
  EXPECT_EQ(copy[6].second, Order(3));
  ExpectVerifiesClean(destination_);
}

// ---- Merge ---------------------------------------------------------------------------

// A destination of clients 1..5 (records 1..5, key numbers other than the
// source's) and an unrelated table notes (records 6..7).
void BuildMergeDestination(const std::string& path) {
  std::unique_ptr<Database> db;
  ASSERT_EQ(Database::Create(path, btree::CreateOptions{}, &db), kOk);
  // Keys 10 to 12, 20, and 30 to 31 differ from those of BuildSource, so a merge has to pair
  // tables by name and columns and not by key number.
  Table clients = Clients(10);
  Table notes;
  notes.name = "notes";
  notes.columns = {{"text", btree::kKeyText}};
  notes.indexes = {{20, {0}, true}};
  Table orders = Orders(30);
  ASSERT_EQ(db->CreateTable(&clients), kOk);
  ASSERT_EQ(db->CreateTable(&notes), kOk);
  ASSERT_EQ(db->CreateTable(&orders), kOk);
  // Codes begin with D here and with S in the sources, so the two sides collide only where a test
  // uses a D code on purpose. Five clients and two notes take numbers 1 to 7, so the next record
  // added becomes 8.
  for (int i = 1; i <= 5; ++i) {
    std::string s = std::to_string(i);
    ASSERT_EQ(db->Insert(clients.id, Client(i, "old " + s, "D" + s), nullptr), kOk);
  }
  ASSERT_EQ(db->Insert(notes.id, {std::string("first")}, nullptr), kOk);
  ASSERT_EQ(db->Insert(notes.id, {std::string("second")}, nullptr), kOk);
  ASSERT_EQ(db->Close(), kOk);
}

TEST_F(CopyTest, MergeUpdatesPresentKeysAndAddsTheRest) {
  BuildMergeDestination(destination_);
  {
    std::unique_ptr<Database> db;
    ASSERT_EQ(Database::Create(source_, btree::CreateOptions{}, &db), kOk);
    Table clients = Clients(1);
    ASSERT_EQ(db->CreateTable(&clients), kOk);
    for (int i = 4; i <= 8; ++i) {
      std::string s = std::to_string(i);
      ASSERT_EQ(db->Insert(clients.id, Client(i, "new " + s, "S" + s), nullptr), kOk);
    }
    // A new id whose code another destination record holds: adding fails.
    ASSERT_EQ(db->Insert(clients.id, Client(9, "new 9", "D1"), nullptr), kOk);
    // A present id whose new code another destination record holds: updating fails.
    ASSERT_EQ(db->Insert(clients.id, Client(2, "new 2", "D3"), nullptr), kOk);
    ASSERT_EQ(db->Close(), kOk);
  }
  // Read before the copy, then edited by hand into the result. Whatever is not edited, clients 1
  // to 3 and both notes, must come through the merge untouched.
  Contents expected = ReadContents(destination_);
  // Ids 4 and 5 exist already and keep their destination numbers. Ids 6 to 8 are new and get 8 to
  // 10, since the notes hold 6 and 7.
  expected[4].second = Client(4, "new 4", "S4");
  expected[5].second = Client(5, "new 5", "S5");
  expected[8] = {"clients", Client(6, "new 6", "S6")};
  expected[9] = {"clients", Client(7, "new 7", "S7")};
  expected[10] = {"clients", Client(8, "new 8", "S8")};

  ASSERT_EQ(Copy(kMerge), 0);

  std::vector<Report> records = RecordReports("clients", 7);
  // Reports follow the source's order: ids 4 to 8 are positions 0 to 4, id 9 with code D1 of
  // client 1 is position 5, and id 2 with code D3 of client 3 is position 6. Neither failure ends
  // the copy, which still returns 0.
  records[5].status = COPY_ERR_ADD;
  records[6].status = COPY_ERR_UPDATE;
  EXPECT_EQ(recorder_.reports,
            Concat({{{COPY_PHASE_INIT, 0, ""}, {COPY_PHASE_SCHEMA, 0, "clients"}},
                    records,
                    FinishReports(),
                    {{COPY_PHASE_CLEANUP, 0, ""}}}));
  EXPECT_EQ(ReadContents(destination_), expected);
  EXPECT_EQ(FolderNames(), (std::vector<std::string>{"destination.dat", "source.dat"}));
  ExpectVerifiesClean(destination_);
}

TEST_F(CopyTest, ReplacingADestinationGivesExactlyTheSourcesRecords) {
  BuildSource();
  // A destination that a merge would add to: the source's own records, and
  // a table the source does not have.
  std::filesystem::copy_file(source_, destination_);
  {
    std::unique_ptr<Database> db;
    ASSERT_EQ(Database::Open(destination_, true, &db), kOk);
    Table other = Orders(20);
    other.name = "other";
    ASSERT_EQ(db->CreateTable(&other), kOk);
    ASSERT_EQ(db->Close(), kOk);
  }
  // The source alone; nothing of the old destination may remain, not even a table that the source
  // does not have.
  Contents expected = ReadContents(source_);
  // Even with the schema transfer switched off, a replaced file gets it.
  ASSERT_EQ(Copy(kMerge | kCopyReplaceDestination), 0);
  EXPECT_EQ(ReadContents(destination_), expected);
  std::unique_ptr<Database> db;
  ASSERT_EQ(Database::Open(destination_, false, &db), kOk);
  EXPECT_EQ(db->FindTable("other"), nullptr);
  EXPECT_EQ(FolderNames(), (std::vector<std::string>{"destination.dat", "source.dat"}));
}

// A merge into a file without records goes in bulk, but must give what
// adding the records one by one gives: a source whose records share a key
// that is unique in the destination updates the first of them.
TEST_F(CopyTest, MergeIntoAFileWithoutRecordsAddsOrUpdatesAsOneByOne) {
  auto make = [](const std::string& path, bool unique,
                 const std::vector<std::pair<int, std::string>>& rows) {
    std::unique_ptr<Database> db;
    ASSERT_EQ(Database::Create(path, btree::CreateOptions{}, &db), kOk);
    Table t;
    t.name = "codes";
    t.columns = {{"code", btree::kKeyInt32}, {"text", btree::kKeyText}};
    // Only the uniqueness varies between the two files. The source may then hold code 1 twice
    // where the destination may not, and the merge must still accept the tables as matching.
    t.indexes = {{1, {0}, unique}};
    ASSERT_EQ(db->CreateTable(&t), kOk);
    for (const auto& [code, text] : rows) {
      ASSERT_EQ(db->Insert(t.id, {int64_t(code), text}, nullptr), kOk);
    }
    ASSERT_EQ(db->Close(), kOk);
  };
  struct Case {
    const char* name;
    std::vector<std::pair<int, std::string>> source;
    Contents expected;
  };
  // In the second case "one" becomes record 1 and "two" record 2; then "uno" finds code 1 present
  // and overwrites record 1. The source's number 3 does not appear in the result.
  const Case cases[] = {
      {"distinct keys: every record added",
       {{1, "one"}, {2, "two"}},
       {{1, {"codes", {int64_t(1), std::string("one")}}},
        {2, {"codes", {int64_t(2), std::string("two")}}}}},
      {"a key twice: the second updates the first",
       {{1, "one"}, {2, "two"}, {1, "uno"}},
       {{1, {"codes", {int64_t(1), std::string("uno")}}},
        {2, {"codes", {int64_t(2), std::string("two")}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(source_);
    std::filesystem::remove(destination_);
    make(source_, false, c.source);
    make(destination_, true, {});
    recorder_.reports.clear();
    ASSERT_EQ(Copy(kMerge), 0);
    EXPECT_EQ(ReadContents(destination_), c.expected);
    ExpectVerifiesClean(destination_);
  }
}

// A merge into a file without records numbers them anew a table at a time,
// the first table's first. Here the source numbers most of the second
// table's records before the first's, so that the leaves the first table's
// records begin in are the second's alone: every record must still arrive
// whole, under the number its table's turn gives it.
TEST_F(CopyTest, MergeIntoAFileWithoutRecordsNumbersThemATableAtATime) {
  auto make = [](const std::string& path, bool with_records) {
    std::unique_ptr<Database> db;
    ASSERT_EQ(Database::Create(path, btree::CreateOptions{}, &db), kOk);
    Table clients = Clients(1), orders = Orders(4);
    ASSERT_EQ(db->CreateTable(&clients), kOk);
    ASSERT_EQ(db->CreateTable(&orders), kOk);
    auto client = [&](int i) {
      const std::string s = std::to_string(i);
      // Names of over 150 characters make a client far larger than an order, so the two tables
      // fill the leaves at very different rates.
      ASSERT_EQ(db->Insert(clients.id, Client(i, std::string(150, 'n') + s, "C" + s), nullptr),
                kOk);
    };
    auto order = [&](int i) { ASSERT_EQ(db->Insert(orders.id, Order(i), nullptr), kOk); };
    // In the source, orders 1 to 400 take numbers 1 to 400, clients 1 to 300 take 401 to 700, and
    // the alternating pairs take 701 to 780. Without with_records all three loops are skipped and
    // the file has its tables only.
    for (int i = 1; with_records && i <= 400; ++i) order(i);
    for (int i = 1; with_records && i <= 300; ++i) client(i);
    for (int i = 301; with_records && i <= 340; ++i) {
      client(i);
      order(i + 100);
    }
    ASSERT_EQ(db->Close(), kOk);
  };
  make(source_, true);
  make(destination_, false);
  // The clients come first, in their order in the source, then the orders.
  Contents expected;
  // Runs on across both tables: the 340 clients get 1 to 340 and the 440 orders 341 to 780. The
  // map gives the source's records in ascending number, which is the order they must keep within a
  // table.
  int32_t next = 1;
  const Contents source = ReadContents(source_);
  for (const char* table : {"clients", "orders"}) {
    for (const auto& [number, record] : source) {
      if (record.first == table) expected[next++] = record;
    }
  }
  ASSERT_EQ(Copy(kMerge), 0);
  EXPECT_EQ(ReadContents(destination_), expected);
  ExpectVerifiesClean(destination_);
}

TEST_F(CopyTest, SchemaTransferIntoAnExistingFileCreatesMissingTables) {
  BuildSource();
  BuildMergeDestination(destination_);
  Contents expected = ReadContents(destination_);
  // Client 3 is left out because the source deleted it; the destination's own client 3 keeps "old
  // 3" and "D3".
  for (int i : {1, 2, 4, 5}) {
    std::string s = std::to_string(i);
    expected[i].second = Client(i, "name " + s, "S" + s);
  }
  expected[8] = {"clients", Client(6, "name 6", "S6")};
  // Client 6 took number 8, so orders 1 to 6 follow as 9 to 14.
  for (int i = 1; i <= 6; ++i) expected[8 + i] = {"orders", Order(i)};

  ASSERT_EQ(Copy(kCopyOptionsDefault), 0);

  EXPECT_EQ(recorder_.reports, Concat({{{COPY_PHASE_INIT, 0, ""},
                                        {COPY_PHASE_SCHEMA, 0, "clients"},
                                        {COPY_PHASE_SCHEMA, 0, "orders"}},
                                       RecordReports("clients", 5),
                                       RecordReports("orders", 6),
                                       FinishReports(),
                                       {{COPY_PHASE_CLEANUP, 0, ""}}}));
  EXPECT_EQ(ReadContents(destination_), expected);
  ExpectVerifiesClean(destination_);
}

// A destination whose orders table is missing or does not match the source's.
struct MismatchCase {
  const char* name;
  std::function<void(Table*)> change;  // null: no orders table at all
};

class MismatchTest : public CopyTest, public ::testing::WithParamInterface<MismatchCase> {};

// A table that fails does not end the copy by itself while the callback answers 1. The matching
// table's records are still handled, but the result is refused as a whole.
TEST_P(MismatchTest, TableIsReportedAndNothingIsPutInPlace) {
  BuildSource();
  {
    std::unique_ptr<Database> db;
    ASSERT_EQ(Database::Create(destination_, btree::CreateOptions{}, &db), kOk);
    Table clients = Clients(10);
    ASSERT_EQ(db->CreateTable(&clients), kOk);
    // An empty std::function tests as false, which is how the "Missing" case leaves the orders
    // table out.
    if (GetParam().change) {
      Table orders = Orders(20);
      GetParam().change(&orders);
      ASSERT_EQ(db->CreateTable(&orders), kOk);
      std::vector<Value> order = {int64_t(7), int64_t(1), 1.5};
      // The case with an extra column needs a fourth value; for the others the size is 3 already
      // and nothing is added.
      order.resize(orders.columns.size(), int64_t(0));
      // Gives the mismatched table a record of its own, so a copy that touched the table would
      // show in the comparison at the end.
      ASSERT_EQ(db->Insert(orders.id, order, nullptr), kOk);
    }
    ASSERT_EQ(db->Close(), kOk);
  }
  Contents before = ReadContents(destination_);

  ASSERT_EQ(Copy(kMerge), kCopySchemaFailed);

  // Entries 1 and 2 are read below and the rest is sliced from position 3, so a shorter list must
  // stop the test here.
  ASSERT_GE(recorder_.reports.size(), 3u);
  EXPECT_EQ(recorder_.reports[1], (Report{COPY_PHASE_SCHEMA, 0, "clients"}));
  EXPECT_EQ(recorder_.reports[2].phase, COPY_PHASE_SCHEMA);
  EXPECT_EQ(recorder_.reports[2].table, "orders");
  // Only that the status is an error is required; which code is used is left open.
  EXPECT_NE(recorder_.reports[2].status, 0);
  // The clients are still reported when the callback goes on, no record of
  // orders is; the incomplete copy is not put in place.
  EXPECT_EQ(std::vector<Report>(recorder_.reports.begin() + 3, recorder_.reports.end()),
            Concat({RecordReports("clients", 5), {{COPY_PHASE_CLEANUP, 0, ""}}}));
  // The five clients were handled in the staged copy alone, so none of them may show up here. No
  // finishing step was reported either.
  EXPECT_EQ(ReadContents(destination_), before);
}

INSTANTIATE_TEST_SUITE_P(
    Merge, MismatchTest,
    ::testing::Values(MismatchCase{"Missing", nullptr},
                      MismatchCase{"ExtraColumn",
                                   [](Table* t) {
                                     t->columns.push_back({"note", btree::kKeyInt32});
                                   }},
                      MismatchCase{"RenamedColumn", [](Table* t) { t->columns[2].name = "total"; }},
                      MismatchCase{"RetypedColumn",
                                   [](Table* t) { t->columns[1].type = btree::kKeyInt64; }}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Stops and failures leave the destination as it was ---------------------------------

struct StopCase {
  const char* name;
  uint32_t phase;  // the callback answers 0 to the nth report of this phase
  // Counted from 1 among the reports of that phase only.
  int nth;
  bool merge;  // into an existing destination (else a new one)
};

class StopTest : public CopyTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopTest, DestinationIsLeftAsItWas) {
  const StopCase& c = GetParam();
  BuildSource();
  // The destination is a byte copy of the source, so a merge finds each record's key present and
  // reports all 11 of them.
  if (c.merge) std::filesystem::copy_file(source_, destination_);
  std::string before = ReadBytes(destination_);
  std::vector<std::string> names = FolderNames();
  int seen = 0;
  // The phase is tested first, so seen counts reports of the chosen phase only. The nth of them is
  // answered with 0, all others with 1.
  recorder_.answer = [&](const Report& r) { return r.phase == c.phase && ++seen == c.nth ? 0 : 1; };

  EXPECT_EQ(Copy(c.merge ? kMerge : kCopyOptionsDefault), kCopyStopped);

  ASSERT_GE(recorder_.reports.size(), 2u);
  EXPECT_EQ(recorder_.reports.back(), (Report{COPY_PHASE_CLEANUP, 0, ""}));
  // The report just before the clean-up must belong to the phase that was stopped.
  EXPECT_EQ(recorder_.reports.end()[-2].phase, c.phase) << "nothing reported after the stop";
  // A further report of the same phase after the stop would have raised seen above nth.
  EXPECT_EQ(seen, c.nth);
  EXPECT_EQ(FolderNames(), names);
  if (c.merge) {
    // Compared byte by byte, which is stricter than comparing records: even a rewritten header
    // would fail.
    EXPECT_EQ(ReadBytes(destination_), before);
  } else {
    EXPECT_FALSE(std::filesystem::exists(destination_));
  }
}

// Record 11 is the last one, 5 clients and 6 orders. This small source gives one report for each
// finishing step, so finish reports 1, 3 and 4 are the writing of the index, the check and the
// move.
INSTANTIATE_TEST_SUITE_P(
    Copy, StopTest,
    ::testing::Values(StopCase{"NewAtInit", COPY_PHASE_INIT, 1, false},
                      StopCase{"NewAtSecondSchema", COPY_PHASE_SCHEMA, 2, false},
                      StopCase{"NewAtThirdRecord", COPY_PHASE_RECORD, 3, false},
                      StopCase{"NewAtLastRecord", COPY_PHASE_RECORD, 11, false},
                      StopCase{"MergeAtInit", COPY_PHASE_INIT, 1, true},
                      StopCase{"MergeAtFirstSchema", COPY_PHASE_SCHEMA, 1, true},
                      StopCase{"MergeAtThirdRecord", COPY_PHASE_RECORD, 3, true},
                      StopCase{"MergeAtLastRecord", COPY_PHASE_RECORD, 11, true},
                      StopCase{"NewWhileWritingTheIndex", COPY_PHASE_FINISH, 1, false},
                      StopCase{"NewBeforeMovingIntoPlace", COPY_PHASE_FINISH, 4, false},
                      StopCase{"MergeBeforeTheCheck", COPY_PHASE_FINISH, 3, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A file that appears at the destination during the copy is never replaced.
TEST_F(CopyTest, NewDestinationThatAppearedMeanwhileIsKept) {
  BuildSource();
  int records = 0;
  recorder_.answer = [&](const Report& r) {
    // The destination did not exist when the copy began, so this stands for another program
    // creating the file while records are still being copied.
    if (r.phase == COPY_PHASE_RECORD && ++records == 3) WriteBytes(destination_, "other");
    return 1;
  };

  EXPECT_EQ(Copy(kCopyOptionsDefault), kCopyWriteFailed);

  EXPECT_EQ(recorder_.reports.back().phase, COPY_PHASE_CLEANUP);
  // The copy failed after its last record, so the clean-up report carries an error status, unlike
  // the clean-up after a stop, which has 0.
  EXPECT_NE(recorder_.reports.back().status, 0);
  EXPECT_EQ(ReadBytes(destination_), "other");
  EXPECT_EQ(FolderNames(), (std::vector<std::string>{"destination.dat", "source.dat"}));
}

// The staged file vanishes halfway through a merge: the final check fails and
// the destination keeps its old content.
TEST_F(CopyTest, MergeFailingAtTheEndLeavesTheDestinationAsItWas) {
  BuildSource();
  BuildMergeDestination(destination_);
  std::string before = ReadBytes(destination_);
  int records = 0;
  int removed = 0;
  recorder_.answer = [&](const Report& r) {
    // Acts once, at the third record, when the staged file exists and more records are still to
    // come.
    if (r.phase == COPY_PHASE_RECORD && ++records == 3) {
      for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
        if (entry.path().filename().string().starts_with(".destination.dat.copy-")) {
          // On POSIX systems removing the name leaves an open descriptor working, so the copy can
          // write on and notices the loss only when it needs the file by name.
          std::filesystem::remove(entry.path());
          ++removed;
        }
      }
    }
    return 1;
  };

  EXPECT_EQ(Copy(kMerge), kCopyWriteFailed);

  // Also guards the test itself: had the staged file another name, nothing would be removed and
  // the merge would simply succeed.
  EXPECT_EQ(removed, 1) << "the staged file lies beside the destination";
  EXPECT_EQ(recorder_.reports.back().phase, COPY_PHASE_CLEANUP);
  EXPECT_NE(recorder_.reports.back().status, 0);
  EXPECT_EQ(ReadBytes(destination_), before);
  EXPECT_EQ(FolderNames(), (std::vector<std::string>{"destination.dat", "source.dat"}));
}

// The staged copy is synced while it is checked: a sync that fails keeps it
// from taking the destination's name, new or merged into.
TEST_F(CopyTest, AStagedCopyTheDiskDidNotTakeIsNotPutInPlace) {
  // Fails the sync of the staged copy through a descriptor opened to read
  // it: the one that runs while the copy is checked.
  struct FailStagedSync : os::IoHook {
    // The value returned is the error the call is to fail with, and 0 lets it go ahead. The sync
    // of the descriptor used for writing passes, so only the one made during the check fails.
    int Before(const os::IoEvent& e) override {
      // The sync may run on another thread than the check, so the map is used under the lock in
      // both hooks.
      std::lock_guard<std::mutex> hold(guard);
      const auto read_only = read_only_staged.find(e.fd);
      return e.call == os::IoCall::kSyncFile && read_only != read_only_staged.end() &&
                     read_only->second
                 ? EIO
                 : 0;
    }
    void After(const os::IoEvent& e) override {
      if (e.call != os::IoCall::kOpen) return;
      std::lock_guard<std::mutex> hold(guard);
      // Written at every open, for other files too: descriptor numbers are used again after a
      // close, and an old "true" would otherwise fail the sync of an unrelated file.
      read_only_staged[e.fd] = (e.open_flags & O_ACCMODE) == O_RDONLY &&
                               e.path.find(".destination.dat.copy-") != std::string::npos;
    }
    std::mutex guard;
    std::map<int, bool> read_only_staged;
  };
  for (const bool merge : {false, true}) {
    SCOPED_TRACE(merge ? "merge" : "new file");
    // Both rounds share one folder, so the second must not find the files of the first.
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      std::filesystem::remove(entry.path());
    }
    BuildSource();
    if (merge) BuildMergeDestination(destination_);
    const std::string before = merge ? ReadBytes(destination_) : "";
    FailStagedSync hook;
    // Set around the copy alone, so building and reading the files is not affected. It has to be
    // taken off before hook goes out of scope at the end of the round.
    os::SetIoHookForTesting(&hook);
    const int result = Copy(merge ? kMerge : kCopyOptionsDefault);
    os::SetIoHookForTesting(nullptr);
    EXPECT_EQ(result, kCopyWriteFailed);
    EXPECT_EQ(merge ? ReadBytes(destination_) : "", before);
    // For a new file this is the real check, since both contents compared above are empty: neither
    // the destination nor a staged file may be there.
    EXPECT_EQ(FolderNames(), merge ? (std::vector<std::string>{"destination.dat", "source.dat"})
                                   : (std::vector<std::string>{"source.dat"}));
  }
}

// ---- Opening ------------------------------------------------------------------------------

struct OpenCase {
  const char* name;
  const char* source;  // "database", "missing" or "garbage"
  // "missing", "missing-folder", "garbage", "held" (by a writer) or "read" (by
  // a reader: a merge into it would rename its result over the file the
  // reader holds, as a second merge would over the first's result)
  const char* destination;
  uint32_t options;
  // Expected in the first report; result is what the call itself returns.
  uint16_t status;
  int result;
};

class OpenTest : public CopyTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(OpenTest, FailureIsReportedAndNothingChanges) {
  const OpenCase& c = GetParam();
  // Made into strings because == on two const char pointers would compare addresses and not text.
  std::string source(c.source), destination(c.destination);
  if (source == "database") BuildSource();
  if (source == "garbage") WriteBytes(source_, std::string(9000, 'x'));
  if (destination == "missing-folder") destination_ = Path("missing/destination.dat");
  if (destination == "garbage") WriteBytes(destination_, std::string(9000, 'y'));
  // Keeps the destination open until the test ends, so the copy meets a file in use. In the "read"
  // case it is a reader despite its name.
  std::unique_ptr<Database> writer;
  if (destination == "held") {
    BuildMergeDestination(destination_);
    ASSERT_EQ(Database::Open(destination_, true, &writer), kOk);
  }
  if (destination == "read") {
    BuildMergeDestination(destination_);
    ASSERT_EQ(Database::Open(destination_, false, &writer), kOk);
  }
  // Taken after all the files have been set up, so any difference later comes from the copy.
  std::vector<std::string> names = FolderNames();

  EXPECT_EQ(Copy(c.options), c.result);

  // When opening fails, the report of it is followed by the clean-up and nothing else. The
  // clean-up has status 0, since the error was already reported.
  EXPECT_EQ(recorder_.reports,
            (std::vector<Report>{{COPY_PHASE_INIT, c.status, ""}, {COPY_PHASE_CLEANUP, 0, ""}}));
  EXPECT_EQ(FolderNames(), names);
}

// With the default options a missing destination is created, so the case of merging into a missing
// one fails only because kMerge asks for an existing file.
INSTANTIATE_TEST_SUITE_P(
    Copy, OpenTest,
    ::testing::Values(OpenCase{"SourceMissing", "missing", "missing", kCopyOptionsDefault,
                               COPY_ERR_SOURCE_OPEN, kCopySourceFailed},
                      OpenCase{"SourceNotADatabase", "garbage", "missing", kCopyOptionsDefault,
                               COPY_ERR_SOURCE_OPEN, kCopySourceFailed},
                      OpenCase{"DestinationFolderMissing", "database", "missing-folder",
                               kCopyOptionsDefault, COPY_ERR_DEST_OPEN, kCopyDestinationFailed},
                      OpenCase{"MergeIntoMissingDestination", "database", "missing", kMerge,
                               COPY_ERR_DEST_OPEN, kCopyDestinationFailed},
                      OpenCase{"DestinationNotADatabase", "database", "garbage", kMerge,
                               COPY_ERR_DEST_OPEN, kCopyDestinationFailed},
                      OpenCase{"DestinationHeldByAWriter", "database", "held", kMerge,
                               COPY_ERR_DEST_OPEN, kCopyDestinationFailed},
                      OpenCase{"DestinationHeldByAReader", "database", "read", kMerge,
                               COPY_ERR_DEST_OPEN, kCopyDestinationFailed}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CopyTest, BadBlockIsRefusedWithoutReports) {
  BuildSource();
  CopyControlBlock block{};
  block.Size = sizeof block;
  block.SourceName = source_.c_str();
  block.DestinationName = destination_.c_str();
  block.Callback = RecordingCallback;
  EXPECT_EQ(QDBCopyDatabase(nullptr), kCopyBadBlock);
  // Each refused block is a fresh copy with one field changed, so the changes do not add up from
  // one check to the next.
  CopyControlBlock wrong_size = block;
  // 62 is the size of the packed block that the header speaks of; Size must hold
  // sizeof(CopyControlBlock), which is larger with 64-bit pointers.
  wrong_size.Size = 62;
  EXPECT_EQ(QDBCopyDatabase(&wrong_size), kCopyBadBlock);
  CopyControlBlock no_callback = block;
  no_callback.Callback = nullptr;
  EXPECT_EQ(QDBCopyDatabase(&no_callback), kCopyBadBlock);
  CopyControlBlock no_destination = block;
  no_destination.DestinationName = nullptr;
  EXPECT_EQ(QDBCopyDatabase(&no_destination), kCopyBadBlock);
  // Not even a clean-up is reported: a block that is refused never reaches the callback, which may
  // itself be the null field.
  EXPECT_TRUE(recorder_.reports.empty());
  EXPECT_FALSE(std::filesystem::exists(destination_));
}

}  // namespace
}  // namespace zem::dbcopy
