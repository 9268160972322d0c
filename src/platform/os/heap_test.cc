/*
 * Checks zero filling, the failure countdown and the count of live blocks in one test.
 */
#include "platform/os/heap.h"

#include <gtest/gtest.h>

namespace zem::os {
namespace {

TEST(HeapTest, BlocksAreZeroedAndFailureHookHitsTheNthCall) {
  auto* block = static_cast<unsigned char*>(MemAlloc(kMemMoveableZeroed, 128));
  ASSERT_NE(block, nullptr);
  for (int i = 0; i < 128; ++i) ASSERT_EQ(block[i], 0);
  MemFree(block);

  long before = MemAllocOutstanding();
  MemAllocFailAt(3);
  void* a = MemAlloc(kMemMoveableZeroed, 8);
  void* b = MemAlloc(kMemMoveableZeroed, 8);
  // The countdown reads 3, 2, 1 over these calls, so `c` is null and `d` finds it at 0.
  void* c = MemAlloc(kMemMoveableZeroed, 8);
  void* d = MemAlloc(kMemMoveableZeroed, 8);
  EXPECT_NE(a, nullptr);
  EXPECT_NE(b, nullptr);
  EXPECT_EQ(c, nullptr);
  EXPECT_NE(d, nullptr);
  MemFree(a);
  MemFree(b);
  MemFree(d);
  MemFree(nullptr);
  // The null `c` was never counted, so three frees restore the starting number.
  EXPECT_EQ(MemAllocOutstanding(), before);
}

}  // namespace
}  // namespace zem::os
