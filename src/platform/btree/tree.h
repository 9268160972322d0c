// The B+tree of one file: every entry of every key number in one tree,
// ordered by (key number, key, record number, chunk).
//
// Internal nodes hold separator entries whose data is a child number; the
// node's downLink is the child for keys below its first separator, and the
// child of separator i holds the keys from separator i up to separator i+1.
// Leaves are chained in key order through nextLeaf.
#pragma once

#include <cstdint>

#include "node.h"
#include "pager.h"

namespace zem::btree {

class Tree {
 public:
  explicit Tree(Pager* pager) : pager_(pager) {}

  // Adds an entry. kErrDuplicateKey when an entry with the same ordering key
  // exists (nothing changes). Appends at the right edge of the tree fill the
  // last leaf completely before starting a new one.
  int Insert(const EntryKey& key, uint8_t flags, const uint8_t* data, int data_length);

  // Removes the entry with exactly this ordering key; kErrNotFound when absent.
  // A leaf left empty is unlinked and put on the free list.
  int Erase(const EntryKey& key);

  // A read position: a copy of one leaf and an index into it.
  class Cursor {
   public:
    bool valid() const { return valid_; }
    const uint8_t* entry() const { return layout_.entry(leaf_, index_); }
    EntryKey key() const { return KeyOfEntry(entry()); }
    uint32_t leaf_number() const { return leaf_number_; }

   private:
    friend class Tree;
    bool valid_ = false;
    uint32_t leaf_number_ = kNoNode;
    int index_ = 0;
    uint8_t leaf_[kNodeSize];
    NodeLayout layout_;
  };

  // Positions the cursor on the first entry not less than `key`.
  int Seek(const EntryKey& key, Cursor* cursor);
  // Moves to the next entry in key order; invalid at the end.
  int Next(Cursor* cursor);
  // Positions the cursor on the last entry less than `key`; invalid when none.
  int SeekBefore(const EntryKey& key, Cursor* cursor);

 private:
  struct PathStep {
    uint32_t node;
    int child;          // -1: the downLink, else the index of the separator followed
    bool last_child;    // the child followed is the node's rightmost one
  };

  // Descends from the root to the leaf for `key`, recording the path.
  int Descend(const EntryKey& key, PathStep* path, int* depth, uint8_t** leaf);
  int InsertSeparator(PathStep* path, int depth, int split_index, uint8_t* separator, int size);
  int SplitInternal(uint8_t* node, NodeLayout& layout, int at, const uint8_t* entry, int size,
                    bool right_edge, uint8_t* promoted, int* promoted_size);
  int RemoveChild(PathStep* path, int depth);
  int UnlinkLeaf(PathStep* path, int depth, uint32_t next_leaf);
  int CollapseRoot();
  int LoadLeaf(uint32_t n, Cursor* cursor);
  int FindLast(uint32_t node_number, const EntryKey& key, int depth, Cursor* cursor, bool* found);

  Pager* pager_;
};

}  // namespace zem::btree
