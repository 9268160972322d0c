/*
 * Pairs an atomic flag, read without a lock by IsSet, with a condition variable for waiters.
 */
#include "platform/os/cancel_event.h"

namespace zem::os {

void CancelEvent::Set() {
  {
    // Without the lock, the notify could fall between a waiter's test and its sleep, and be lost.
    std::lock_guard lock(mutex_);
    set_.store(true, std::memory_order_release);
  }
  signalled_.notify_all();
}

void CancelEvent::Reset() {
  std::lock_guard lock(mutex_);
  set_.store(false, std::memory_order_release);
}

bool CancelEvent::IsSet() const { return set_.load(std::memory_order_acquire); }

bool CancelEvent::Wait(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return signalled_.wait_for(lock, timeout,
                             [this] { return set_.load(std::memory_order_acquire); });
}

}  // namespace zem::os
