/*
 * A B+ tree over the nodes of a pager: entries sit in leaves of level 0 that are chained in key
 * order, and inner nodes hold separators that each lead to a child, plus a down link for keys
 * below the first one. Inserts and erases descend from the root, recording the path, and use it to
 * carry splits and removals back up. Reads go through a cursor that holds its own copy of a leaf
 * and follows the chain. Two fingers remember a leaf with the key range it covers, one for inserts
 * and one for seeks, so that a nearby key needs no descent; whatever changes that range must
 * invalidate them. Damage found on the way is recorded by Corrupt and returned as an error code.
 */
#include "platform/btree/tree.h"

#include <cstring>

#include "platform/btree/error_codes.h"

namespace zem::btree {
namespace {

// Reasons given to Tree::Corrupt that several places share.
constexpr const char* kBadEntries =
    "the entries do not parse (key count, used bytes or an entry length)";
constexpr const char* kFreeOnPath = "a free node on the search path";
constexpr const char* kTooDeep = "the search path is deeper than the tree height limit";

// Entries of a node plus one new entry, gathered for a split.
struct Gathered {
  // Room for a full node's entries and the one that did not fit. The offsets need one slot more
  // than the entries, for the end of the last one.
  uint8_t bytes[kNodeKeyAreaSize + kEntryBuffer];
  uint16_t offset[NodeLayout::kMaxEntries + 2];
  int count = 0;

  // Copies the node's entries with the new one placed before index `at`. The loop runs one step
  // past the node's last entry so that `at` equal to the node's count appends. The copies let the
  // caller empty and refill the same node from them.
  void Gather(const uint8_t* node, const NodeLayout& layout, int at, const uint8_t* entry,
              int size) {
    int pos = 0;
    count = 0;
    for (int i = 0; i <= layout.count(); ++i) {
      if (i == at) {
        offset[count++] = uint16_t(pos);
        std::memcpy(bytes + pos, entry, size);
        pos += size;
      }
      if (i == layout.count()) break;
      int s = layout.offset(i + 1) - layout.offset(i);
      offset[count++] = uint16_t(pos);
      std::memcpy(bytes + pos, layout.entry(node, i), s);
      pos += s;
    }
    offset[count] = uint16_t(pos);
  }
  const uint8_t* entry(int i) const { return bytes + offset[i]; }
  int size(int i) const { return offset[i + 1] - offset[i]; }
  int bytes_between(int from, int to) const { return offset[to] - offset[from]; }

  // Index that splits the entries into two halves of similar size, each
  // fitting a node when `skip_middle` drops the entry at the split point.
  int MiddleIndex(bool skip_middle) const {
    // Picks the first entry that starts at or past half of the bytes: sizes 10, 10, 10, 30 have
    // starts 0, 10, 20, 30 and a total of 60, so 3 is chosen and both sides get 30. With sizes 10,
    // 10, 80 no start reaches 50 and the choice stays 1.
    int total = offset[count];
    int best = 1;
    for (int i = 1; i < count; ++i) {
      if (offset[i] * 2 >= total) {
        best = i;
        break;
      }
    }
    // The half-way choice can leave one side too large when entry sizes differ much. The first
    // loop then moves the split right, which shrinks the right side, as long as the left side
    // fits; the second moves it back left.
    auto fits = [&](int m) {
      int right_start = skip_middle ? m + 1 : m;
      return offset[m] <= int(kNodeKeyAreaSize) &&
             (right_start > count || offset[count] - offset[right_start] <= int(kNodeKeyAreaSize));
    };
    while (!fits(best) && best < count - 1 && offset[best] <= int(kNodeKeyAreaSize)) ++best;
    while (!fits(best) && best > 1) --best;
    return best;
  }
};

// Rewrites a node's key area with entries [from, to) of `g`, in order.
void Fill(uint8_t* node, NodeLayout& layout, const Gathered& g, int from, int to) {
  // The node is emptied before it is refilled, so `g` must hold copies and not point into the
  // node. Inserting at the current count appends, which keeps the order of `g`.
  layout.Parse(node);
  layout.Truncate(node, 0);
  for (int i = from; i < to; ++i) layout.Insert(node, layout.count(), g.entry(i), g.size(i));
}

}  // namespace

// Returns the error code itself so that a caller can record the damage and leave in one statement.
int Tree::Corrupt(uint32_t node, const char* reason) {
  last_corruption_ = Corruption{node, reason};
  return kErrCorrupt;
}

// The range includes `low` and excludes `high`, as a separator equal to the key leads to the child
// on its right: with bounds 10 and 20, key 10 is held and key 20 is not. A missing bound leaves
// that side open. A finger taken under another root does not hold.
bool Tree::Finger::Holds(const EntryKey& key, uint32_t current_root) const {
  return valid && root == current_root && (!has_low || CompareKeys(KeyOfEntry(low), key) <= 0) &&
         (!has_high || CompareKeys(key, KeyOfEntry(high)) < 0);
}

// Fills one path step per level, root first, so `path` needs kMaxTreeHeight + 1 steps. The child
// index of a step is -1 where the down link was taken, and also in the leaf's own step. The leaf's
// entries are not parsed here, and `finger` is written only once a leaf is reached.
int Tree::Descend(const EntryKey& key, PathStep* path, int* depth, uint8_t** leaf, Finger* finger) {
  uint32_t n = pager_->fields().root;
  const uint8_t* low = nullptr;
  const uint8_t* high = nullptr;
  for (int d = 0; d <= kMaxTreeHeight; ++d) {
    uint8_t* image = nullptr;
    int rc = pager_->Get(n, &image);
    if (rc != kOk) return rc;
    uint16_t level = NodeLevel(image);
    if (level == kLevelFree) return Corrupt(n, kFreeOnPath);
    if (level == 0) {
      path[d] = PathStep{n, -1, false};
      *depth = d;
      *leaf = image;
      if (finger != nullptr) {
        // Every node of the path stays cached, unchanged, through this
        // operation: the separators are copied from there.
        finger->valid = true;
        finger->root = pager_->fields().root;
        finger->leaf = n;
        finger->has_low = low != nullptr;
        finger->has_high = high != nullptr;
        if (low != nullptr) std::memcpy(finger->low, low, std::size_t(EntrySize(low)));
        if (high != nullptr) std::memcpy(finger->high, high, std::size_t(EntrySize(high)));
      }
      return kOk;
    }
    NodeLayout* layout = pager_->Layout(image);
    if (layout == nullptr) return Corrupt(n, kBadEntries);
    int i;
    if (finger != nullptr) {
      // The range narrows at each level: the greatest separator at or below
      // the key and the least one above it seen on the way down.
      int below = -1, above = -1;
      i = layout->LastNotAbove(image, key, &below, &above);
      if (below >= 0) {
        const uint8_t* e = layout->entry(image, below);
        if (low == nullptr || CompareKeys(KeyOfEntry(e), KeyOfEntry(low)) > 0) low = e;
      }
      // Where this level has no separator on one side, the bound from higher up stands: with 10
      // and 50 in the parent and 20 and 30 here, key 35 raises the low bound to 30 and keeps 50 as
      // the high one.
      if (above >= 0) {
        const uint8_t* e = layout->entry(image, above);
        if (high == nullptr || CompareKeys(KeyOfEntry(e), KeyOfEntry(high)) < 0) high = e;
      }
    } else {
      i = layout->LastNotAbove(image, key);
    }
    // In a node without separators the down link is the last child, and the test agrees: the index
    // is -1 and so is the count less one.
    path[d] = PathStep{n, i, i == layout->count() - 1};
    n = i < 0 ? NodeDownLink(image) : EntryChild(layout->entry(image, i));
  }
  return Corrupt(n, kTooDeep);
}

// True means the insert is settled and `rc` holds its result, a duplicate included. False means
// nothing was changed and the caller has to descend; a node that cannot be read or parsed also
// ends here, and the descent then meets and reports the error.
bool Tree::InsertAtFinger(const EntryKey& key, const uint8_t* entry, int size, int* rc) {
  if (!finger_.Holds(key, pager_->fields().root)) return false;
  uint8_t* leaf = nullptr;
  if (pager_->Get(finger_.leaf, &leaf) != kOk || NodeLevel(leaf) != 0) return false;
  NodeLayout* layout = pager_->Layout(leaf);
  if (layout == nullptr) return false;
  bool equal = false;
  const int count = layout->count();
  // Rising inserts land after the leaf's last entry: one comparison.
  int at = rising_inserts_ && count > 0 &&
                   CompareKeys(KeyOfEntry(layout->entry(leaf, count - 1)), key) < 0
               ? count
               : layout->LowerBound(leaf, key, &equal);
  // When the search was skipped, the key is strictly above the last entry, so `equal` is rightly
  // still false.
  if (equal) {
    *rc = kErrDuplicateKey;
    return true;
  }
  if (size > layout->free_space()) return false;  // a split needs the path
  layout->Insert(leaf, at, entry, size);
  pager_->MarkDirty(finger_.leaf);
  *rc = kOk;
  return true;
}

// All refusals here come before BeginChange, so a rejected insert leaves both fingers as they
// were.
int Tree::Insert(const EntryKey& key, uint8_t flags, const uint8_t* data, int data_length) {
  if (!pager_->writable()) return kErrReadOnly;
  if (key.key_length > kMaxKeyLength) return kErrKeyTooLong;
  uint8_t entry[kEntryBuffer];
  int size = BuildEntry(entry, key, flags, data, data_length);
  if (size < 0) return kErrKeyTooLong;
  return InsertBuilt(key, entry, size);
}

// Takes an entry already in its stored form. Its key and length are read from its own bytes, so it
// must be well formed.
int Tree::InsertEntry(const uint8_t* entry) {
  if (!pager_->writable()) return kErrReadOnly;
  return InsertBuilt(KeyOfEntry(entry), entry, EntrySize(entry));
}

void Tree::BeginChange() {
  pager_->BeginOperation();
  // A change can split or free the leaf this finger names, so a later Seek must descend again. The
  // insert finger is left alone, since it serves runs of inserts; the operations that change
  // separators drop it themselves.
  read_finger_.valid = false;
}

// On success `at` is the index of the key's entry when `equal` is set, and otherwise the index
// where it has to be inserted to keep the order.
int Tree::FindPlace(const EntryKey& key, Place* place, Finger* finger) {
  int rc = Descend(key, place->path, &place->depth, &place->leaf, finger);
  if (rc != kOk) return rc;
  place->layout = pager_->Layout(place->leaf);
  if (place->layout == nullptr) return Corrupt(place->path[place->depth].node, kBadEntries);
  place->at = place->layout->LowerBound(place->leaf, key, &place->equal);
  return kOk;
}

// Tries the finger's leaf first, then descends, and splits only when the entry does not fit the
// leaf. The descent sets the insert finger to the leaf it reaches, ready for the next key.
int Tree::InsertBuilt(const EntryKey& key, const uint8_t* entry, int size) {
  BeginChange();
  int rc = kOk;
  if (InsertAtFinger(key, entry, size, &rc)) return rc;
  Place place;
  rc = FindPlace(key, &place, &finger_);
  if (rc != kOk) return rc;
  if (place.equal) return kErrDuplicateKey;
  PathStep* path = place.path;
  const int depth = place.depth;
  uint8_t* leaf = place.leaf;
  NodeLayout& layout = *place.layout;
  const int at = place.at;
  uint32_t leaf_number = path[depth].node;
  if (size <= layout.free_space()) {
    layout.Insert(leaf, at, entry, size);
    pager_->MarkDirty(leaf_number);
    return kOk;
  }

  // The leaf splits: a new leaf follows it in the chain and takes the upper
  // part of the entries.
  finger_.valid = false;  // the split changes separators
  uint32_t right_number = 0;
  uint8_t* right = nullptr;
  // Allocated before the old leaf is touched, so a failure here leaves its entries and chain link
  // as they were.
  rc = pager_->Allocate(0, &right_number, &right);
  if (rc != kOk) return rc;
  NodeLayout& right_layout = *pager_->Layout(right);
  // After the last entry of the last leaf (or of any leaf, while rising
  // inserts), the full leaf stays full and the new entry starts the new one.
  bool right_edge = (rising_inserts_ || NodeNextLeaf(leaf) == kNoNode) && at == layout.count();
  if (right_edge) {
    right_layout.Insert(right, 0, entry, size);
  } else {
    Gathered g;
    g.Gather(leaf, layout, at, entry, size);
    int m = g.MiddleIndex(false);
    // Rising inserts split right after the new entry: the ones that follow
    // it go to the end of the left node and fill it.
    if (rising_inserts_ && g.bytes_between(0, at + 1) <= int(kNodeKeyAreaSize) &&
        g.bytes_between(at + 1, g.count) <= int(kNodeKeyAreaSize)) {
      // Leaf 1, 2, 8, 9 with new entry 3 splits into 1, 2, 3 and 8, 9, so 4 goes to the end of the
      // left leaf. The right part cannot be empty: an append during rising inserts took the branch
      // above, so `at` is below the old count.
      m = at + 1;
    }
    Fill(leaf, layout, g, 0, m);
    Fill(right, right_layout, g, m, g.count);
  }
  // The new leaf must take over the old link before the old leaf is pointed at the new one, or the
  // rest of the chain would be lost.
  SetNodeNextLeaf(right, NodeNextLeaf(leaf));
  SetNodeNextLeaf(leaf, right_number);
  pager_->MarkDirty(leaf_number);
  pager_->MarkDirty(right_number);

  // The separator copies the new leaf's first entry, flags (and so the
  // chunk) included: it bounds that leaf's keys from below.
  uint8_t separator[kEntryBuffer];
  const uint8_t* first = right_layout.entry(right, 0);
  const auto* child = reinterpret_cast<const uint8_t*>(&right_number);
  int separator_size =
      BuildEntry(separator, KeyOfEntry(first), EntryFlags(first), child, kChildNumberSize);
  return InsertSeparator(path, depth, separator, separator_size);
}

// Adds the separator of a node just split to its parent, and goes on upwards as long as parents
// split too. `path[split_index]` is the node that split. `separator` is overwritten with each
// promoted entry, so it must be a buffer of kEntryBuffer bytes.
int Tree::InsertSeparator(PathStep* path, int split_index, uint8_t* separator, int size) {
  for (int d = split_index; d >= 0; --d) {
    if (d == 0) {
      // The root split: a new root above it.
      uint32_t old_root = pager_->fields().root;
      uint8_t* old_image = nullptr;
      int rc = pager_->Get(old_root, &old_image);
      if (rc != kOk) return rc;
      uint16_t level = uint16_t(NodeLevel(old_image) + 1);
      uint32_t root_number = 0;
      uint8_t* root = nullptr;
      rc = pager_->Allocate(level, &root_number, &root);
      if (rc != kOk) return rc;
      SetNodeDownLink(root, old_root);
      pager_->Layout(root)->Insert(root, 0, separator, size);
      pager_->fields().root = root_number;
      ++pager_->fields().height;
      return kOk;
    }
    uint32_t parent_number = path[d - 1].node;
    uint8_t* parent = nullptr;
    int rc = pager_->Get(parent_number, &parent);
    if (rc != kOk) return rc;
    NodeLayout* parent_layout = pager_->Layout(parent);
    if (parent_layout == nullptr) return Corrupt(parent_number, kBadEntries);
    NodeLayout& layout = *parent_layout;
    // The new node belongs right after the child that split: index 0 when that was the down link
    // (-1). The recorded index still holds, because nothing above the split has changed since the
    // descent.
    int at = path[d - 1].child + 1;
    pager_->MarkDirty(parent_number);
    if (size <= layout.free_space()) {
      layout.Insert(parent, at, separator, size);
      return kOk;
    }
    // The node counts as the right edge only if each step above it also took its last child; while
    // inserts rise, appending to this node is enough. Elsewhere an uneven split would leave a
    // nearly empty node in the middle of the tree.
    bool right_edge = at == layout.count();
    for (int k = 0; k < d - 1 && right_edge && !rising_inserts_; ++k) {
      right_edge = path[k].last_child;
    }
    uint8_t promoted[kEntryBuffer];
    int promoted_size = 0;
    rc = SplitInternal(parent, layout, at, separator, size, right_edge, promoted, &promoted_size);
    if (rc != kOk) return rc;
    std::memcpy(separator, promoted, promoted_size);
    size = promoted_size;
    split_index = d - 1;
  }
  return Corrupt(kNoNode, "a split with no path to its parent");  // split_index < 0
}

// Unlike a leaf split, the middle entry stays in neither half: A, B, C, D, E split at C leaves A,
// B here and D, E on the right, where C's old child becomes the down link. C goes up with the
// right node's number as its child.
int Tree::SplitInternal(uint8_t* node, NodeLayout& layout, int at, const uint8_t* entry, int size,
                        bool right_edge, uint8_t* promoted, int* promoted_size) {
  uint32_t right_number = 0;
  uint8_t* right = nullptr;
  int rc = pager_->Allocate(NodeLevel(node), &right_number, &right);
  if (rc != kOk) return rc;
  // `up` points into `entry` or into `g`, so `promoted` must be a separate buffer; the caller
  // copies it back once this returns.
  const uint8_t* up = entry;
  Gathered g;
  if (right_edge) {
    // The new separator goes up; the right node starts with its child only.
    SetNodeDownLink(right, EntryChild(entry));
  } else {
    g.Gather(node, layout, at, entry, size);
    int m = g.MiddleIndex(true);
    Fill(node, layout, g, 0, m);
    Fill(right, *pager_->Layout(right), g, m + 1, g.count);
    SetNodeDownLink(right, EntryChild(g.entry(m)));
    up = g.entry(m);
  }
  *promoted_size = BuildEntry(promoted, KeyOfEntry(up), EntryFlags(up),
                              reinterpret_cast<const uint8_t*>(&right_number), kChildNumberSize);
  // Only the new node is marked here; the caller has already marked the one that was split.
  pager_->MarkDirty(right_number);
  return kOk;
}

// Removes the entry and touches the structure above only when the leaf becomes empty. Sparse nodes
// are not merged or refilled, so a leaf may stay with a single entry.
int Tree::Erase(const EntryKey& key) {
  if (!pager_->writable()) return kErrReadOnly;
  finger_.valid = false;  // an erase can unlink leaves and drop separators
  BeginChange();
  Place place;
  int rc = FindPlace(key, &place);
  if (rc != kOk) return rc;
  if (!place.equal) return kErrNotFound;
  PathStep* path = place.path;
  const int depth = place.depth;
  uint8_t* leaf = place.leaf;
  NodeLayout& layout = *place.layout;
  layout.Remove(leaf, place.at);
  uint32_t leaf_number = path[depth].node;
  pager_->MarkDirty(leaf_number);
  // Only the root leaf may be empty. Any other emptied leaf leaves the tree:
  // out of the chain while the path's separators are as the descent saw
  // them, freed, dropped from its parents, and a root left without
  // separators gives way to its only child.
  if (layout.count() > 0 || depth == 0) return kOk;

  // The next link is read before the leaf is released. RemoveChild comes after UnlinkLeaf because
  // it shifts the child indexes that UnlinkLeaf relies on.
  rc = UnlinkLeaf(path, depth, NodeNextLeaf(leaf));
  if (rc == kOk) rc = pager_->Release(leaf_number);
  if (rc == kOk) rc = RemoveChild(path, depth);
  if (rc == kOk) rc = CollapseRoot();
  return rc;
}

// Finds the previous leaf without back links. It climbs to the lowest step that did not take the
// down link, moves one child left there and then follows last children down. With child indexes 2
// and -1 on the path, it starts at the root's child 1.
int Tree::UnlinkLeaf(PathStep* path, int depth, uint32_t next_leaf) {
  int k = depth - 1;
  while (k >= 0 && path[k].child < 0) --k;
  if (k < 0) return kOk;  // the leftmost leaf has no predecessor
  uint8_t* image = nullptr;
  int rc = pager_->Get(path[k].node, &image);
  if (rc != kOk) return rc;
  NodeLayout* layout = pager_->Layout(image);
  if (layout == nullptr) return Corrupt(path[k].node, kBadEntries);
  // The child left of the one the path took, then always the last child.
  int c = path[k].child;
  uint32_t n = c == 0 ? NodeDownLink(image) : EntryChild(layout->entry(image, c - 1));
  for (int guard = 0; guard <= kMaxTreeHeight; ++guard) {
    rc = pager_->Get(n, &image);
    if (rc != kOk) return rc;
    if (NodeLevel(image) == 0) {
      SetNodeNextLeaf(image, next_leaf);
      pager_->MarkDirty(n);
      return kOk;
    }
    if (NodeLevel(image) == kLevelFree) {
      return Corrupt(n, "a free node on the way down to the previous leaf");
    }
    if ((layout = pager_->Layout(image)) == nullptr) return Corrupt(n, kBadEntries);
    // A node without separators still has its down link, which is then its last child.
    n = layout->count() == 0 ? NodeDownLink(image)
                             : EntryChild(layout->entry(image, layout->count() - 1));
  }
  return Corrupt(n, "the way down to the previous leaf is deeper than the tree height limit");
}

// Drops the child the path took, going up for as long as a node loses its only child and has to be
// released as well.
int Tree::RemoveChild(PathStep* path, int depth) {
  for (int k = depth - 1; k >= 0; --k) {
    uint32_t n = path[k].node;
    uint8_t* image = nullptr;
    int rc = pager_->Get(n, &image);
    if (rc != kOk) return rc;
    NodeLayout* layout_pointer = pager_->Layout(image);
    if (layout_pointer == nullptr) return Corrupt(n, kBadEntries);
    NodeLayout& layout = *layout_pointer;
    pager_->MarkDirty(n);
    if (path[k].child >= 0) {
      layout.Remove(image, path[k].child);
      return kOk;
    }
    // The lost child was the down link, so the first separator's child takes its place: down link
    // 5 with 20 leading to 7 and 40 to 9 becomes down link 7 with 40 leading to 9. Keys below 20
    // now lead to node 7.
    if (layout.count() > 0) {
      SetNodeDownLink(image, EntryChild(layout.entry(image, 0)));
      layout.Remove(image, 0);
      return kOk;
    }
    if (k == 0) {
      // The root keeps its number and turns into an empty leaf, so the root field stays right. Its
      // cached layout still describes an inner node and has to be dropped.
      InitNode(image, 0);  // the tree is empty again
      pager_->InvalidateLayout(image);
      pager_->fields().height = 1;
      return kOk;
    }
    rc = pager_->Release(n);
    if (rc != kOk) return rc;
  }
  return kOk;
}

// A root without separators only passes every search on to its down link. The loop repeats because
// that child may be in the same state; each round makes the child the root, lowers the height and
// releases the old root.
int Tree::CollapseRoot() {
  for (int guard = 0; guard <= kMaxTreeHeight; ++guard) {
    uint32_t root = pager_->fields().root;
    uint8_t* image = nullptr;
    int rc = pager_->Get(root, &image);
    if (rc != kOk) return rc;
    if (NodeLevel(image) == 0) return kOk;
    NodeLayout* layout = pager_->Layout(image);
    if (layout == nullptr || layout->count() > 0) return kOk;
    pager_->fields().root = NodeDownLink(image);
    if (pager_->fields().height > 1) --pager_->fields().height;
    rc = pager_->Release(root);
    if (rc != kOk) return rc;
  }
  return Corrupt(pager_->fields().root, "empty roots deeper than the tree height limit");
}

// Copies the leaf and its layout, so the cursor can go on reading after the cached node changes or
// goes away; it then shows the leaf as it was when loaded. `valid_` is left to the callers.
int Tree::LoadLeaf(uint32_t n, Cursor* cursor) {
  pager_->BeginOperation();
  uint8_t* image = nullptr;
  int rc = pager_->Get(n, &image);
  if (rc != kOk) return rc;
  if (NodeLevel(image) != 0) {
    return Corrupt(n, "the leaf chain or a search leads to a node that is no leaf");
  }
  NodeLayout* layout = pager_->Layout(image);
  if (layout == nullptr) return Corrupt(n, kBadEntries);
  std::memcpy(cursor->leaf_, image, kNodeSize);
  cursor->layout_ = *layout;
  cursor->leaf_number_ = n;
  cursor->index_ = 0;
  return kOk;
}

// Places the cursor on the first entry at or above the key. With no such entry the result is still
// kOk and the cursor is not valid.
int Tree::Seek(const EntryKey& key, Cursor* cursor) {
  cursor->valid_ = false;
  pager_->BeginOperation();
  uint32_t leaf_number = kNoNode;
  if (read_finger_.Holds(key, pager_->fields().root)) {
    leaf_number = read_finger_.leaf;
  } else {
    PathStep path[kMaxTreeHeight + 1];
    int depth = 0;
    uint8_t* leaf = nullptr;
    int rc = Descend(key, path, &depth, &leaf, &read_finger_);
    if (rc != kOk) {
      read_finger_.valid = false;
      return rc;
    }
    leaf_number = path[depth].node;
  }
  int rc = LoadLeaf(leaf_number, cursor);
  if (rc != kOk) return rc;
  bool equal = false;
  // One step short of the target, so that Next also handles a target past the leaf's end. In leaf
  // 10, 20, 30, key 25 gives index 1 and Next moves to 30; key 35 gives index 2 and Next goes on
  // to the following leaf. The cursor must be marked valid first, since Next ignores one that is
  // not.
  cursor->index_ = cursor->layout_.LowerBound(cursor->leaf_, key, &equal) - 1;
  cursor->valid_ = true;
  rc = Next(cursor);
  // A damaged separator can lead to a leaf below the key: walk on to it.
  while (rc == kOk && cursor->valid_ && CompareKeys(cursor->key(), key) < 0) rc = Next(cursor);
  return rc;
}

// Stays in the cursor's copy of the leaf when the key lies between the current entry and the
// leaf's last one, where a match at or above it must exist. On 20 in leaf 10, 20, 30, 40, key 35
// moves to 40, while 15 and 45 go through Seek.
int Tree::SeekNear(const EntryKey& key, Cursor* cursor) {
  const int count = cursor->layout_.count();
  if (!cursor->valid_ || count == 0 || CompareKeys(cursor->key(), key) > 0 ||
      CompareKeys(key, KeyOfEntry(cursor->layout_.entry(cursor->leaf_, count - 1))) > 0) {
    return Seek(key, cursor);
  }
  bool equal = false;
  cursor->index_ = cursor->layout_.LowerBound(cursor->leaf_, key, &equal);
  return kOk;
}

// Gives only the leaf's number and does not parse its entries. It checks more than Descend does:
// each level must be exactly one below its parent's, so a level 2 node may not lead straight to a
// leaf. The -1 skips that check for the root.
int Tree::FindLeaf(const EntryKey& key, uint32_t* leaf) {
  pager_->BeginOperation();
  uint32_t n = pager_->fields().root;
  int parent_level = -1;
  for (int d = 0; d <= kMaxTreeHeight; ++d) {
    uint8_t* image = nullptr;
    int rc = pager_->Get(n, &image);
    if (rc != kOk) return rc;
    const uint16_t level = NodeLevel(image);
    if (level == kLevelFree) return Corrupt(n, kFreeOnPath);
    if (parent_level >= 0 && level != parent_level - 1) {
      return Corrupt(n, "its level is not one below its parent's");
    }
    if (level == 0) {
      *leaf = n;
      return kOk;
    }
    NodeLayout* layout = pager_->Layout(image);
    if (layout == nullptr) return Corrupt(n, kBadEntries);
    const int i = layout->LastNotAbove(image, key);
    parent_level = level;
    n = i < 0 ? NodeDownLink(image) : EntryChild(layout->entry(image, i));
  }
  return Corrupt(n, kTooDeep);
}

int Tree::Next(Cursor* cursor) {
  if (!cursor->valid_) return kOk;
  ++cursor->index_;
  uint32_t steps = 0;
  // A loop, since a loaded leaf may hold no entries; LoadLeaf sets the index to 0 each time.
  while (cursor->index_ >= cursor->layout_.count()) {
    uint32_t next = NodeNextLeaf(cursor->leaf_);
    if (next == kNoNode) {
      cursor->valid_ = false;
      return kOk;
    }
    // Catches a cycle of empty leaves, which have no keys for the order check below.
    if (++steps > pager_->fields().node_count) {
      return Corrupt(next, "the leaf chain is longer than the file has nodes (a cycle)");
    }
    // Keys rise along the chain; a leaf that does not continue them means a
    // damaged chain (a cycle would otherwise be walked for ever).
    uint8_t last[kEntryBuffer];
    // LoadLeaf overwrites the cursor's leaf, so its last entry has to be copied out before the two
    // leaves can be compared.
    int last_count = cursor->layout_.count();
    if (last_count > 0) {
      const uint8_t* e = cursor->layout_.entry(cursor->leaf_, last_count - 1);
      std::memcpy(last, e, std::size_t(EntrySize(e)));
    }
    int rc = LoadLeaf(next, cursor);
    if (rc == kOk && last_count > 0 && cursor->layout_.count() > 0 &&
        CompareKeys(KeyOfEntry(cursor->layout_.entry(cursor->leaf_, 0)), KeyOfEntry(last)) <= 0) {
      rc = Corrupt(next,
                   "the leaf chain leads to a leaf whose keys do not follow the previous one's");
    }
    if (rc != kOk) {
      cursor->valid_ = false;
      return rc;
    }
  }
  return kOk;
}

// Places the cursor on the greatest entry strictly below the key; when there is none, the result
// is kOk with a cursor that is not valid.
int Tree::SeekBefore(const EntryKey& key, Cursor* cursor) {
  cursor->valid_ = false;
  pager_->BeginOperation();
  bool found = false;
  return FindLast(pager_->fields().root, key, 0, cursor, &found);
}

int Tree::FindLast(uint32_t n, const EntryKey& key, int depth, Cursor* cursor, bool* found) {
  if (depth > kMaxTreeHeight) return Corrupt(n, kTooDeep);
  uint8_t* image = nullptr;
  int rc = pager_->Get(n, &image);
  if (rc != kOk) return rc;
  if (NodeLevel(image) == kLevelFree) return Corrupt(n, kFreeOnPath);
  if (pager_->Layout(image) == nullptr) return Corrupt(n, kBadEntries);
  // The node and its layout are used again after the recursive calls below, so this method must
  // not begin a new pager operation; SeekBefore does that once for the whole search.
  const NodeLayout& layout = *pager_->Layout(image);
  if (NodeLevel(image) == 0) {
    bool equal = false;
    int i = layout.LowerBound(image, key, &equal) - 1;
    if (i < 0) return kOk;  // nothing below the key here: the caller tries the child before
    std::memcpy(cursor->leaf_, image, kNodeSize);
    cursor->layout_ = layout;
    cursor->leaf_number_ = n;
    cursor->index_ = i;
    cursor->valid_ = true;
    *found = true;
    return kOk;
  }
  // The child the key leads to may hold nothing below it, so the children to its left are tried in
  // turn, down to the down link at -1. With leaves 10, 20 and 30, 40 and separator 30, key 30
  // finds nothing in the second leaf and then 20 in the first.
  for (int c = layout.LastNotAbove(image, key); c >= -1 && !*found; --c) {
    uint32_t child = c < 0 ? NodeDownLink(image) : EntryChild(layout.entry(image, c));
    rc = FindLast(child, key, depth + 1, cursor, found);
    if (rc != kOk) return rc;
  }
  return kOk;
}

}  // namespace zem::btree
