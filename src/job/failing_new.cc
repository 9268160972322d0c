/*
 * Routes each form of operator new through a check that can refuse one chosen allocation, and
 * otherwise serves it from malloc or posix_memalign. The counters and the saved stack are shared
 * by the whole process, so one experiment runs at a time: arm, run the code under test, disarm,
 * then read the callers.
 */
#include "job/failing_new.h"

#include <dlfcn.h>
#include <execinfo.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace zem::testing {
namespace {

// Atomic because any thread may allocate, and constant-initialized, so allocations made during
// static initialization already find them valid.
std::atomic<bool> armed{false};
std::atomic<long> counted{0};
std::atomic<long> fail_at{0};
std::atomic<bool> fired{false};
// The refused allocation's stack; backtrace allocates with malloc only.
constexpr int kMaxFrames = 64;
// A fixed array, so saving the stack needs no allocation through operator new.
void* frames[kMaxFrames];
int frame_count = 0;

// True when this allocation is the one to refuse.
bool RefuseThisOne() {
  if (!armed.load(std::memory_order_relaxed)) return false;
  // fetch_add returns the old count, so numbering starts at 1 and each allocation gets its own
  // number. With fail_at 3, the calls numbered 1, 2 and 4 pass and the third is refused; 0 matches
  // none.
  const long n = counted.fetch_add(1) + 1;
  if (n != fail_at.load()) return false;
  frame_count = ::backtrace(frames, kMaxFrames);
  fired = true;
  return true;
}

void* Allocate(std::size_t size, std::size_t alignment) {
  // malloc(0) may return null, which would look like a failure, while operator new must return a
  // real pointer.
  if (size == 0) size = 1;
  for (;;) {
    void* block = nullptr;
    // Smaller alignments go to malloc, which also spares posix_memalign values below the pointer
    // size that it rejects.
    if (alignment <= alignof(std::max_align_t)) {
      block = std::malloc(size);
    } else if (::posix_memalign(&block, alignment, size) != 0) {
      block = nullptr;
    }
    if (block != nullptr) return block;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    // The handler may free memory, so the allocation is tried again; the loop ends when a block is
    // found, no handler remains or the handler throws.
    handler();
  }
}

void* AllocateOrThrow(std::size_t size, std::size_t alignment) {
  // A refusal skips the new-handler, so no handler can rescue the chosen allocation.
  if (RefuseThisOne()) throw std::bad_alloc();
  return Allocate(size, alignment);
}

void* AllocateOrNull(std::size_t size, std::size_t alignment) noexcept {
  if (RefuseThisOne()) return nullptr;
  try {
    return Allocate(size, alignment);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

void ArmNewFailure(long n) {
  // The first backtrace loads its unwinder: not while an allocation waits.
  static const int warm = ::backtrace(frames, 1);
  (void)warm;
  // Disarmed first and armed last, so that no allocation is counted against half-reset values.
  armed = false;
  frame_count = 0;
  counted = 0;
  fired = false;
  fail_at = n;
  armed = true;
}

// The flag and the stack survive disarming and stay readable until the next arming.
NewFailureCount DisarmNewFailure() {
  armed = false;
  return NewFailureCount{counted.load(), fired.load()};
}

// Call it after disarming: the vector and strings built here allocate too and would be counted.
std::vector<std::string> RefusedAllocationCallers() {
  std::vector<std::string> names;
  if (!fired) return names;
  for (int i = 0; i < frame_count; ++i) {
    Dl_info info{};
    // dladdr can succeed without finding a symbol, hence the second test; the empty name keeps the
    // frame's place in the list.
    const bool named = ::dladdr(frames[i], &info) != 0 && info.dli_sname != nullptr;
    names.emplace_back(named ? info.dli_sname : "");
  }
  return names;
}

}  // namespace zem::testing

using zem::testing::AllocateOrNull;
using zem::testing::AllocateOrThrow;

namespace {
// This alignment selects the malloc branch of Allocate.
constexpr std::size_t kPlain = alignof(std::max_align_t);
}  // namespace

void* operator new(std::size_t size) { return AllocateOrThrow(size, kPlain); }
void* operator new[](std::size_t size) { return AllocateOrThrow(size, kPlain); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return AllocateOrNull(size, kPlain);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return AllocateOrNull(size, kPlain);
}
void* operator new(std::size_t size, std::align_val_t al) {
  return AllocateOrThrow(size, std::size_t(al));
}
void* operator new[](std::size_t size, std::align_val_t al) {
  return AllocateOrThrow(size, std::size_t(al));
}
void* operator new(std::size_t size, std::align_val_t al, const std::nothrow_t&) noexcept {
  return AllocateOrNull(size, std::size_t(al));
}
void* operator new[](std::size_t size, std::align_val_t al, const std::nothrow_t&) noexcept {
  return AllocateOrNull(size, std::size_t(al));
}

// Every block above comes from malloc or posix_memalign: free releases it.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
