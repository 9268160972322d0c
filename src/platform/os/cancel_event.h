// A manual-reset event: once set it stays set, and every waiter sees it,
// until someone resets it. Safe to use from any number of threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace zem::os {

class CancelEvent {
 public:
  CancelEvent() = default;
  CancelEvent(const CancelEvent&) = delete;
  CancelEvent& operator=(const CancelEvent&) = delete;

  // Signals the event and wakes every waiter.
  void Set();

  // Returns the event to the non-signalled state.
  void Reset();

  // Whether the event is signalled; never waits.
  bool IsSet() const;

  // Waits until the event is signalled or `timeout` has passed. Returns true
  // when it is signalled, false on timeout. A zero timeout is IsSet().
  bool Wait(std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable signalled_;
  // Changed under mutex_, read without it: a job asks for every record and
  // node whether it is to stop, and the answer must cost no lock.
  std::atomic<bool> set_{false};
};

}  // namespace zem::os
