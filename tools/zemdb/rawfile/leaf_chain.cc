/*
 * Follows the links between leaves in a raw database file and detects where they loop. One walk
 * goes down from the root and collects leaves in chain order; the other search ignores the tree,
 * gathers the next-leaf links into an array and looks for a loop there. LeafCycleFinding opens a
 * file by path, runs that search and words the result as a finding.
 */
#include "tools/zemdb/rawfile/leaf_chain.h"

#include <algorithm>
#include <memory>

#include "platform/btree/error_codes.h"
#include "platform/btree/file_format.h"

namespace zem::zemdb {

LeafChain WalkLeafChain(const RawFile& file) {
  using namespace btree;
  LeafChain chain;
  uint8_t image[kNodeSize];
  uint32_t n = file.fields().root;
  for (int depth = 0;; ++depth) {
    // The depth bound ends the descent when damaged down links lead back to a node higher up.
    if (depth > kMaxTreeHeight || file.ReadNode(n, image) != kOk) return chain;
    RawNode node = DecodeRawNode(image, true);
    if (node.level == 0) break;
    if (node.level == kLevelFree) return chain;
    n = node.down_link;
  }
  std::vector<bool> seen(file.node_limit(), false);
  while (n < file.node_limit()) {
    // Tested before the node is read again, so a repeated leaf is reported but not listed twice.
    if (seen[n]) {
      chain.cycle = true;
      chain.cycle_to = n;
      break;
    }
    seen[n] = true;
    if (file.ReadNode(n, image) != kOk) break;
    RawNode node = DecodeRawNode(image, true);
    if (node.level != 0) break;
    chain.leaves.push_back(n);
    n = node.next_leaf;
  }
  return chain;
}

bool FindLeafCycle(const RawFile& file, uint32_t* from, uint32_t* to) {
  using namespace btree;
  const uint32_t count = file.node_limit();
  std::vector<uint32_t> next(count, kNoNode);  // kNoNode: not a followable leaf
  // Read a block of nodes at a time; a block that fails is read again node
  // by node, up to the first node that cannot be read.
  constexpr uint32_t kBlockNodes = 256;
  std::vector<uint8_t> block(std::size_t(kBlockNodes) * kNodeSize);
  bool readable = true;
  for (uint32_t first = 0; first < count && readable;) {
    const uint32_t n_block = std::min(kBlockNodes, count - first);
    const bool whole = file.ReadNodes(first, n_block, block.data()) == kOk;
    for (uint32_t i = 0; i < n_block; ++i) {
      uint8_t* image = block.data() + std::size_t(i) * kNodeSize;
      if (!whole && file.ReadNode(first + i, image) != kOk) {
        // Nodes from here on keep kNoNode, and the search still runs on the links gathered so far.
        readable = false;
        break;
      }
      RawNode node = DecodeRawNode(image, file.fields().native());
      if (node.level == 0 && node.checksum_ok) next[first + i] = node.next_leaf;
    }
    first += n_block;
  }
  // Each leaf has one successor, so following the links from every start
  // and colouring the nodes finds every cycle in linear time.
  enum : uint8_t { kUnseen, kOnPath, kDone };
  std::vector<uint8_t> state(count, kUnseen);
  for (uint32_t start = 0; start < count; ++start) {
    uint32_t n = start;
    uint32_t prev = kNoNode;
    while (n < count && next[n] != kNoNode && state[n] == kUnseen) {
      state[n] = kOnPath;
      prev = n;
      n = next[n];
    }
    // kOnPath can only come from this walk. With links 5 to 7, 7 to 9 and 9 to 7, the walk from 5
    // returns to 7 with prev 9, so *from is 9 and *to is 7.
    if (n < count && state[n] == kOnPath) {
      *from = prev;
      *to = n;
      return true;
    }
    // Retires the finished path. Left as kOnPath, it would make a later walk that merely joins it
    // look like a cycle.
    for (uint32_t m = start; m < count && state[m] == kOnPath; m = next[m]) state[m] = kDone;
  }
  return false;
}

std::optional<btree::Finding> LeafCycleFinding(const std::string& path) {
  std::unique_ptr<RawFile> file;
  uint32_t from = 0, to = 0;
  if (RawFile::Open(path, false, &file) != btree::kOk || !FindLeafCycle(*file, &from, &to)) {
    return std::nullopt;
  }
  return btree::NodeFinding(btree::FindingKind::kLeafChain, from,
                            "leaf " + std::to_string(from) + ": next leaf " + std::to_string(to) +
                                " closes a cycle in the leaf chain");
}

}  // namespace zem::zemdb
