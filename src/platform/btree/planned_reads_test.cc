/*
 * Checks that a list of nodes read ahead by a second thread reaches the caller as direct diskread
 * calls would give it. The fixture writes a file in which a misplaced node shows in its bytes, and
 * opens it read-only. One test compares results and bytes entry by entry; the other destroys the
 * reader early.
 */
#include "platform/btree/planned_reads.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "platform/btree/database.h"
#include "platform/btree/engine_api.h"
#include "platform/btree/error_codes.h"
#include "platform/btree/file_format.h"
#include "platform/os/os_test_support.h"

namespace zem::btree {
namespace {

class PlannedReadsTest : public os::testing::FolderTest {
 protected:
  // A database file whose nodes past the root each hold their own number
  // in every byte pair, `nodes` nodes in all; open in cb_.
  void SetUp() override {
    path_ = Path("reads.dat");
    std::unique_ptr<Database> db;
    ASSERT_EQ(Database::Create(path_, CreateOptions{}, &db), kOk);
    ASSERT_EQ(db->Close(), kOk);
    std::fstream file(path_, std::ios::in | std::ios::out | std::ios::binary);
    // Node 0 stays as Create wrote it, since _bopen still has to open the file.
    for (uint32_t n = 1; n < kNodes; ++n) {
      std::vector<uint16_t> image(kNodeSize / 2, uint16_t(n));
      file.seekp(std::streamoff(NodeOffset(n)));
      file.write(reinterpret_cast<const char*>(image.data()), std::streamsize(kNodeSize));
    }
    file.close();
    ASSERT_EQ(_bopen(&cb_, path_.c_str(), kOpenRead, 1), 0);
  }
  void TearDown() override { mclose(&cb_); }

  // With 512 slots in the ring, index 512 reuses the slot of index 0, so slots are refilled within
  // one list.
  static constexpr uint32_t kNodes = 1400;  // more than the reads hold ahead
  std::string path_;
  DbControlBlock cb_{};
};

TEST_F(PlannedReadsTest, NodesComeInTheListsOrderAsDiskreadGivesThem) {
  std::vector<int32_t> ascending(kNodes);
  std::iota(ascending.begin(), ascending.end(), 0);
  std::vector<int32_t> shuffled = ascending;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(3));
  std::vector<int32_t> repeated;
  // The nodes run 5 to 13 and start again at 5: a run ends at the step back, or earlier at the
  // limit of 8 nodes a read.
  for (int i = 0; i < 3000; ++i) repeated.push_back(int32_t(5 + i % 9));
  // Nodes 1399 and 1400 are neighbours and may share one read that comes back short: 1399 must
  // still succeed, and 9 must follow the failure.
  std::vector<int32_t> past_end = {7, 8, int32_t(kNodes) - 1, int32_t(kNodes), 9};
  const std::vector<std::pair<const char*, std::vector<int32_t>>> lists = {
      {"every node in file order", ascending},
      {"every node in random order", shuffled},
      {"a few neighbours again and again", repeated},
      {"a node past the end", past_end},
  };
  for (const auto& [what, list] : lists) {
    SCOPED_TRACE(what);
    PlannedReads reads(&cb_, list);
    for (std::size_t i = 0; i < list.size(); ++i) {
      NodeRecord got{}, expected{};
      const int rc = reads.Next(&got);
      ASSERT_EQ(rc, diskread(&cb_, &expected, list[i])) << "node " << list[i];
      if (rc == kOk) {
        ASSERT_EQ(std::memcmp(got.bytes, expected.bytes, sizeof got.bytes), 0) << list[i];
      }
    }
    NodeRecord after{};
    EXPECT_EQ(reads.Next(&after), kErrNodeRange) << "past the end of the list";
  }
}

TEST_F(PlannedReadsTest, LeftBeforeTheEndItStopsItsReads) {
  std::vector<int32_t> list;
  // 28000 entries: with none taken, the reader can get no further than index 511 before it waits
  // for room, and the destructor must wake it.
  for (int round = 0; round < 20; ++round) {
    for (uint32_t n = 0; n < kNodes; ++n) list.push_back(int32_t(n));
  }
  for (std::size_t taken : {std::size_t(0), std::size_t(1), std::size_t(700)}) {
    PlannedReads reads(&cb_, list);
    NodeRecord node{};
    for (std::size_t i = 0; i < taken; ++i) ASSERT_EQ(reads.Next(&node), kOk);
  }  // each destructor returns without waiting for the rest of the list
}

}  // namespace
}  // namespace zem::btree
