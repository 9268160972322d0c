// ScanForLosses: the records that only index entries still name, told apart
// from records that have chunks, below and past the header's next record
// number (a damaged header, or damaged record numbers).
#include "job/salvage_scan.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <set>
#include <string>

#include "platform/btree/database.h"
#include "platform/btree/file_format.h"
#include "platform/os/os_test_support.h"
#include "rebuild/rebuild_test_support.h"

namespace zem::job {
namespace {

class SalvageScanTest : public os::testing::FolderTest {};

TEST_F(SalvageScanTest, IndexOnlyRecordsAreFoundBelowAndPastTheNextRecordNumber) {
  constexpr int kRecords = 40;
  struct Case {
    const char* what;
    int32_t next_record;  // written into the header; 0: left as it is
  };
  const Case cases[] = {
      {"a sound header", 0},
      {"a header whose next record number is too low", 11},
      {"a header whose next record number is far too high", INT32_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = Path("sample.dat");
    std::filesystem::remove(path);
    rebuild::testing::MakeSample(path, kRecords);
    // Records 7 and 30 lose their chunks; their index entries stay.
    {
      std::unique_ptr<btree::Database> db;
      ASSERT_EQ(btree::Database::Open(path, true, &db), btree::kOk);
      for (int32_t number : {7, 30}) {
        ASSERT_EQ(db->tree().Erase(btree::EntryKey{btree::kKeyRecords, nullptr, 0, number, 0}),
                  btree::kOk);
      }
      ASSERT_EQ(db->Close(), btree::kOk);
    }
    if (c.next_record != 0) {
      const int fd = ::open(path.c_str(), O_RDWR);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::pwrite(fd, &c.next_record, 4, off_t(btree::kHdrNextRecord)), 4);
      ::close(fd);
    }
    std::set<int32_t> rescued;
    SalvageScan scan;
    ASSERT_EQ(ScanForLosses(
                  path,
                  [&](const RescuedRecord& r) {
                    rescued.insert(r.record);
                    return 0;
                  },
                  &scan),
              btree::kOk);
    EXPECT_EQ(scan.no_chunks, (std::map<int32_t, std::string>{{7, "clients"}, {30, "clients"}}));
    EXPECT_TRUE(scan.complete);
    // Past a next record number that is too low, every record is rescued.
    EXPECT_EQ(rescued.size(), c.next_record == 11 ? std::size_t(kRecords - 10 - 1) : 0u);
  }
}

}  // namespace
}  // namespace zem::job
