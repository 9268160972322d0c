/*
 * Damages a file image in memory and works out what the damage did to its records. The damage
 * functions change the string in place and draw their choices from the caller's Rng, so the order
 * of calls on one Rng is part of the result. MapFile walks the tree of the undamaged file and
 * notes which leaves hold each record's chunks and index entries. DamagedNodes compares the two
 * images node by node, and Ceiling and Traceable match its set against that map, while
 * ChangedRecords compares the chunk bytes themselves. MapFile therefore has to run while its path
 * still holds the intact file.
 */
#include "tools/zemdb/testkit/physical_damage.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <numeric>

#include "platform/btree/database.h"
#include "platform/btree/error_codes.h"
#include "platform/btree/file_format.h"
#include "platform/btree/node.h"

namespace zem::zemdb::physical {

// Rounds up so that a short last block counts: 10,000 bytes make 3 blocks, the last of 1808 bytes.
std::size_t BlockCount(const std::string& file) {
  return (file.size() + kBlockSize - 1) / kBlockSize;
}

std::vector<std::size_t> ChooseBlocks(std::size_t blocks, double fraction, Rng& rng) {
  // Rounds to the nearest count, then clamps: 10 blocks at 0.25 give 3, and at 0.01 give 0, raised
  // to 1. `blocks` must be at least 1, since clamp needs its lower bound not to exceed the upper.
  const std::size_t wanted =
      std::clamp<std::size_t>(std::size_t(double(blocks) * fraction + 0.5), 1, blocks);
  // A partial Fisher-Yates shuffle: the first `wanted` places are the choice.
  std::vector<std::size_t> order(blocks);
  std::iota(order.begin(), order.end(), std::size_t{0});
  for (std::size_t i = 0; i < wanted; ++i) {
    // Swaps in one of the places i..blocks-1, so a block already chosen can't be drawn again.
    std::swap(order[i], order[i + rng.Below(blocks - i)]);
  }
  // Cut before sorting; the other way round, the result would be simply the lowest-numbered
  // blocks.
  order.resize(wanted);
  std::sort(order.begin(), order.end());
  return order;
}

namespace {

// The bytes of block `b` that lie in a file of `size` bytes.
std::size_t BlockBytes(std::size_t size, std::size_t b) {
  return std::min(kBlockSize, size - b * kBlockSize);
}

}  // namespace

// Passes a full block size even for a short last block; ZeroRange clips it, so the file keeps its
// length.
void ZeroBlocks(std::string* file, double fraction, Rng& rng) {
  for (std::size_t b : ChooseBlocks(BlockCount(*file), fraction, rng)) {
    ZeroRange(file, b * kBlockSize, kBlockSize);
  }
}

void FlipOneBytePerBlock(std::string* file, double fraction, Rng& rng) {
  for (std::size_t b : ChooseBlocks(BlockCount(*file), fraction, rng)) {
    // Draws only within the bytes the block really has, so the index stays inside the file. XOR
    // with 1..255 changes the byte whatever it was: 0x41 with 0x01 becomes 0x40.
    const std::size_t at = b * kBlockSize + rng.Below(BlockBytes(file->size(), b));
    (*file)[at] = char(uint8_t((*file)[at]) ^ uint8_t(rng.Between(1, 255)));
  }
}

void MisdirectBlocks(std::string* file, double fraction, Rng& rng) {
  // Sources are read from this copy, so a block already overwritten in the loop can't pass its new
  // content on to a later target.
  const std::string intact = *file;
  const std::size_t blocks = BlockCount(intact);
  if (blocks < 2) return;
  for (std::size_t target : ChooseBlocks(blocks, fraction, rng)) {
    // Draws from one block fewer and steps over the target: with 5 blocks and target 2, draws 0,
    // 1, 2, 3 become blocks 0, 1, 3, 4.
    std::size_t from = rng.Below(blocks - 1);
    if (from >= target) ++from;  // any block but the target itself
    const std::size_t bytes =
        std::min(BlockBytes(intact.size(), target), BlockBytes(intact.size(), from));
    // Replaces as many bytes as it copies, the shorter of the two blocks, so the file length and
    // all later offsets stay the same.
    file->replace(target * kBlockSize, bytes, intact, from * kBlockSize, bytes);
  }
}

// The cut needn't fall on a block or node boundary: 10,000 bytes at 0.75 leave 7500.
void TruncateTo(std::string* file, double keep) {
  file->resize(std::size_t(double(file->size()) * keep));
}

void ZeroRunPastHeader(std::string* file, std::size_t size, Rng& rng) {
  const std::size_t first = btree::kHeaderRegionSize / kBlockSize;
  const std::size_t blocks = BlockCount(*file);
  if (blocks <= first) return;
  const std::size_t run_blocks = (size + kBlockSize - 1) / kBlockSize;
  // The last start from which the run still fits. With a header of 2 blocks, 10 blocks and a run
  // of 2, starts are 2..8. A run that doesn't fit starts right after the header and is clipped by
  // ZeroRange.
  const std::size_t last_start = blocks > first + run_blocks ? blocks - run_blocks : first;
  const std::size_t start = first + rng.Below(last_start - first + 1);
  ZeroRange(file, start * kBlockSize, size);
}

void ZeroRange(std::string* file, std::size_t offset, std::size_t size) {
  // Must come before the subtraction below, which would wrap around for an offset past the end.
  if (offset >= file->size()) return;
  const std::size_t bytes = std::min(size, file->size() - offset);
  std::fill_n(file->begin() + std::ptrdiff_t(offset), bytes, '\0');
}

bool MapFile(const std::string& path, FileMap* map, std::string* error) {
  *map = FileMap{};
  std::ifstream in(path, std::ios::binary);
  const std::string bytes(std::istreambuf_iterator<char>(in), {});
  std::unique_ptr<btree::Database> db;
  if (const int rc = btree::Database::Open(path, false, &db); rc != btree::kOk) {
    *error = "cannot open " + path + ": error " + std::to_string(rc);
    return false;
  }
  map->next_record = db->next_record();
  map->nodes = uint32_t(btree::NodesInFileOfSize(bytes.size()));

  // The live leaves in key order: the tree's leaves, never a free node's
  // leftovers.
  std::vector<uint32_t> leaves;
  btree::Tree::Cursor cursor;
  int rc = db->tree().Seek(btree::KeyStart(0), &cursor);
  while (rc == btree::kOk && cursor.valid()) {
    // The cursor moves entry by entry and a leaf's entries follow each other, so comparing with
    // the last leaf noted is enough to list each leaf once.
    if (leaves.empty() || leaves.back() != cursor.leaf_number()) {
      leaves.push_back(cursor.leaf_number());
    }
    rc = db->tree().Next(&cursor);
  }
  if (rc != btree::kOk) {
    *error = "cannot walk the leaves of " + path + ": error " + std::to_string(rc);
    return false;
  }

  for (uint32_t leaf : leaves) {
    // Leaf numbers come from the open database but the entries from `bytes`, so both must describe
    // the same state of the file.
    const auto* node = reinterpret_cast<const uint8_t*>(bytes.data() + btree::NodeOffset(leaf));
    btree::NodeLayout layout;
    if (!layout.Parse(node)) {
      *error = "leaf " + std::to_string(leaf) + " of " + path + " does not parse";
      return false;
    }
    bool catalog = false;
    for (int i = 0; i < layout.count(); ++i) {
      const uint8_t* entry = layout.entry(node, i);
      const int key_number = entry[btree::kEntryKeyNumber];
      catalog |= key_number == btree::kKeyCatalogRows;
      if (key_number >= btree::kFirstUserKey && key_number <= btree::kLastUserKey) {
        // A set, so several index entries of one record in the same leaf count once.
        map->index_leaves[btree::EntryRecord(entry)].insert(leaf);
      }
      if (key_number != btree::kKeyRecords) continue;
      // Leaves and entries are visited in key order, so a record's chunks are listed in that order
      // too. A record gets a map entry only together with its first chunk, so no chunk list is
      // empty.
      map->records[btree::EntryRecord(entry)].push_back(
          {leaf, layout.offset(i), uint16_t(btree::EntrySize(entry))});
    }
    if (catalog) map->catalog_leaves.push_back(leaf);
  }
  return true;
}

std::set<uint32_t> DamagedNodes(const FileMap& map, const std::string& intact,
                                const std::string& damaged) {
  std::set<uint32_t> nodes;
  for (uint32_t n = 0; n < map.nodes; ++n) {
    const std::size_t at = std::size_t(btree::NodeOffset(n));
    // The length test comes first: a node cut off even in part counts as damaged, and compare
    // would throw for a start past the end of the string.
    if (damaged.size() < at + btree::kNodeSize ||
        damaged.compare(at, btree::kNodeSize, intact, at, btree::kNodeSize) != 0) {
      nodes.insert(n);
    }
  }
  return nodes;
}

std::set<int32_t> Ceiling(const FileMap& map, const std::set<uint32_t>& damaged_nodes) {
  std::set<int32_t> ceiling;
  for (const auto& [record, chunks] : map.records) {
    // One damaged chunk node is enough to drop a record. With chunks in nodes 8 and 9, damage to
    // node 9 alone excludes it.
    if (std::none_of(chunks.begin(), chunks.end(),
                     [&](const ChunkPlace& c) { return damaged_nodes.count(c.node) != 0; })) {
      ceiling.insert(record);
    }
  }
  return ceiling;
}

std::set<int32_t> Traceable(const FileMap& map, const std::set<uint32_t>& damaged_nodes) {
  const auto undamaged = [&](uint32_t node) { return damaged_nodes.count(node) == 0; };
  std::set<int32_t> traceable;
  for (const auto& [record, chunks] : map.records) {
    const auto leaves = map.index_leaves.find(record);
    // One undamaged node is enough here. A record with chunks in nodes 8 and 9 and an index entry
    // in 12 stays traceable when 8 and 9 are damaged, and drops out when 12 is damaged too.
    if (std::any_of(chunks.begin(), chunks.end(),
                    [&](const ChunkPlace& c) { return undamaged(c.node); }) ||
        (leaves != map.index_leaves.end() &&
         std::any_of(leaves->second.begin(), leaves->second.end(), undamaged))) {
      traceable.insert(record);
    }
  }
  return traceable;
}

std::set<int32_t> ChangedRecords(const FileMap& map, const std::string& intact,
                                 const std::string& damaged) {
  std::set<int32_t> changed;
  for (const auto& [record, chunks] : map.records) {
    for (const ChunkPlace& c : chunks) {
      const std::size_t at = std::size_t(btree::NodeOffset(c.node)) + c.offset;
      // Compares just the entry's bytes, so a flipped byte elsewhere in the node puts the node
      // into DamagedNodes but not this record into the result.
      if (damaged.size() < at + c.size || damaged.compare(at, c.size, intact, at, c.size) != 0) {
        changed.insert(record);
        break;
      }
    }
  }
  return changed;
}

}  // namespace zem::zemdb::physical
