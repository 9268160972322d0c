// A bounded cache of node images with write-back and clock eviction.
//
// Memory is fixed at construction (capacity slots of 1024 bytes, their parsed
// layouts and a hash table, in one zero-filled block whose pages cost nothing
// until used); nothing is allocated per lookup. A node touched since the last
// BeginOperation() is never evicted, so pointers handed out stay valid until
// the next BeginOperation().
#pragma once

#include <cstdint>
#include <functional>

#include "platform/btree/node.h"
#include "platform/btree/zeroed_memory.h"

namespace zem::btree {

class NodeCache {
 public:
  // Writes a dirty node image back to the file; returns 0 or an engine code.
  using WriteBack = std::function<int(uint32_t node, uint8_t* image)>;

  // Writes dirty images of consecutive nodes first, first + 1, ... at once.
  using WriteRun = std::function<int(uint32_t first, uint8_t* const* images, int count)>;

  NodeCache(std::size_t capacity, WriteBack write_back, WriteRun write_run);

  void BeginOperation() { ++operation_; }

  // The cached image of `node`, or null. Marks it used by this operation.
  uint8_t* Find(uint32_t node);
  // Makes room for `node` (which must not be cached) and returns its slot
  // image, uninitialised, in *image. Fails when a write-back fails or when
  // every slot is in use by the current operation. A dirty node evicted is
  // written together with the dirty cached nodes numbered next to it that the
  // current operation has not touched; those stay cached, clean.
  int Insert(uint32_t node, uint8_t** image);
  void MarkDirty(uint32_t node);
  // Drops a node without writing it.
  void Forget(uint32_t node);
  // Writes every dirty node, in node order and in runs of consecutive nodes,
  // and marks them clean.
  int FlushAll();

  std::size_t capacity() const { return capacity_; }

  // The parsed layout of a cached image (from Find or Insert), kept with the
  // slot so that a node is parsed once while it stays cached. Null when the
  // image does not parse. Code that changes an image's entries must do so
  // through this layout, or call InvalidateLayout.
  NodeLayout* Layout(uint8_t* image);
  void InvalidateLayout(uint8_t* image);

 private:
  // All-zero bytes are an unused slot: the block starts out that way.
  struct Slot {
    uint32_t node;
    bool used;
    bool dirty;
    bool referenced;
    bool layout_valid;
    uint64_t operation;
  };

  static constexpr int kMaxRun = 256;  // nodes written by one eviction at most

  int Lookup(uint32_t node) const;  // slot index or -1
  void HashInsert(uint32_t node, int slot);
  void HashErase(uint32_t node);
  std::size_t Home(uint32_t node) const { return (node * 0x9E3779B1u) & mask_; }
  uint8_t* Image(int slot) { return images_ + std::size_t(slot) * kNodeSize; }
  // A dirty cached node that the current operation has not touched: slot or -1.
  int RunMember(uint32_t node) const;
  // Writes slot s's dirty node with its untouched dirty neighbours.
  int WriteWithNeighbours(int s);

  WriteBack write_back_;
  WriteRun write_run_;
  std::size_t capacity_;
  std::size_t mask_ = 0;
  ZeroedMemory memory_;
  uint8_t* images_;
  NodeLayout* layouts_;
  Slot* slots_;
  uint32_t* table_;  // open addressing, linear probing; slot + 1, 0 = empty
  // The slot of the last node found: inserts and scans ask for the same node
  // many times over.
  int last_slot_ = -1;
  std::size_t hand_ = 0;
  uint64_t operation_ = 1;
};

}  // namespace zem::btree
