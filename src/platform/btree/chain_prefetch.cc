/*
 * Keeps a ring of leaf images filled by a worker thread, which follows each leaf's link while Take
 * hands the images out in order. A Take for another node empties the ring and restarts the worker
 * there. The ring, next_ and generation_ are shared under mutex_, which is released during the
 * disk read.
 */
#include "platform/btree/chain_prefetch.h"

#include <cstring>
#include <system_error>

#include "platform/btree/coding.h"
#include "platform/os/file_io.h"

namespace zem::btree {

ChainPrefetch::ChainPrefetch(int fd, uint32_t byte_order, uint32_t nodes)
    : fd_(fd), byte_order_(byte_order), nodes_(nodes), ring_(kAhead) {
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    // No read-ahead: every Take answers false.
  }
}

ChainPrefetch::~ChainPrefetch() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool ChainPrefetch::Delivers(uint32_t n) const {
  // With an empty ring, next_ may be the node being read at this moment, so asking for it waits
  // instead of restarting.
  return count_ > 0 ? ring_[head_].node == n : next_ == n;
}

bool ChainPrefetch::Take(uint32_t n, uint8_t* out) {
  if (!thread_.joinable() || n >= nodes_) return false;
  std::unique_lock<std::mutex> lock(mutex_);
  if (!Delivers(n)) {
    ++generation_;
    head_ = count_ = 0;
    next_ = n;
    changed_.notify_all();
  }
  changed_.wait(lock, [this] { return count_ > 0 || next_ == kNoNode; });
  if (count_ == 0 || ring_[head_].node != n) return false;
  std::memcpy(out, ring_[head_].image, kNodeSize);
  head_ = (head_ + 1) % kAhead;
  // A full ring waits to be half empty: one wake-up per half ring.
  if (--count_ == kAhead / 2) changed_.notify_all();
  return true;
}

void ChainPrefetch::Run() {
  uint8_t image[kNodeSize];
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (count_ == kAhead) {
      // Once full at 256, the worker sleeps until 128 slots are left or a restart empties the
      // ring.
      changed_.wait(lock, [this] { return stop_ || count_ <= kAhead / 2; });
    }
    changed_.wait(lock, [this] { return stop_ || (next_ != kNoNode && count_ < kAhead); });
    if (stop_) return;
    const uint64_t generation = generation_;
    const uint32_t n = next_;
    lock.unlock();
    std::size_t got = 0;
    const bool read = os::ReadAt(fd_, image, kNodeSize, NodeOffset(n), &got) && got == kNodeSize;
    lock.lock();
    // Take restarted the chain during the read, so this image and its link belong to the old
    // chain, and next_ already names the new start.
    if (generation != generation_) continue;  // restarted meanwhile
    if (!read) {
      next_ = kNoNode;
    } else {
      Slot& slot = ring_[(head_ + count_) % kAhead];
      slot.node = n;
      std::memcpy(slot.image, image, kNodeSize);
      ++count_;
      uint32_t link = Load32(image + kNodeNextLeaf);
      uint16_t level = Load16(image + kNodeLevel);
      if (!IsNativeOrder(byte_order_)) {
        link = Swap32(link);
        level = Swap16(level);
      }
      // A link outside the file ends the chain here, before it can become a read offset.
      next_ = level == 0 && link < nodes_ ? link : kNoNode;
    }
    changed_.notify_all();
  }
}

}  // namespace zem::btree
