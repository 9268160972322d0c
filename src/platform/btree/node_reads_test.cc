/*
 * Checks two ways of reading many nodes, a planned list and a scan split into parts, against
 * diskread as the reference. The fixture creates a database through the engine, closes it, and
 * overwrites the nodes after the first with number patterns, so a node delivered in the wrong
 * place fails a byte comparison. Each test then reads that file through the shared control block.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "platform/btree/database.h"
#include "platform/btree/engine_api.h"
#include "platform/btree/error_codes.h"
#include "platform/btree/file_format.h"
#include "platform/btree/node_scan.h"
#include "platform/btree/planned_reads.h"
#include "platform/os/os_test_support.h"

namespace zem::btree {
namespace {

class NodeReadsTest : public os::testing::FolderTest {
 protected:
  // A database file whose nodes past the root each hold their own number
  // in every byte pair, `nodes` nodes in all; open in cb_.
  void SetUp() override {
    path_ = Path("reads.dat");
    std::unique_ptr<Database> db;
    ASSERT_EQ(Database::Create(path_, CreateOptions{}, &db), kOk);
    ASSERT_EQ(db->Close(), kOk);
    std::fstream file(path_, std::ios::in | std::ios::out | std::ios::binary);
    for (uint32_t n = 1; n < kNodes; ++n) {
      // Two bytes per number keep all 1400 nodes distinct: with one byte, nodes 44 and 300 would
      // look alike.
      std::vector<uint16_t> image(kNodeSize / 2, uint16_t(n));
      file.seekp(std::streamoff(NodeOffset(n)));
      file.write(reinterpret_cast<const char*>(image.data()), std::streamsize(kNodeSize));
    }
    // Buffered writes must reach the file before the engine opens it.
    file.close();
    ASSERT_EQ(_bopen(&cb_, path_.c_str(), kOpenRead, 1), 0);
  }
  void TearDown() override { mclose(&cb_); }

  static constexpr uint32_t kNodes = 1400;  // more than the reads hold ahead
  std::string path_;
  DbControlBlock cb_{};
};

TEST_F(NodeReadsTest, NodesComeInTheListsOrderAsDiskreadGivesThem) {
  std::vector<int32_t> ascending(kNodes);
  std::iota(ascending.begin(), ascending.end(), 0);
  std::vector<int32_t> shuffled = ascending;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(3));
  std::vector<int32_t> repeated;
  for (int i = 0; i < 3000; ++i) repeated.push_back(int32_t(5 + i % 9));
  // Node 1399 is the last valid one and 1400 the first beyond it; the 9 after it shows that a
  // failed read does not end the list.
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
      // Codes are compared too, so a bad node must fail just as diskread fails.
      ASSERT_EQ(rc, diskread(&cb_, &expected, list[i])) << "node " << list[i];
      if (rc == kOk) {
        ASSERT_EQ(std::memcmp(got.bytes, expected.bytes, sizeof got.bytes), 0) << list[i];
      }
    }
    NodeRecord after{};
    EXPECT_EQ(reads.Next(&after), kErrNodeRange) << "past the end of the list";
  }
}

TEST_F(NodeReadsTest, LeftBeforeTheEndItStopsItsReads) {
  std::vector<int32_t> list;
  for (int round = 0; round < 20; ++round) {
    for (uint32_t n = 0; n < kNodes; ++n) list.push_back(int32_t(n));
  }
  // Stops before the first read, after one, and halfway through the first of 20 rounds, with most
  // of the 28000 entries still unread.
  for (std::size_t taken : {std::size_t(0), std::size_t(1), std::size_t(700)}) {
    PlannedReads reads(&cb_, list);
    NodeRecord node{};
    for (std::size_t i = 0; i < taken; ++i) ASSERT_EQ(reads.Next(&node), kOk);
  }  // each destructor returns without waiting for the rest of the list
}

TEST_F(NodeReadsTest, AScanInPartsSeesEveryNodeOnceInFileOrderWithinEachPart) {
  for (int parts : {1, 2, 3, 4}) {
    SCOPED_TRACE(parts);
    std::vector<int> seen(kNodes, 0);
    // Sized for the largest part count; slots of unused parts keep their initial values, so the
    // final comparison holds for every count.
    std::vector<int32_t> last(4, -1);
    std::vector<bool> in_order(4, true);
    std::mutex guard;
    ASSERT_EQ(ScanStoredNodes(&cb_, parts,
                              [&](int part, int32_t n, const uint8_t* image, bool checksum_ok) {
                                // Parts may call back concurrently. Even separate elements of
                                // in_order need the lock, since vector<bool> packs them into
                                // shared words.
                                std::lock_guard<std::mutex> hold(guard);
                                NodeRecord expected{};
                                EXPECT_EQ(diskread(&cb_, &expected, n), kOk);
                                EXPECT_EQ(std::memcmp(image, expected.bytes, kNodeSize), 0) << n;
                                // The patterns are written without sealing, so the flag is
                                // compared with NodeChecksumOk instead of being expected true.
                                EXPECT_EQ(checksum_ok, NodeChecksumOk(image, cb_.byteOrder)) << n;
                                ++seen[std::size_t(n)];
                                // Starting from -1 lets node 0 pass, and a repeated node counts as
                                // out of order.
                                if (n <= last[std::size_t(part)])
                                  in_order[std::size_t(part)] = false;
                                last[std::size_t(part)] = n;
                                return true;
                              }),
              kOk);
    EXPECT_EQ(seen, std::vector<int>(kNodes, 1));
    EXPECT_EQ(in_order, std::vector<bool>(4, true));
  }
  std::atomic<int> visits{0};
  EXPECT_EQ(
      ScanStoredNodes(&cb_, 2, [&](int, int32_t, const uint8_t*, bool) { return ++visits < 10; }),
      kOk);
  // The tenth visit answers false, but other visits may already be under way, so the bound is a
  // loose 700; stopping early still returns kOk.
  EXPECT_LT(visits.load(), int(kNodes) / 2) << "a visit that answers false stops every part";
}

}  // namespace
}  // namespace zem::btree
