#include "platform/btree/node_cache.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/btree/error_codes.h"

namespace zem::btree {
namespace {

// A write as the file would see it: the first node and the node each image
// holds (every test image is filled with its node's number).
struct Write {
  uint32_t first;
  std::vector<int> contents;
  bool operator==(const Write&) const = default;
};

class NodeCacheTest : public ::testing::Test {
 protected:
  NodeCacheTest()
      : cache_(
            64,
            [this](uint32_t n, uint8_t* image) {
              writes_.push_back(Write{n, {image[0]}});
              return kOk;
            },
            [this](uint32_t first, uint8_t* const* images, int count) {
              Write w{first, {}};
              for (int i = 0; i < count; ++i) w.contents.push_back(images[i][0]);
              writes_.push_back(w);
              return kOk;
            }) {}

  void AddDirty(uint32_t n) {
    uint8_t* image = nullptr;
    ASSERT_EQ(cache_.Insert(n, &image), kOk);
    std::memset(image, int(n), kNodeSize);
    cache_.MarkDirty(n);
  }
  static std::vector<int> Range(int from, int to) {
    std::vector<int> v;
    for (int n = from; n < to; ++n) v.push_back(n);
    return v;
  }

  std::vector<Write> writes_;
  NodeCache cache_;
};

// An evicted dirty node goes out with its dirty neighbours in one write; a
// neighbour the current operation holds is left dirty (its caller may still
// be changing it) and goes out with the flush.
TEST_F(NodeCacheTest, EvictionWritesDirtyNeighboursButNotThoseInUse) {
  for (uint32_t n = 0; n < 64; ++n) AddDirty(n);
  cache_.BeginOperation();
  ASSERT_NE(cache_.Find(40), nullptr);
  cache_.MarkDirty(40);
  uint8_t* image = nullptr;
  ASSERT_EQ(cache_.Insert(100, &image), kOk);  // evicts node 0
  EXPECT_EQ(writes_, (std::vector<Write>{{0, Range(0, 40)}}));
  EXPECT_EQ(cache_.Find(0), nullptr);
  EXPECT_NE(cache_.Find(39), nullptr) << "written neighbours stay cached";

  writes_.clear();
  ASSERT_EQ(cache_.FlushAll(), kOk);
  EXPECT_EQ(writes_, (std::vector<Write>{{40, Range(40, 64)}}));
}

TEST_F(NodeCacheTest, AFailedWriteEvictsNothing) {
  NodeCache cache(
      64, [](uint32_t, uint8_t*) { return kErrDiskFull; },
      [](uint32_t, uint8_t* const*, int) { return kErrDiskFull; });
  for (uint32_t n = 0; n < 64; ++n) {
    uint8_t* image = nullptr;
    ASSERT_EQ(cache.Insert(n, &image), kOk);
    cache.MarkDirty(n);
  }
  cache.BeginOperation();
  uint8_t* image = nullptr;
  EXPECT_EQ(cache.Insert(100, &image), kErrDiskFull);
  for (uint32_t n = 0; n < 64; ++n) EXPECT_NE(cache.Find(n), nullptr) << n;
  EXPECT_EQ(cache.Find(100), nullptr);
}

}  // namespace
}  // namespace zem::btree
