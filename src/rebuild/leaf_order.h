// The order in which a rebuild can take the source's leaves so that the new
// file receives every entry in key order.
//
// A rebuild reads every leaf, in file order, and must sort what it finds:
// the tree and the chain that would lead through the leaves in key order are
// not trusted. But when every node passes its checksum and the leaves' key
// ranges do not overlap (a file whose header or upper levels were damaged,
// or a sound one being reorganised), the leaves themselves tell the order:
// taken by their first keys they hand over the entries exactly as the sort
// would, so the new file can be written as they come, as a compact writes it.
// The plan holds each leaf's first key only: that each leaf ends below the
// next one's first key is seen as the leaves are taken. A file with more
// leaves than those keys may take in memory is planned along its own tree
// instead: where the tree leads through every leaf once, in order, that is
// the order the first keys give; where it does not, the taking sees it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "platform/btree/engine_records.h"
#include "platform/btree/node.h"

namespace zem::rebuild {

struct LeafPlan {
  // The leaves to take, in order: every leaf of the file by first key; with
  // along_tree, the leaves without entries, taken after the `tree_leaves`
  // others, which are taken as the file's tree leads to them.
  std::vector<int32_t> leaves;
  bool along_tree = false;
  int64_t tree_leaves = 0;
  int32_t other_nodes = 0;  // the nodes that are not leaves
};

// Reads every node of the file open in `source` (native byte order) in file
// order and plans the leaves by their first keys, or along the tree when
// their first keys would take more memory than the plan's bound (a file of
// some millions of records): none when a node cannot be read or fails its
// checksum, a leaf would not go into a new file whole and in order
// (TakesWholeInOrder), two leaves start with the same key, or `keep_going`
// answers false (asked every few hundred nodes). Reads nothing into any
// other file and reports nothing. `memory` bounds what the first keys take,
// for each half of the file.
inline constexpr std::size_t kLeafPlanMemory = std::size_t(12) << 20;
std::optional<LeafPlan> PlanLeafOrder(btree::DbControlBlock* source,
                                      const std::function<bool()>& keep_going,
                                      std::size_t memory = kLeafPlanMemory);

// The leaves that the tree of the file open in `source` leads to, in key
// order, from its root, a part at a time: where a compact's walk along the
// leaf chain is to go, so that the leaves can be read ahead. Stops, with the
// leaves found so far, at a node that cannot be read, fails its checksum,
// does not parse, is out of step with its parent's level or is met twice.
// The chain walk stays the judge: it reads a leaf the plan did not expect on
// its own. Holds a bit per node of the file and a node per level.
class LeavesAlongTree {
 public:
  explicit LeavesAlongTree(btree::DbControlBlock* source);
  // The next leaves, at most `most`; none once the walk has ended.
  std::vector<int32_t> Next(std::size_t most);

 private:
  // An internal node being walked, and the child to take next (-1: the one
  // its down link names).
  struct Frame {
    btree::NodeRecord node;
    btree::NodeLayout layout;
    int level = 0;
    int next_child = -1;
  };
  // Goes on with `node`, at `level`; false where the walk must stop.
  bool Enter(const btree::NodeRecord& node, int level);

  btree::DbControlBlock* source_;
  std::vector<bool> met_;
  std::vector<Frame> path_;  // from the root down
  int32_t lone_leaf_ = -1;   // a root that is a leaf, until it is given
};

}  // namespace zem::rebuild
