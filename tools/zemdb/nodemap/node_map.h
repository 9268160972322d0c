// The nodes of a database file in file order, each classified by what it is
// (leaf, internal, free, failing its checksum, unreadable) and how full its
// key area is. Read raw, so it works on files the engine refuses. Serves
// `zemdb map`, which draws the result (map_svg.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zem::zemdb {

enum class NodeKind : uint8_t {
  kLeaf,
  kInternal,
  kFree,
  kBadChecksum,  // bytes present, but the checksum does not match
  // The checksum matches, but the entries do not parse within the bytes in
  // use or their keys do not rise: the node was rewritten and re-sealed.
  kDisordered,
  kUnreadable,  // all zero, a level no node may have, or not wholly in the file
};
inline constexpr int kNodeKindCount = 6;

// Stable lower-case name ("leaf", "internal", "free", "bad-checksum",
// "out-of-order", "unreadable").
const char* NodeKindName(NodeKind kind);

struct NodeCell {
  NodeKind kind = NodeKind::kUnreadable;
  // Share of the key area in use, 0..1 (0 for free and unreadable nodes).
  // Drawn for leaves and internal nodes only.
  double fill = 0;
};

struct NodeMap {
  std::vector<NodeCell> cells;  // node n at cells[n], for the nodes the file holds
  // Nodes the header counts past the end of the file: unreadable, counted
  // in `counts` but without a cell.
  uint32_t beyond_file = 0;
  uint32_t counts[kNodeKindCount] = {};

  uint32_t count(NodeKind kind) const { return counts[int(kind)]; }
};

// Classifies one 1024-byte node image stored in the given byte order.
NodeCell ClassifyNode(const uint8_t* image, bool native);

// Maps nodes 0..N-1 of `path`, N being the header's node count. False with
// *error set when the file has no readable header.
bool ReadNodeMap(const std::string& path, NodeMap* map, std::string* error);

}  // namespace zem::zemdb
