// A bounded cache of node images with write-back and clock eviction.
//
// Memory is fixed at construction (capacity slots of 1024 bytes plus a hash
// table); nothing is allocated per lookup. A node touched since the last
// BeginOperation() is never evicted, so pointers handed out stay valid until
// the next BeginOperation().
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "node.h"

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
  // every slot is in use by the current operation.
  int Insert(uint32_t node, uint8_t** image);
  void MarkDirty(uint32_t node);
  // Drops a node without writing it.
  void Forget(uint32_t node);
  // Writes every dirty node, in node order and in runs of consecutive nodes,
  // and marks them clean.
  int FlushAll();

  std::size_t capacity() const { return slots_.size(); }

  // The parsed layout of a cached image (from Find or Insert), kept with the
  // slot so that a node is parsed once while it stays cached. Null when the
  // image does not parse. Code that changes an image's entries must do so
  // through this layout, or call InvalidateLayout.
  NodeLayout* Layout(uint8_t* image);
  void InvalidateLayout(uint8_t* image);

 private:
  struct Slot {
    uint32_t node = 0;
    bool used = false;
    bool dirty = false;
    bool referenced = false;
    uint64_t operation = 0;
    bool layout_valid = false;
  };

  int Lookup(uint32_t node) const;  // slot index or -1
  void HashInsert(uint32_t node, int slot);
  void HashErase(uint32_t node);
  std::size_t Home(uint32_t node) const { return (node * 0x9E3779B1u) & mask_; }
  uint8_t* Image(int slot) { return images_.get() + std::size_t(slot) * 1024; }

  WriteBack write_back_;
  WriteRun write_run_;
  std::vector<Slot> slots_;
  std::unique_ptr<uint8_t[]> images_;
  std::vector<NodeLayout> layouts_;
  std::vector<int32_t> table_;  // open addressing, linear probing; -1 = empty
  std::size_t mask_ = 0;
  std::size_t hand_ = 0;
  uint64_t operation_ = 1;
};

}  // namespace zem::btree
