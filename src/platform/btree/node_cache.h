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

namespace zem::btree {

class NodeCache {
 public:
  // Writes a dirty node image back to the file; returns 0 or an engine code.
  using WriteBack = std::function<int(uint32_t node, uint8_t* image)>;

  NodeCache(std::size_t capacity, WriteBack write_back);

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
  // Calls write_back for every dirty node in node order and marks it clean.
  int FlushAll();

  std::size_t capacity() const { return slots_.size(); }

 private:
  struct Slot {
    uint32_t node = 0;
    bool used = false;
    bool dirty = false;
    bool referenced = false;
    uint64_t operation = 0;
  };

  int Lookup(uint32_t node) const;  // slot index or -1
  void HashInsert(uint32_t node, int slot);
  void HashErase(uint32_t node);
  std::size_t Home(uint32_t node) const { return (node * 0x9E3779B1u) & mask_; }
  uint8_t* Image(int slot) { return images_.get() + std::size_t(slot) * 1024; }

  WriteBack write_back_;
  std::vector<Slot> slots_;
  std::unique_ptr<uint8_t[]> images_;
  std::vector<int32_t> table_;  // open addressing, linear probing; -1 = empty
  std::size_t mask_ = 0;
  std::size_t hand_ = 0;
  uint64_t operation_ = 1;
};

}  // namespace zem::btree
