/*
 * Keeps a flag under a mutex and wakes waiters through a condition variable.
 */
#include "platform/os/cancel_event.h"

namespace zem::os {

void CancelEvent::Set() {
  {
    std::lock_guard lock(mutex_);
    set_ = true;
  }
  signalled_.notify_all();
}

void CancelEvent::Reset() {
  std::lock_guard lock(mutex_);
  set_ = false;
}

bool CancelEvent::IsSet() const {
  std::lock_guard lock(mutex_);
  return set_;
}

bool CancelEvent::Wait(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The predicate absorbs spurious wake-ups and returns at once when already set.
  return signalled_.wait_for(lock, timeout, [this] { return set_; });
}

}  // namespace zem::os
