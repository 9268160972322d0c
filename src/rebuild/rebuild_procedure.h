// Rebuild of one database file's index tree into a new file beside it, under
// the source's name with the extension "$$$".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/btree/engine_records.h"
#include "rebuild/leaf_order.h"
#include "rebuild/node_stage_counts.h"

namespace zem::rebuild {

// Rebuilds the file at `path` into its temporary file. With `compact` zero
// every node of the source is read in file order and every leaf's entries are
// added; otherwise the leaf chain is walked in key order from the leftmost
// leaf, which packs the new file.
//
// Returns 0 when the new file is complete or the job was cancelled (the
// caller tells them apart by its cancel event), else a failure code: -2 bad
// arguments, -10 no source or unreadable root, -11 unusable temporary or new
// file, -34 out of memory, -1 other failures, or the engine's code when the
// source cannot be opened. Runs on the job's worker thread; not reentrant.
// The temporary file stays on disk after every run that got as far as creating
// it; the caller moves, transfers or deletes it.
int32_t rbd_rebuild(btree::EngineContext* context, const char* path, int compact);

// One run of the node stage: rbd_rebuild's arguments and the file to take the
// table descriptions from.
struct NodeStageRequest {
  const char* path = nullptr;
  int compact = 0;
  // Another file of the same application whose table descriptions a rebuild
  // takes when the source's catalog and its mirror are both lost; empty for
  // none. A sibling whose key types differ from the source's is refused.
  std::string schema_sibling;
  // What a rebuild's plan of the leaves may take for their first keys
  // (PlanLeafOrder); past it, the leaves are planned along the tree.
  std::size_t leaf_plan_memory = kLeafPlanMemory;
};

// rbd_rebuild for `request`, with what the run found in *counts (reset at its
// start, filled as far as the run got). rbd_rebuild is this call without a
// sibling, its counts left unread.
int32_t RebuildIndexTree(btree::EngineContext* context, const NodeStageRequest& request,
                         NodeStageCounts* counts);

}  // namespace zem::rebuild
