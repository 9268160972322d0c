// The transfer stage over the real copy library and real files.
#include <gtest/gtest.h>

#include <filesystem>

#include "channel/channel_test_support.h"
#include "job/transfer_stage.h"
#include "platform/btree/database.h"
#include "platform/btree/node.h"
#include "rebuild/rebuild_test_support.h"
#include "resources/resource_ids.h"
#include "settings/job_paths.h"
#include "settings/rebuild_settings.h"

namespace zem::job {
namespace {

using namespace btree;
namespace fs = std::filesystem;

// A source with the given tables ("name", record count), records numbered in
// table order, each ~60 bytes.
void MakeSource(const std::string& path, const std::vector<std::pair<std::string, int>>& tables) {
  std::unique_ptr<Database> db;
  // A failed ASSERT returns from MakeSource alone; the calling test goes on.
  ASSERT_EQ(Database::Create(path, CreateOptions{}, &db), kOk);
  uint8_t key = 1;
  for (const auto& [name, count] : tables) {
    Table t;
    t.name = name;
    t.columns = {{"id", kKeyInt32}, {"text", kKeyText}};
    // Each table takes the next key number, since index entries are told apart by key number
    // across the whole file.
    t.indexes = {{key++, {0}, true}};
    ASSERT_EQ(db->CreateTable(&t), kOk);
    for (int i = 0; i < count; ++i) {
      ASSERT_EQ(db->Insert(t.id, {int64_t(i), std::string(50, char('a' + i % 26))}, nullptr), kOk);
    }
  }
  ASSERT_EQ(db->Close(), kOk);
}

// Leaves the copy function alone, so the library's own QDBCopyDatabase runs on files in dir_; a
// test that replaces it must put it back itself.
class TransferWithCopyTest : public channel::testing::ChannelTest {
 protected:
  void SetUp() override {
    ChannelTest::SetUp();
    source_ = (dir_ / "source.dat").string();
    destination_ = (dir_ / "destination.dat").string();
    TransferCounters = TransferCountersRecord{};
    settings::RebuildSettings.TransferSchema = 1;
  }
  uint16_t Run() {
    uint16_t rc = RunTransferStage(source_.c_str(), destination_.c_str());
    channel::testing::DrainAll(view_);
    lines_ = view_.Lines(res::IDC_LOG_LIST);
    return rc;
  }
  std::string source_, destination_;
  std::vector<std::string> lines_;
};

// A's total is logged when B's first record arrives. No table follows B, so its total comes with
// the first finishing step, ahead of that step's own line.
TEST_F(TransferWithCopyTest, TablesTotalsAndCounters) {
  MakeSource(source_, {{"A", 45}, {"B", 2}});
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(lines_, std::vector<std::string>({
                        "Source and destination files are sucessfully initialized...",
                        "Schema for table 'A' transferred.",
                        "Schema for table 'B' transferred.",
                        "Transferring records for table 'A'...",
                        "Total of 45 records read, 45 records transferred for table 'A'...",
                        "Transferring records for table 'B'...",
                        "Total of 2 records read, 2 records transferred for table 'B'...",
                        "Writing the index of the new file...",
                        "Saving the new file to disk...",
                        "Checking the new file...",
                        "Putting the new file in place...",
                    }));
  EXPECT_EQ(TransferCounters.TotalRead, 47);
  // 40 is posted once, at A's 41st report; B's two records never reach the interval of 20.
  int forties = int(std::count(view_.ops().begin(), view_.ops().end(), "text 20004       40"));
  EXPECT_EQ(forties, 1);
  EXPECT_EQ(rebuild::testing::ReadRecords(destination_), rebuild::testing::ReadRecords(source_));
}

TEST_F(TransferWithCopyTest, AnUnreadableRecordIsSkipped) {
  MakeSource(source_, {{"A", 30}});
  // Damage one record's payload and re-seal its node: only that record is bad.
  std::vector<uint32_t> internal, leaves;
  rebuild::testing::ClassifyNodes(source_, &internal, &leaves);
  bool damaged = false;
  for (uint32_t n : leaves) {
    std::vector<uint8_t> node = rebuild::testing::ReadNode(source_, n);
    NodeLayout layout;
    ASSERT_TRUE(layout.Parse(node.data()));
    for (int i = 0; i < layout.count() && !damaged; ++i) {
      uint8_t* e = node.data() + layout.offset(i);
      // Index entries carry record numbers as well, so the key number must be checked along with
      // the record.
      if (e[kEntryKeyNumber] == kKeyRecords && EntryRecord(e) == 10) {
        // A record entry has no key bytes, so its data starts here, with the table id stored low
        // byte first. An id of 1, for example, would become 126.
        e[kEntryKey] ^= 0x7F;  // the table id no longer names a table
        damaged = true;
      }
    }
    if (damaged) {
      SealNode(node.data());
      rebuild::testing::WriteNode(source_, n, node);
      break;
    }
  }
  ASSERT_TRUE(damaged);
  EXPECT_EQ(Run(), 0);
  EXPECT_TRUE(std::find(lines_.begin(), lines_.end(), "Error reading record. Record skipped...") !=
              lines_.end());
  // The failed record counts as read: 30 read less 1 skipped gives 29. It is reported under table
  // A with a read error, not as a record of no table.
  EXPECT_TRUE(std::find(lines_.begin(), lines_.end(),
                        "Total of 30 records read, 29 records transferred for table 'A'...") !=
              lines_.end());
  EXPECT_EQ(lines_.back(), "Putting the new file in place...");
  EXPECT_EQ(rebuild::testing::ReadRecords(destination_).size(), 29u);
}

TEST_F(TransferWithCopyTest, AFailingSchemaStopsTheCopy) {
  MakeSource(source_, {{"A", 5}, {"B", 5}});
  {
    std::unique_ptr<Database> db;
    ASSERT_EQ(Database::Create(destination_, CreateOptions{}, &db), kOk);
    Table a;
    a.name = "A";
    a.columns = {{"id", kKeyInt32}, {"text", kKeyText}};
    // The same columns and key number as MakeSource gives its first table, so A fits the source
    // and only B is missing.
    a.indexes = {{1, {0}, true}};
    ASSERT_EQ(db->CreateTable(&a), kOk);
    ASSERT_EQ(db->Close(), kOk);
  }
  // The destination holds table A without records, so equality at the end means that none of A's
  // five was merged.
  auto records_before = rebuild::testing::ReadRecords(destination_);
  settings::RebuildSettings.TransferSchema = 0;  // a merge
  EXPECT_NE(Run(), 0);
  settings::RebuildSettings.TransferSchema = 1;
  EXPECT_TRUE(std::find(lines_.begin(), lines_.end(),
                        "Error transferring schema for table 'B'...") != lines_.end());
  EXPECT_TRUE(channel::CancelEvent.IsSet());
  EXPECT_EQ(rebuild::testing::ReadRecords(destination_), records_before);
}

// Presses Cancel, as the operator would, when the copy reports its 100th record.
int record_reports = 0;
int CancelAtTheHundredthRecord(dbcopy::CopyControlBlock* record) {
  // Counts record reports only, as && stops at any other phase. The event is set before the report
  // is passed on, so the 100th is answered 0 and not counted.
  if (record->Phase == dbcopy::COPY_PHASE_RECORD && ++record_reports == 100) {
    channel::CancelEvent.Set();
  }
  return CopyProgressCallback(record);
}
int CopyWithCancel(dbcopy::CopyControlBlock* block) {
  // Replaces the callback RunTransferStage put in the block; the wrapper still ends in
  // CopyProgressCallback.
  block->Callback = &CancelAtTheHundredthRecord;
  return dbcopy::QDBCopyDatabase(block);
}

TEST_F(TransferWithCopyTest, CancelInTheRecordStage) {
  MakeSource(source_, {{"A", 2000}});
  record_reports = 0;
  SetCopyFunctionForTesting(&CopyWithCancel);
  uint16_t rc = Run();
  // The fixture does not restore the copy function, so a later test would otherwise still run with
  // the cancelling callback.
  SetCopyFunctionForTesting(nullptr);
  EXPECT_NE(rc, 0) << "the copy library reports the stop";
  EXPECT_EQ(TransferCounters.TotalRead, 99) << "the report after the cancel is not counted";
  EXPECT_FALSE(fs::exists(destination_)) << "nothing half-written is left";
  // The total is logged although the copy stopped early, because RunTransferStage closes the last
  // table once the copy returns.
  EXPECT_EQ(std::count(lines_.begin(), lines_.end(),
                       "Total of 99 records read, 99 records transferred for table 'A'..."),
            1);
}

}  // namespace
}  // namespace zem::job
