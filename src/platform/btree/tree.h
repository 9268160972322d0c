// The B+tree of one file: every entry of every key number in one tree,
// ordered by (key number, key, record number, chunk).
//
// Internal nodes hold separator entries whose data is a child number; the
// node's downLink is the child for keys below its first separator, and the
// child of separator i holds the keys from separator i up to separator i+1.
// Leaves are chained in key order through nextLeaf.
#pragma once

#include <cstdint>

#include "platform/btree/node.h"
#include "platform/btree/pager.h"

namespace zem::btree {

class Tree {
 public:
  explicit Tree(Pager* pager) : pager_(pager) {}

  // Adds an entry. kErrDuplicateKey when an entry with the same ordering key
  // exists (nothing changes). Appends at the right edge of the tree fill the
  // last leaf completely before starting a new one.
  int Insert(const EntryKey& key, uint8_t flags, const uint8_t* data, int data_length);
  // The same for an entry already built (one that BuildEntry made).
  int InsertEntry(const uint8_t* entry);

  // While set, the caller adds entries in rising key order (a bulk load into
  // a file that already holds a few entries, as a new file's catalog): a
  // node that overflows at its end keeps its entries and the new one starts
  // the next node, anywhere in the tree, so every node ends up full.
  void set_rising_inserts(bool rising) { rising_inserts_ = rising; }

  // Forgets what earlier descents learnt, for a caller that wrote the tree
  // anew underneath (a TreeBuilder).
  void ForgetDescents() {
    finger_.valid = false;
    read_finger_.valid = false;
  }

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

  // Positions the cursor on the first entry not less than `key`. A key in
  // the range of the previous Seek's descent starts at that leaf without a
  // descent: reads in rising key order touch the inner nodes rarely.
  int Seek(const EntryKey& key, Cursor* cursor);
  // The same for a reader of a file that does not change while it reads:
  // when the cursor stands in a leaf whose entries from the current one to
  // the last span the key, the position is found in the cursor's copy of the
  // leaf, without a descent or a read. Records read in rising number order
  // mostly stay in one leaf for dozens of reads.
  int SeekNear(const EntryKey& key, Cursor* cursor);
  // Moves to the next entry in key order; invalid at the end.
  int Next(Cursor* cursor);
  // Positions the cursor on the last entry less than `key`; invalid when none.
  int SeekBefore(const EntryKey& key, Cursor* cursor);

  // The leaf that the descent from the root leads to for `key`, without
  // walking on along the leaf chain. Read only, and stricter than a Seek:
  // besides a node failing its checksum (kErrChecksum), one that cannot be
  // read, a free node on the path and entries that do not parse, a child
  // whose level is not one below its parent's is kErrCorrupt, which also
  // ends any loop.
  int FindLeaf(const EntryKey& key, uint32_t* leaf);

  // Why the last kErrCorrupt from this tree was returned: the node where the
  // damage showed and what was wrong there. Kept until the next one; for a
  // maintainer (a log line, a debugger), results never depend on it.
  struct Corruption {
    uint32_t node = kNoNode;
    const char* reason = "";  // static text; empty before the first one
  };
  const Corruption& last_corruption() const { return last_corruption_; }

 private:
  struct PathStep {
    uint32_t node;
    int child;        // -1: the downLink, else the index of the separator followed
    bool last_child;  // the child followed is the node's rightmost one
  };

  // Where the last insert's descent led, with the range of keys that the
  // same descent takes there: from the greatest separator its searches
  // compared <= the key to the least one they compared above it (either may
  // be absent; in a sound tree these are the leaf's own bounds). The searches
  // decide on those comparisons alone, so every key in the range takes the
  // same path, even through a damaged node. An insert whose key is in the
  // range and whose entry fits goes straight to the leaf: runs of rising keys
  // (a Compact, a rebuild adding one leaf's entries) skip almost every
  // descent. The range holds while no separator changes, so every split and
  // every erase drops it.
  struct Finger {
    bool valid = false;
    uint32_t root = kNoNode;
    uint32_t leaf = kNoNode;
    bool has_low = false;
    bool has_high = false;
    uint8_t low[256];  // separator entries as stored
    uint8_t high[256];

    bool Holds(const EntryKey& key, uint32_t current_root) const;
  };

  // Descends from the root to the leaf for `key`, recording the path, and
  // the key range of that descent in *finger when asked.
  int Descend(const EntryKey& key, PathStep* path, int* depth, uint8_t** leaf,
              Finger* finger = nullptr);
  // Adds the entry at the finger's leaf when the finger holds the key and the
  // entry fits there; true then, with the result (kOk, or kErrDuplicateKey) in
  // *rc. False when that does not apply; nothing has changed then.
  int InsertBuilt(const EntryKey& key, const uint8_t* entry, int size);
  bool InsertAtFinger(const EntryKey& key, const uint8_t* entry, int size, int* rc);
  // Puts `separator` into the parent of path[split_index], splitting upwards
  // as needed, with a new root when the root splits. `separator` is a 256-byte
  // buffer, reused for each entry a split promotes.
  int InsertSeparator(PathStep* path, int split_index, uint8_t* separator, int size);
  int SplitInternal(uint8_t* node, NodeLayout& layout, int at, const uint8_t* entry, int size,
                    bool right_edge, uint8_t* promoted, int* promoted_size);
  int RemoveChild(PathStep* path, int depth);
  int UnlinkLeaf(PathStep* path, int depth, uint32_t next_leaf);
  int CollapseRoot();
  int LoadLeaf(uint32_t n, Cursor* cursor);
  int FindLast(uint32_t node_number, const EntryKey& key, int depth, Cursor* cursor, bool* found);
  // Notes why node `node` is taken as damaged; returns kErrCorrupt.
  int Corrupt(uint32_t node, const char* reason);

  Pager* pager_;
  Finger finger_;       // the last insert's descent
  Finger read_finger_;  // the last seek's descent; dropped by every change
  bool rising_inserts_ = false;
  Corruption last_corruption_;
};

}  // namespace zem::btree
