/*
 * Hands out zero-filled blocks from the C library, with atomic counters for live blocks and for
 * the countdown to a forced failure.
 */
#include "platform/os/heap.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>

namespace zem::os {
namespace {
std::atomic<long> fail_countdown{0};
std::atomic<long> outstanding{0};
}  // namespace

void* MemAlloc(unsigned /*flags*/, std::size_t size) {
  long left = fail_countdown.load();
  // A failed exchange reloads left, so each caller claims its own step: from 2, one gets 2 and
  // allocates, the next gets 1 and fails.
  while (left > 0 && !fail_countdown.compare_exchange_weak(left, left - 1)) {
  }
  if (left == 1) return nullptr;
  void* block = std::calloc(1, size == 0 ? 1 : size);
  if (block != nullptr) ++outstanding;
  return block;
}

void MemFree(void* block) {
  if (block == nullptr) return;
  --outstanding;
  std::free(block);
}

long MemAllocFailAt(long n) { return fail_countdown.exchange(n < 0 ? 0 : n); }

long MemAllocOutstanding() { return outstanding.load(); }

void ReturnLargeBlocksWhenFreed() {
  constexpr int kLargeBlock = 1 << 20;
  ::mallopt(M_MMAP_THRESHOLD, kLargeBlock);  // also fixes the trim bound
}

}  // namespace zem::os
