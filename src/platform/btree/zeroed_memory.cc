#include "platform/btree/zeroed_memory.h"

#include <sys/mman.h>

#include <cstdint>
#include <new>

namespace zem::btree {
namespace {
constexpr std::size_t kHugePage = std::size_t(2) << 20;
}  // namespace

ZeroedMemory::ZeroedMemory(std::size_t size) {
  if (size == 0) size = 1;
  const bool huge = size >= kHugePage;
  // A huge-page block starts on a huge-page boundary and ends on one: map a
  // little more and start inside.
  if (huge) size = (size + kHugePage - 1) & ~(kHugePage - 1);
  mapping_size_ = huge ? size + kHugePage : size;
  mapping_ =
      ::mmap(nullptr, mapping_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping_ == MAP_FAILED) {
    mapping_ = nullptr;
    throw std::bad_alloc();
  }
  uintptr_t start = reinterpret_cast<uintptr_t>(mapping_);
  if (huge) {
    start = (start + kHugePage - 1) & ~uintptr_t(kHugePage - 1);
#ifdef MADV_HUGEPAGE
    // Advice only: without huge pages the block works the same, just with
    // more page faults.
    ::madvise(reinterpret_cast<void*>(start), size, MADV_HUGEPAGE);
#endif
  }
  data_ = reinterpret_cast<void*>(start);
}

ZeroedMemory::~ZeroedMemory() {
  if (mapping_ != nullptr) ::munmap(mapping_, mapping_size_);
}

}  // namespace zem::btree
