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
  Pager* pager() const { return pager_; }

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
    // Entries of the leaf from the current one to its end; they lie back to
    // back from entry() on.
    int left_in_leaf() const { return layout_.count() - index_; }
    int index() const { return index_; }
    int count_in_leaf() const { return layout_.count(); }
    const uint8_t* entry_in_leaf(int i) const { return layout_.entry(leaf_, i); }
    // Stands on entry i of the leaf (0 <= i < count_in_leaf()) of a valid cursor.
    void MoveInLeaf(int i) { index_ = i; }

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
  // One step of a descent: the node and the child taken from it.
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

  // A descent to the leaf for a key, and the key's place in that leaf.
  struct Place {
    PathStep path[kMaxTreeHeight + 1];
    int depth = 0;  // path[depth] is the leaf
    uint8_t* leaf = nullptr;
    NodeLayout* layout = nullptr;
    int at = 0;          // the index of the key, or where it would go
    bool equal = false;  // the leaf holds the key
  };

  // Starts a change of the tree: a new operation, and the read finger
  // dropped, as a change may move the entries a seek found.
  void BeginChange();
  // The opening shared by the changes: descends to the leaf for `key`
  // (with the key range in *finger when asked) and finds the key's place in
  // it. Corrupt when the leaf does not parse.
  int FindPlace(const EntryKey& key, Place* place, Finger* finger = nullptr);
  // Descends from the root to the leaf for `key`, recording the path, and
  // the key range of that descent in *finger when asked. Starts no
  // operation: the images of the path, *leaf among them, stay valid until the
  // caller's next BeginOperation.
  int Descend(const EntryKey& key, PathStep* path, int* depth, uint8_t** leaf,
              Finger* finger = nullptr);
  // Adds a built entry of `size` bytes: at the finger's leaf when that
  // applies, else in the leaf a descent finds, which splits when the entry
  // does not fit. The caller has checked that the file is writable. Starts an
  // operation, so no image pointer from before the call is valid after it.
  int InsertBuilt(const EntryKey& key, const uint8_t* entry, int size);
  // Adds the entry at the finger's leaf when the finger holds the key and the
  // entry fits there; true then, with the result (kOk, or kErrDuplicateKey) in
  // *rc. False when that does not apply; nothing has changed then.
  bool InsertAtFinger(const EntryKey& key, const uint8_t* entry, int size, int* rc);
  // Puts `separator` into the parent of path[split_index], splitting upwards
  // as needed, with a new root when the root splits. `separator` is a 256-byte
  // buffer, reused for each entry a split promotes. The separator goes in
  // just after the one the path followed, which keeps the parent's separators
  // in key order. A new root is the only way the tree grows taller, so every
  // leaf stays at the same depth. A full parent that is to take the
  // separator at its end is left full, and the separator starts its new
  // sibling, at the right edge of the tree (every step of the path took the
  // last child) or, while rising inserts, anywhere.
  int InsertSeparator(PathStep* path, int split_index, uint8_t* separator, int size);
  // Splits the full internal node `node` that is to take separator `entry`
  // at index `at`, and builds in `promoted` (a buffer apart from `entry`) the
  // separator for the parent, whose child is the new right node. Normally the
  // entries and the new one are halved by bytes and the middle one goes up:
  // its child becomes the right node's downLink, so it leaves both halves.
  // With `right_edge`, `node` stays as it is, `entry` itself goes up and the
  // right node holds only its downLink (`entry`'s child): a node without
  // separators, which the inserts that follow fill. Either way every key
  // under the right node is >= the promoted separator. `node` stays valid
  // across the allocation: the cache keeps every node this operation touched.
  int SplitInternal(uint8_t* node, NodeLayout& layout, int at, const uint8_t* entry, int size,
                    bool right_edge, uint8_t* promoted, int* promoted_size);
  // Removes the child at path[depth], an emptied node already taken out of
  // the leaf chain and freed, from its parents. Followed through separator i,
  // the separator goes: the child before it now reaches up to separator i + 1,
  // a wider range that still bounds it. Followed through the downLink, the
  // child of separator 0 becomes the downLink and separator 0 goes. A parent
  // left with no child at all is freed and removed from its own parent in
  // turn; the root left so becomes an empty leaf, the empty tree of height 1.
  int RemoveChild(PathStep* path, int depth);
  // Takes the leaf at path[depth] out of the chain: the leaf before it gets
  // `next_leaf` (the removed leaf's nextLeaf) as its nextLeaf. The chain has
  // no back links, so the previous leaf is found through the tree: at the
  // deepest step of the path that did not take the downLink, the child left of
  // the one taken, then its last children down to level 0. No such step: the
  // leaf is the leftmost, which nothing points to. Runs before RemoveChild,
  // as it reads the separators the path indexes.
  int UnlinkLeaf(PathStep* path, int depth, uint32_t next_leaf);
  // While the root is an internal node without separators, its downLink takes
  // its place and it is freed (height - 1): an erase can leave such a root,
  // which would cost every descent a read for nothing. A root that does not
  // parse is left as it is.
  int CollapseRoot();
  // Copies leaf n and its layout into the cursor, at index 0; whether the
  // cursor is valid is the caller's to set. Starts an operation, so a walk along
  // the chain keeps no more than one leaf held in the cache; an image pointer
  // the caller holds is stale afterwards, the cursor's copy is its own.
  int LoadLeaf(uint32_t n, Cursor* cursor);
  // Finds below node `node_number` the last entry less than `key` and puts
  // the cursor on it, setting *found, which ends the search. The leaf chain
  // runs forward only, so the search goes through the tree: first the child
  // the key descends to, then the children left of it while nothing is found,
  // since a separator can be below its child's first entry (deletes leave
  // separators as they were) and that child then holds nothing below the key.
  // `depth` bounds the recursion at kMaxTreeHeight.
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
