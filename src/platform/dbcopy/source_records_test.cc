#include "platform/dbcopy/source_records.h"

#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <vector>

#include "platform/btree/error_codes.h"
#include "platform/os/file_io.h"
#include "platform/os/os_test_support.h"

namespace zem::dbcopy {

static bool operator==(const SourceRecord& a, const SourceRecord& b) {
  return a.number == b.number && a.table_id == b.table_id && a.status == b.status;
}

namespace {

// The compact list gives back exactly what was appended, in order: records
// aside (unreadable, or of no table) among the others, steps of every size
// and direction, table ids large and small.
TEST(SourceRecordListTest, GivesBackWhatWasAppended) {
  const std::vector<SourceRecord> appended = {
      {1, 7, 0},       {2, 7, 0},         {3, 0, btree::kErrChecksum}, {200, 4000000000u, 0},
      {201, 0, 0},     {INT32_MAX, 7, 0}, {INT32_MIN, 9, 0},           {-5, 0, btree::kErrCorrupt},
      {1000000, 9, 0},
  };
  SourceRecordList list;
  for (const SourceRecord& r : appended) list.Append(r);
  EXPECT_EQ(list.size(), appended.size());
  std::vector<SourceRecord> read;
  for (const SourceRecord& r : list) read.push_back(r);
  EXPECT_EQ(read, appended);

  // The counts per table are those of the records read back, the ones
  // aside under the table they were given after listing.
  list.aside()[0].table_id = 7;
  std::map<uint32_t, std::size_t> counted, told;
  for (const SourceRecord& r : list) ++counted[r.table_id];
  for (const auto& [id, count] : list.TableCounts()) told[id] += count;
  EXPECT_EQ(told, counted);
  EXPECT_EQ(told[7], 4u);

  list.clear();
  EXPECT_EQ(list.size(), 0u);
  EXPECT_FALSE(list.begin() != list.end());
}

// Records enough for the stream to pass what a list holds in memory: steps
// short and long, three tables, now and then one aside.
SourceRecord Nth(int i) {
  const int32_t number = i * 2 + (i % 7 == 0 ? 500 : 0);
  if (i % 100000 == 0) return SourceRecord{number, 0, btree::kErrChecksum};
  return SourceRecord{number, uint32_t(1 + i % 3), btree::kOk};
}
constexpr int kSpilledRecords = 3000000;

// The records of `list` against Nth(0), Nth(1), ...; how many matched before
// the first that did not.
int MatchingRecords(const SourceRecordList& list) {
  int i = 0;
  for (const SourceRecord& r : list) {
    if (!(r == Nth(i))) break;
    ++i;
  }
  return i;
}

class SourceRecordSpillTest : public os::testing::FolderTest {
 protected:
  void Fill(SourceRecordList* list) {
    for (int i = 0; i < kSpilledRecords; ++i) list->Append(Nth(i));
  }
};

TEST_F(SourceRecordSpillTest, AListLargerThanItHoldsGivesBackWhatWasAppended) {
  struct Case {
    const char* what;
    std::string folder;
    bool spills;
  };
  const Case cases[] = {
      {"a folder for its file", folder_.path(), true},
      {"a folder that does not exist: held in memory", Path("missing"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SourceRecordList list;
    list.SpillInto(c.folder);
    Fill(&list);
    EXPECT_EQ(list.spilled_bytes() > 0, c.spills);
    EXPECT_EQ(MatchingRecords(list), kSpilledRecords);
    EXPECT_EQ(MatchingRecords(list), kSpilledRecords) << "read a second time";
    EXPECT_EQ(list.status(), btree::kOk);
    std::size_t counted = 0;
    for (const auto& [id, count] : list.TableCounts()) counted += count;
    EXPECT_EQ(counted, std::size_t(kSpilledRecords));
  }
}

// A write of the list's file that fails keeps the bytes in memory; a read
// that fails ends the reading early, which the list tells.
TEST_F(SourceRecordSpillTest, AFailedWriteKeepsTheRecordsAndAFailedReadIsTold) {
  struct Fail : os::IoHook {
    os::IoCall call;
    explicit Fail(os::IoCall c) : call(c) {}
    int Before(const os::IoEvent& event) override { return event.call == call ? EIO : 0; }
  };
  {
    Fail writes(os::IoCall::kWrite);
    SourceRecordList list;
    list.SpillInto(folder_.path());
    os::SetIoHookForTesting(&writes);
    Fill(&list);
    os::SetIoHookForTesting(nullptr);
    EXPECT_EQ(list.spilled_bytes(), 0u);
    EXPECT_EQ(MatchingRecords(list), kSpilledRecords);
    EXPECT_EQ(list.status(), btree::kOk);
  }
  {
    Fail reads(os::IoCall::kRead);
    SourceRecordList list;
    list.SpillInto(folder_.path());
    Fill(&list);
    ASSERT_GT(list.spilled_bytes(), 0u);
    os::SetIoHookForTesting(&reads);
    const int matched = MatchingRecords(list);
    os::SetIoHookForTesting(nullptr);
    EXPECT_LT(matched, kSpilledRecords);
    EXPECT_EQ(list.status(), btree::kErrIo);
  }
}

}  // namespace
}  // namespace zem::dbcopy
