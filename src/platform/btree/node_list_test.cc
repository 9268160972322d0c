// NodeList: every element and every search gives what a plain vector of the
// same numbers gives, whatever runs the numbers make.
#include "platform/btree/node_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <random>
#include <vector>

namespace zem::btree {
namespace {

TEST(NodeListTest, HoldsWhatAVectorHoldsWhateverItsRuns) {
  std::vector<int32_t> ascending(1000);
  for (std::size_t i = 0; i < ascending.size(); ++i) ascending[i] = int32_t(i + 5);
  std::vector<int32_t> scattered = ascending;
  std::shuffle(scattered.begin(), scattered.end(), std::mt19937(3));
  // Runs of 30 broken by a skipped number, as leaves between internal nodes.
  std::vector<int32_t> broken;
  for (int32_t n = 0; broken.size() < 700; ++n) {
    if (n % 31 != 30) broken.push_back(n);
  }
  // Runs that end exactly at, and just past, the 64-element blocks.
  std::vector<int32_t> blocks;
  for (int32_t run : {64, 65, 63, 1, 128}) {
    const int32_t first = int32_t(blocks.size()) * 2 + 1000;
    for (int32_t i = 0; i < run; ++i) blocks.push_back(first + i);
  }
  const std::vector<std::vector<int32_t>> lists = {
      {}, {7}, ascending, scattered, broken, blocks, {INT32_MAX - 1, INT32_MAX, 0, 1, 1, 1, -1, 0}};
  for (const std::vector<int32_t>& nodes : lists) {
    SCOPED_TRACE(testing::Message() << nodes.size() << " nodes");
    const NodeList list(nodes);
    ASSERT_EQ(list.size(), nodes.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) ASSERT_EQ(list[i], nodes[i]) << "at " << i;
    for (std::size_t i = 0; i < nodes.size(); i += 17) {
      const auto first = std::find(nodes.begin() + i, nodes.end(), nodes[i]) - nodes.begin();
      EXPECT_EQ(list.Find(nodes[i], i), std::size_t(first));
    }
    EXPECT_EQ(list.Find(-7), list.size());
  }
}

}  // namespace
}  // namespace zem::btree
