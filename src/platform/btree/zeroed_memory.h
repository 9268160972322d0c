// A block of zero-filled memory straight from the system, for the node
// cache. Pages cost nothing until first touched, and large blocks are asked
// for in huge pages, so that filling a cache of many megabytes takes a few
// page faults instead of thousands.
#pragma once

#include <cstddef>

namespace zem::btree {

class ZeroedMemory {
 public:
  // Throws std::bad_alloc when the system has no room.
  explicit ZeroedMemory(std::size_t size);
  ~ZeroedMemory();
  ZeroedMemory(const ZeroedMemory&) = delete;
  ZeroedMemory& operator=(const ZeroedMemory&) = delete;

  void* data() const { return data_; }

 private:
  void* mapping_ = nullptr;
  std::size_t mapping_size_ = 0;
  void* data_ = nullptr;
};

}  // namespace zem::btree
