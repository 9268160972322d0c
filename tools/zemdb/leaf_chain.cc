/*
 * Follows next-leaf links through raw node images and reports links that lead back on themselves.
 * One walk descends from the root to a leaf and collects leaves from there; the other search tries
 * node numbers as starts, so it can find loops the root doesn't reach. The message function runs
 * that second search on a file it opens.
 */
#include "tools/zemdb/leaf_chain.h"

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
    // Damaged down links can loop, so the depth bound is what ends the descent; the chain returned
    // is then empty.
    if (depth > kMaxTreeHeight || file.ReadNode(n, image) != kOk) return chain;
    RawNode node = DecodeRawNode(image, true);
    if (node.level == 0) break;
    if (node.level == kLevelFree) return chain;
    n = node.down_link;
  }
  std::vector<bool> seen(file.node_limit(), false);
  while (n < file.node_limit()) {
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
  uint8_t image[kNodeSize];
  for (uint32_t n = 0; n < count; ++n) {
    if (file.ReadNode(n, image) != kOk) break;
    RawNode node = DecodeRawNode(image, file.fields().native());
    // A leaf with a bad checksum keeps kNoNode, so its link is never trusted and paths end there.
    if (node.level == 0 && node.checksum_ok) next[n] = node.next_leaf;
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
    // Links 3 to 5, 5 to 7 and 7 to 5 give from 7, to 5.
    if (n < count && state[n] == kOnPath) {
      *from = prev;
      *to = n;
      return true;
    }
    // Retire this path, or a later start joining it would meet kOnPath and report a false cycle.
    for (uint32_t m = start; m < count && state[m] == kOnPath; m = next[m]) state[m] = kDone;
  }
  return false;
}

std::string LeafCycleFinding(const std::string& path) {
  std::unique_ptr<RawFile> file;
  uint32_t from = 0, to = 0;
  if (RawFile::Open(path, false, &file) != btree::kOk || !FindLeafCycle(*file, &from, &to)) {
    return {};
  }
  return "leaf " + std::to_string(from) + ": next leaf " + std::to_string(to) +
         " closes a cycle in the leaf chain";
}

}  // namespace zem::zemdb
