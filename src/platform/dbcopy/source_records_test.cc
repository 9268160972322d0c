#include "platform/dbcopy/source_records.h"

#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <vector>

#include "platform/btree/error_codes.h"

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

}  // namespace
}  // namespace zem::dbcopy
