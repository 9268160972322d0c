#include "rebuild/leaf_order.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "platform/btree/coding.h"
#include "platform/btree/engine_api.h"
#include "platform/btree/file_format.h"
#include "platform/btree/node.h"
#include "rebuild/rebuild_run_test_support.h"
#include "rebuild/rebuild_test_support.h"

namespace zem::rebuild {
namespace {

using namespace testing;
namespace fs = std::filesystem;

using LeafOrderTest = RebuildRunTest;

std::optional<LeafPlan> PlanOf(const std::string& path, std::size_t memory = kLeafPlanMemory) {
  btree::DbControlBlock cb{};
  EXPECT_EQ(btree::_bopen(&cb, path.c_str(), btree::kOpenRead, 1), 0);
  std::optional<LeafPlan> plan = PlanLeafOrder(
      &cb, [] { return true; }, memory);
  btree::mclose(&cb);
  return plan;
}

// So little memory for the plan's first keys that the leaves are planned
// along the tree.
constexpr std::size_t kTooLittle = 64;

// The leaves along the chain from the leftmost one, which a sound file's
// tree keeps in key order.
std::vector<int32_t> ChainOf(const std::string& path) {
  btree::DbControlBlock cb{};
  EXPECT_EQ(btree::_bopen(&cb, path.c_str(), btree::kOpenRead, 1), 0);
  btree::NodeRecord node;
  std::vector<int32_t> chain;
  EXPECT_EQ(btree::noderead(&cb, &node, int32_t(cb.rootNode)), 0);
  while (btree::NodeRecordLevel(node) != 0) {
    EXPECT_EQ(btree::noderead(&cb, &node, int32_t(btree::NodeRecordDownLink(node))), 0);
  }
  for (int32_t n = btree::NodeRecordNumber(node);;) {
    chain.push_back(n);
    n = int32_t(btree::NodeRecordNextLeaf(node));
    if (n < 0 || btree::noderead(&cb, &node, n) != 0) break;
  }
  btree::mclose(&cb);
  return chain;
}

uint32_t RootOf(const std::string& path) {
  btree::DbControlBlock cb{};
  EXPECT_EQ(btree::_bopen(&cb, path.c_str(), btree::kOpenRead, 1), 0);
  const uint32_t root = cb.rootNode;
  btree::mclose(&cb);
  return root;
}

uint32_t NodesIn(const std::string& path) {
  return uint32_t((fs::file_size(path) - btree::NodeOffset(0)) / btree::kNodeSize);
}

TEST_F(LeafOrderTest, ASoundFileIsTakenAlongItsChainAndWrittenAsTheSortWritesIt) {
  MakeSample(source_, 6000, 7);
  std::optional<LeafPlan> plan = PlanOf(source_);
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->leaves, ChainOf(source_));
  EXPECT_EQ(plan->leaves.size() + std::size_t(plan->other_nodes), NodesIn(source_));

  ASSERT_EQ(Run(false), 0);
  const std::string planned = FileBytes(temporary_);
  const int32_t found = node_stage_.found_records;
  fs::remove(temporary_);
  // Planned along the tree, which leads through every leaf.
  std::optional<LeafPlan> along = PlanOf(source_, kTooLittle);
  ASSERT_TRUE(along.has_value());
  EXPECT_TRUE(along->along_tree);
  EXPECT_EQ(
      std::size_t(along->tree_leaves) + along->leaves.size() + std::size_t(along->other_nodes),
      NodesIn(source_));
  leaf_plan_memory_ = kTooLittle;
  ASSERT_EQ(Run(false), 0);
  leaf_plan_memory_ = kLeafPlanMemory;
  EXPECT_EQ(node_stage_.nodes_read, int32_t(NodesIn(source_)));
  EXPECT_TRUE(FileBytes(temporary_) == planned) << "the rebuild along the tree wrote another file";
  fs::remove(temporary_);
  // A free node that fails its checksum holds nothing, but the leaves can no
  // longer be planned: this run sorts.
  std::vector<uint8_t> garbage(btree::kNodeSize, 0x5A);
  btree::Store16(garbage.data() + btree::kNodeLevel, btree::kLevelFree);
  WriteNode(source_, NodesIn(source_), garbage);
  ASSERT_FALSE(PlanOf(source_).has_value());
  ASSERT_EQ(Run(false), 0);
  EXPECT_EQ(node_stage_.found_records, found);
  EXPECT_TRUE(FileBytes(temporary_) == planned) << "the planned rebuild wrote another file";
}

// The entry `i` of a node image (negative: from the end).
uint8_t* EntryOf(std::vector<uint8_t>& node, int i) {
  btree::NodeLayout layout;
  EXPECT_TRUE(layout.Parse(node.data()));
  return const_cast<uint8_t*>(layout.entry(node.data(), i < 0 ? layout.count() + i : i));
}

// Copies entry `from` of leaf `a` over entry `to` of leaf `b` (the two of the
// same size) and seals `b` again.
void CopyEntry(const std::string& path, uint32_t a, int from, uint32_t b, int to) {
  std::vector<uint8_t> source = ReadNode(path, a);
  std::vector<uint8_t> target = ReadNode(path, b);
  const uint8_t* e = EntryOf(source, from);
  uint8_t* over = EntryOf(target, to);
  ASSERT_EQ(btree::EntrySize(e), btree::EntrySize(over));
  std::copy(e, e + btree::EntrySize(e), over);
  btree::SealNode(target.data());
  WriteNode(path, b, target);
}

// Changes the leftmost node above the leaves, given it and where its second
// child's number lies, and seals it again.
void ChangeLeftmostParent(const std::string& path,
                          const std::function<void(uint8_t* node, uint8_t* second)>& change) {
  uint32_t n = RootOf(path);
  std::vector<uint8_t> node = ReadNode(path, n);
  while (btree::NodeLevel(node.data()) > 1) {
    n = btree::NodeDownLink(node.data());
    node = ReadNode(path, n);
  }
  change(node.data(), const_cast<uint8_t*>(btree::EntryData(EntryOf(node, 0))));
  btree::SealNode(node.data());
  WriteNode(path, n, node);
}

// Lines of a run that do not name node `n`.
std::vector<std::string> LinesWithout(const std::vector<std::string>& lines, uint32_t n) {
  std::vector<std::string> kept;
  for (const std::string& line : lines) {
    if (line.find("node " + std::to_string(n)) == std::string::npos &&
        line.find("Node " + std::to_string(n)) == std::string::npos) {
      kept.push_back(line);
    }
  }
  return kept;
}

TEST_F(LeafOrderTest, LeavesThatDoNotKeepApartAreSortedAsIfNeverPlanned) {
  // Each damage leaves every node sealed and every leaf's layout sound.
  using Damage = std::function<void(const std::string& path, const std::vector<int32_t>& chain)>;
  struct Case {
    const char* what;
    Damage damage;
    bool planned;  // whether the plan sees the overlap only as the leaves are taken
    bool along;    // the same for a plan along the tree, which breaks as they are taken
  };
  const std::vector<Case> cases = {
      {"a stale copy of a leaf beyond the last node",
       [](const std::string& path, const std::vector<int32_t>& chain) {
         WriteNode(path, NodesIn(path), ReadNode(path, uint32_t(chain[chain.size() / 2])));
       },
       false, true},
      {"a leaf whose last entry is the next leaf's first",
       [](const std::string& path, const std::vector<int32_t>& chain) {
         // The first two leaves hold entries of the unique key, all of one size.
         CopyEntry(path, uint32_t(chain[1]), 0, uint32_t(chain[0]), -1);
       },
       true, true},
      {"a leaf that holds an entry twice",
       [](const std::string& path, const std::vector<int32_t>& chain) {
         CopyEntry(path, uint32_t(chain[0]), 1, uint32_t(chain[0]), 0);
       },
       false, false},
      {"a tree that leads through two leaves in the wrong order",
       [](const std::string& path, const std::vector<int32_t>&) {
         ChangeLeftmostParent(path, [](uint8_t* node, uint8_t* second) {
           const uint32_t first = btree::NodeDownLink(node);
           btree::SetNodeDownLink(node, btree::Load32(second));
           btree::Store32(second, first);
         });
       },
       true, true},
      {"a tree that leads to a leaf twice, and so not to the next",
       [](const std::string& path, const std::vector<int32_t>&) {
         ChangeLeftmostParent(path, [](uint8_t* node, uint8_t* second) {
           btree::Store32(second, btree::NodeDownLink(node));
         });
       },
       true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(source_);
    MakeSample(source_, 3000);
    ASSERT_TRUE(PlanOf(source_).has_value());
    c.damage(source_, ChainOf(source_));
    EXPECT_EQ(PlanOf(source_).has_value(), c.planned);

    ASSERT_EQ(Run(false), 0);
    const std::string taken = FileBytes(temporary_);
    const std::vector<std::string> lines = run_lines_;
    const NodeStageCounts counts = node_stage_;
    fs::remove(temporary_);
    // Planned along the tree, which the taking finds broken.
    EXPECT_EQ(PlanOf(source_, kTooLittle).has_value(), c.along);
    leaf_plan_memory_ = kTooLittle;
    ASSERT_EQ(Run(false), 0);
    leaf_plan_memory_ = kLeafPlanMemory;
    EXPECT_TRUE(FileBytes(temporary_) == taken) << "the file differs from the one planned by keys";
    EXPECT_EQ(run_lines_, lines);
    fs::remove(temporary_);
    // A free node that fails its checksum: this run sorts from the start.
    const uint32_t garbage_node = NodesIn(source_);
    std::vector<uint8_t> garbage(btree::kNodeSize, 0x5A);
    btree::Store16(garbage.data() + btree::kNodeLevel, btree::kLevelFree);
    WriteNode(source_, garbage_node, garbage);
    ASSERT_EQ(Run(false), 0);
    EXPECT_TRUE(FileBytes(temporary_) == taken) << "the file differs from the sorted one";
    EXPECT_EQ(LinesWithout(lines, garbage_node), LinesWithout(run_lines_, garbage_node));
    EXPECT_EQ(counts.found_records, node_stage_.found_records);
    EXPECT_EQ(counts.conflicts.size(), node_stage_.conflicts.size());
    fs::remove(temporary_);
  }
}

// The leaves along the tree, taken a part at a time, are those of one walk
// of the whole tree, where the tree is sound and where the walk stops early
// (the file ends before some of its internal nodes).
TEST_F(LeafOrderTest, TheLeavesAlongTheTreeComeTheSameInPartsOfAnySize) {
  MakeSample(source_, 6000, 7);
  const std::vector<int32_t> chain = ChainOf(source_);
  ASSERT_GT(chain.size(), 50u);
  const std::string cut = source_ + ".cut";
  fs::copy_file(source_, cut);
  fs::resize_file(cut, btree::NodeOffset(NodesIn(source_) / 2));
  for (const std::string& path : {source_, cut}) {
    SCOPED_TRACE(path);
    auto walk = [&](std::size_t part) {
      btree::DbControlBlock cb{};
      EXPECT_EQ(btree::_bopen(&cb, path.c_str(), btree::kOpenRead, 1), 0);
      LeavesAlongTree along(&cb);
      std::vector<int32_t> leaves;
      for (std::vector<int32_t> got = along.Next(part); !got.empty(); got = along.Next(part)) {
        EXPECT_LE(got.size(), part);
        leaves.insert(leaves.end(), got.begin(), got.end());
      }
      btree::mclose(&cb);
      return leaves;
    };
    const std::vector<int32_t> whole = walk(SIZE_MAX);
    if (path == source_) {
      EXPECT_EQ(whole, chain);
    } else {
      EXPECT_LT(whole.size(), chain.size()) << "the walk stops where the file ends";
      EXPECT_GT(whole.size(), 0u);
    }
    for (std::size_t part : {std::size_t(1), std::size_t(7), chain.size() / 2}) {
      EXPECT_EQ(walk(part), whole) << "parts of " << part;
    }
  }
}

}  // namespace
}  // namespace zem::rebuild
