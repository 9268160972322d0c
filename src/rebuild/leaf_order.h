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
// next one's first key is seen as the leaves are taken.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "platform/btree/engine_records.h"

namespace zem::rebuild {

struct LeafPlan {
  std::vector<int32_t> leaves;  // every leaf of the file, by first key
  int32_t other_nodes = 0;      // the nodes that are not leaves
};

// Reads every node of the file open in `source` (native byte order) in file
// order and plans the leaves by their first keys: none when a node cannot be
// read or fails its checksum, a leaf would not go into a new file whole and
// in order (TakesWholeInOrder), two leaves start with the same key, the plan
// would take more memory than its bound (a file of some millions of
// records), or `keep_going` answers false (asked every few hundred nodes).
// Reads nothing into any other file and reports nothing.
std::optional<LeafPlan> PlanLeafOrder(btree::DbControlBlock* source,
                                      const std::function<bool()>& keep_going);

// The leaves that the tree of the file open in `source` leads to, in key
// order, from its root: where a compact's walk along the leaf chain is to
// go, so that the leaves can be read ahead. Stops, with the leaves found so
// far, at a node that cannot be read, fails its checksum, does not parse, is
// out of step with its parent's level or is met twice. The chain walk stays
// the judge: it reads a leaf the plan did not expect on its own.
std::vector<int32_t> LeavesAlongTree(btree::DbControlBlock* source);

}  // namespace zem::rebuild
