/*
 * Keeps a fixed number of node images in one block, found through a hash table with linear
 * probing. Find returns a cached image, and Insert claims a slot for a new node, evicting by a
 * clock hand and writing changed nodes out first. Both stamp the slot with the current operation,
 * which keeps Insert from evicting it, so image pointers last while that operation does. Changes
 * reach the callbacks only for nodes marked by MarkDirty.
 */
#include "platform/btree/node_cache.h"

#include <algorithm>
#include <vector>

#include "platform/btree/error_codes.h"

namespace zem::btree {
namespace {

// A power of two lets a mask replace the modulo, and at least half the table stays empty, so every
// probe ends. A capacity of 100 gives 256.
std::size_t TableSize(std::size_t capacity) {
  std::size_t size = 1;
  while (size < capacity * 2) size <<= 1;
  return size;
}

std::size_t AlignUp(std::size_t n) { return (n + 63) & ~std::size_t(63); }

}  // namespace

// The block holds, in this order: the images, the layouts, the slots and the
// hash table. Zero bytes are a valid start for each (unused slots, an empty
// table), so nothing is written before a slot is used.
NodeCache::NodeCache(std::size_t capacity, WriteBack write_back, WriteRun write_run)
    : write_back_(std::move(write_back)),
      write_run_(std::move(write_run)),
      capacity_(std::max<std::size_t>(capacity, 64)),
      mask_(TableSize(capacity_) - 1),
      memory_(AlignUp(AlignUp(AlignUp(capacity_ * kNodeSize) + capacity_ * sizeof(NodeLayout)) +
                      capacity_ * sizeof(Slot)) +
              (mask_ + 1) * sizeof(uint32_t)) {
  auto* base = static_cast<uint8_t*>(memory_.data());
  // These offsets must follow the same sums as the size given to memory_, or the table would run
  // past the block.
  std::size_t at = 0;
  images_ = base;
  at = AlignUp(capacity_ * kNodeSize);
  layouts_ = reinterpret_cast<NodeLayout*>(base + at);
  at = AlignUp(at + capacity_ * sizeof(NodeLayout));
  slots_ = reinterpret_cast<Slot*>(base + at);
  at = AlignUp(at + capacity_ * sizeof(Slot));
  table_ = reinterpret_cast<uint32_t*>(base + at);
}

int NodeCache::Lookup(uint32_t node) const {
  for (std::size_t i = Home(node);; i = (i + 1) & mask_) {
    uint32_t entry = table_[i];
    // The table stores slot + 1, so that zero can mean empty.
    if (entry == 0) return -1;
    if (slots_[entry - 1].node == node) return int(entry - 1);
  }
}

// Doesn't look for a duplicate: the node must not be in the table yet.
void NodeCache::HashInsert(uint32_t node, int slot) {
  std::size_t i = Home(node);
  while (table_[i] != 0) i = (i + 1) & mask_;
  table_[i] = uint32_t(slot) + 1;
}

void NodeCache::HashErase(uint32_t node) {
  std::size_t i = Home(node);
  while (table_[i] != 0 && slots_[table_[i] - 1].node != node) i = (i + 1) & mask_;
  if (table_[i] == 0) return;
  // Backward-shift deletion keeps every probe chain unbroken.
  std::size_t hole = i;
  for (std::size_t j = (i + 1) & mask_; table_[j] != 0; j = (j + 1) & mask_) {
    std::size_t home = Home(slots_[table_[j] - 1].node);
    // An entry may fill the hole unless its home lies after the hole and up to j. With the hole at
    // 5 and j at 7, home 6 stays and home 4 or 5 moves. The second form is for a probe that
    // wrapped past the table's end.
    bool movable = hole <= j ? (home <= hole || home > j) : (home <= hole && home > j);
    if (movable) {
      table_[hole] = table_[j];
      hole = j;
    }
  }
  table_[hole] = 0;
}

uint8_t* NodeCache::Find(uint32_t node) {
  int slot = last_slot_;
  // The remembered slot may since have been forgotten or given to another node, so it is checked
  // before use.
  if (slot < 0 || !slots_[slot].used || slots_[slot].node != node) {
    slot = Lookup(node);
    if (slot < 0) return nullptr;
    last_slot_ = slot;
  }
  slots_[slot].referenced = true;
  slots_[slot].operation = operation_;
  return Image(slot);
}

// Nodes of the current operation are left out, since its caller may still be editing their images.
int NodeCache::RunMember(uint32_t node) const {
  int s = Lookup(node);
  if (s < 0 || !slots_[s].dirty || slots_[s].operation == operation_) return -1;
  return s;
}

// Collects up to kMaxRun consecutive nodes around the evicted one: with 5, 6 and 8 also eligible,
// evicting 7 can write 5 to 8 in one call. The neighbours stay cached and need no write of their
// own later.
int NodeCache::WriteWithNeighbours(int s) {
  const uint32_t node = slots_[s].node;
  uint32_t first = node;
  int count = 1;
  while (count < kMaxRun && first > 0 && RunMember(first - 1) >= 0) {
    --first;
    ++count;
  }
  // The test against zero stops the run at the highest node number instead of wrapping to node 0.
  while (count < kMaxRun && first + uint32_t(count) != 0 &&
         RunMember(first + uint32_t(count)) >= 0) {
    ++count;
  }
  if (count == 1) return write_back_(node, Image(s));
  int members[kMaxRun];
  uint8_t* images[kMaxRun];
  for (int k = 0; k < count; ++k) {
    members[k] = first + uint32_t(k) == node ? s : Lookup(first + uint32_t(k));
    images[k] = Image(members[k]);
  }
  int rc = write_run_(first, images, count);
  if (rc != kOk) return rc;
  for (int k = 0; k < count; ++k) slots_[members[k]].dirty = false;
  return kOk;
}

// The first round may only clear referenced marks, and the next can evict, so three rounds fail
// only when every slot belongs to the current operation. The image keeps its old bytes, so the
// caller must fill it.
int NodeCache::Insert(uint32_t node, uint8_t** image) {
  const std::size_t n = capacity_;
  for (std::size_t step = 0; step < 3 * n; ++step) {
    std::size_t s = hand_;
    hand_ = (hand_ + 1) % n;
    Slot& slot = slots_[s];
    if (slot.used) {
      if (slot.operation == operation_) continue;
      if (slot.referenced) {
        slot.referenced = false;
        continue;
      }
      if (slot.dirty) {
        int rc = WriteWithNeighbours(int(s));
        // The old node is still in the table and still dirty here, so a failed write loses no
        // change.
        if (rc != kOk) return rc;
      }
      // Must come before the slot is overwritten, as the erase finds the entry by the node number
      // in its slot.
      HashErase(slot.node);
    }
    slot = Slot{node, true, false, true, false, operation_};
    HashInsert(node, int(s));
    *image = Image(int(s));
    return kOk;
  }
  return kErrNoMemory;
}

// The slot follows from the image's place in the block, so `image` must be a pointer this cache
// gave out. Null means the entries don't parse, and the next call tries again.
NodeLayout* NodeCache::Layout(uint8_t* image) {
  std::size_t s = std::size_t(image - images_) / kNodeSize;
  if (!slots_[s].layout_valid) {
    if (!layouts_[s].Parse(image)) return nullptr;
    slots_[s].layout_valid = true;
  }
  return &layouts_[s];
}

// Needed when the image is changed other than through its NodeLayout, or Layout would return the
// offsets of the old bytes.
void NodeCache::InvalidateLayout(uint8_t* image) {
  slots_[std::size_t(image - images_) / kNodeSize].layout_valid = false;
}

void NodeCache::MarkDirty(uint32_t node) {
  int slot = Lookup(node);
  if (slot >= 0) slots_[slot].dirty = true;
}

// Drops the node without writing it, even when it is dirty.
void NodeCache::Forget(uint32_t node) {
  int slot = Lookup(node);
  if (slot < 0) return;
  HashErase(node);
  slots_[slot] = Slot{};
}

int NodeCache::FlushAll() {
  std::vector<int> dirty;
  for (std::size_t s = 0; s < capacity_; ++s) {
    if (slots_[s].used && slots_[s].dirty) dirty.push_back(int(s));
  }
  // Sorting by node number puts consecutive nodes side by side: dirty nodes 9, 4 and 5 become a
  // run from 4 and a run from 9.
  std::sort(dirty.begin(), dirty.end(),
            [this](int a, int b) { return slots_[a].node < slots_[b].node; });
  std::vector<uint8_t*> images;
  for (std::size_t i = 0; i < dirty.size();) {
    std::size_t j = i;
    images.clear();
    while (j < dirty.size() && images.size() < std::size_t(kMaxRun) &&
           slots_[dirty[j]].node == slots_[dirty[i]].node + (j - i)) {
      images.push_back(Image(dirty[j]));
      ++j;
    }
    int rc = write_run_(slots_[dirty[i]].node, images.data(), int(images.size()));
    // Runs written before the failure are no longer dirty, so another call goes on with the rest.
    if (rc != kOk) return rc;
    for (std::size_t k = i; k < j; ++k) slots_[dirty[k]].dirty = false;
    i = j;
  }
  return kOk;
}

}  // namespace zem::btree
