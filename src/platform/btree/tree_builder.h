// Writes a tree bottom-up from entries handed in rising key order: each leaf
// is filled until the next entry does not fit and chained to the next, and
// each internal level is built from the first keys of the level below, so no
// entry costs a descent or a search. Every node but the last of its level is
// as full as whole entries allow, which is what rising inserts at the right
// edge give too.
//
// The builder owns the tree of its pager while it runs: Start takes the
// entries the tree holds (a new file's catalog) and releases its nodes; the
// entries handed to Add are merged with those; Finish writes the last node
// of every level and makes the top one the root. A failure leaves the file
// to be discarded, as any failed bulk load does.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/btree/node.h"
#include "platform/btree/pager.h"

namespace zem::btree {

class TreeBuilder {
 public:
  // Trees of more nodes than this are not taken over: a bulk load starts
  // from an empty tree or a catalog.
  static constexpr std::size_t kMostNodesTakenOver = 4096;

  explicit TreeBuilder(Pager* pager) : pager_(pager) {}

  // Takes over the pager's tree: its entries are kept in memory and merged
  // with those added, its nodes go to the free list. kErrBadArgument when the
  // tree is larger than kMostNodesTakenOver nodes (nothing has changed then);
  // an engine code when it cannot be read.
  int Start();
  // Takes the next entry. kErrDuplicateKey when its ordering key is not
  // above the previous entry's (an entry kept from the tree included).
  int Add(const uint8_t* entry);
  // Takes `count` entries lying back to back in `bytes` bytes from
  // `entries`, `last` the last of them, as Add would one by one. The caller
  // vouches that each orders above the one before it; the first is checked
  // against the entry taken before, as Add checks it. Whole runs go into the
  // leaf being filled, cut where it is full, without a look at each key.
  int AddRun(const uint8_t* entries, std::size_t bytes, int count, const uint8_t* last);
  // The last entry taken (one kept from the tree included), or null.
  const uint8_t* last() const { return last_; }
  // Writes what is still open and sets the root and height.
  int Finish();

 private:
  // The node being filled at one level.
  struct Level {
    uint32_t number = kNoNode;  // where it goes
    uint32_t first = kNoNode;   // the level's first node
    uint8_t image[kNodeSize];
    int used = 0;  // bytes of the key area
    int count = 0;
  };

  int Append(const uint8_t* entry);
  // Writes the full leaf and opens the next one, which `entry` is to start.
  int NextLeaf(const uint8_t* entry);
  // Puts a separator (a built entry whose data is a child number) into
  // `level`, opening the level or its next node as needed.
  int Promote(std::size_t level, uint8_t* separator, int size);
  int Open(std::size_t level, uint32_t down_link);
  int Write(Level& level);
  static void Put(Level& level, const uint8_t* entry, int size);
  // The last entry of the leaf being filled, `size` bytes long.
  const uint8_t* LastInLeaf(int size) const {
    return levels_[0].image + kNodeKeyArea + levels_[0].used - size;
  }

  Pager* pager_;
  std::vector<Level> levels_;
  std::vector<uint8_t> kept_;  // the taken-over tree's entries, back to back
  std::size_t kept_at_ = 0;
  // The last entry taken: the last of the leaf being filled, or its copy in
  // previous_ while a leaf is being changed; null before the first.
  const uint8_t* last_ = nullptr;
  uint8_t previous_[kEntryBuffer];
};

}  // namespace zem::btree
