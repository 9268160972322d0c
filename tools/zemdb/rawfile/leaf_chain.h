// The leaf chain of a database file read raw: from the leftmost leaf (found
// by following downLinks from the root) along the nextLeaf links.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/btree/verify_finding.h"
#include "tools/zemdb/rawfile/raw_file.h"

namespace zem::zemdb {

struct LeafChain {
  std::vector<uint32_t> leaves;  // in chain order, each leaf once
  // The walk met a leaf it had already visited: leaves.back() links back to
  // cycle_to.
  bool cycle = false;
  uint32_t cycle_to = 0;
};

// Walks the chain of a native-order file. Stops at the end of the chain, at
// a cycle, at a link past the last node and at a node that is not a leaf;
// `leaves` is empty when no leaf can be reached from the root.
LeafChain WalkLeafChain(const RawFile& file);

// Looks for a cycle among the nextLeaf links of all leaves with a valid
// checksum (those the engine would follow), wherever the chain starts. On a
// cycle sets *from (a leaf of the cycle) and *to (the leaf it links to).
bool FindLeafCycle(const RawFile& file, uint32_t* from, uint32_t* to);

// The engine's ordered scans follow nextLeaf links without checking that the
// keys rise, so a cycle in the chain would make them run forever; the
// commands that scan check for one first. Returns a kLeafChain finding about
// a leaf of the cycle, or nothing when there is none (or the file cannot be
// read).
std::optional<btree::Finding> LeafCycleFinding(const std::string& path);

}  // namespace zem::zemdb
