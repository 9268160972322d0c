// Heap of zero-filled blocks for engine records, log lines and lists, with a
// failure hook for tests.
#pragma once

#include <cstddef>

namespace zem::os {

// Flags the callers pass: moveable and zero-filled. Every block is zero-filled
// whatever the flags say.
inline constexpr unsigned kMemMoveableZeroed = 0x42;

// Returns a zero-filled block of `size` bytes, or null when memory is short
// (or when the failure hook below says so). Free it with MemFree.
void* MemAlloc(unsigned flags, std::size_t size);

// Releases a block from MemAlloc. Null is accepted and ignored.
void MemFree(void* block);

// Test hook: the n-th MemAlloc from now (1 = the next one) returns null; every
// other call succeeds. 0 switches the hook off. Thread-safe. Returns what was
// left of the previous countdown: 0 when it was off or has failed its call.
long MemAllocFailAt(long n);

// Number of MemAlloc blocks currently not freed (for leak checks in tests).
long MemAllocOutstanding();

// For a program's start: blocks of a megabyte and more come straight from
// the system and go back to it when freed. Without this the C library raises
// that bound to the largest block freed so far, and keeps what a stage freed
// (the sorter's buffers, a list's old copy) in its pools for the rest of the
// process, so that a long job's resident memory is the sum of its stages'
// instead of the largest of them.
void ReturnLargeBlocksWhenFreed();

}  // namespace zem::os
