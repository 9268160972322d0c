// One running instance per machine: a lock named after the program that the
// kernel releases when its holder ends, however it ends.
#pragma once

#include <memory>
#include <string>

namespace zem::app {

inline constexpr char kInstanceLockName[] = "$ZEM_REBUILD32";

enum class InstanceLockStatus {
  kAcquired,       // this process is the only instance
  kHeldElsewhere,  // another instance runs
  kUnavailable,    // the lock could not be made; start-up goes on without it
};

// An abstract-namespace Unix socket bound to `name`: taking the name and
// finding it taken are one atomic step, and the name goes with the process.
class InstanceLock {
 public:
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();

  // Tries to take the lock `name`. `lock` receives it when the result is
  // kAcquired and stays null otherwise.
  static InstanceLockStatus TryAcquire(const std::string& name,
                                       std::unique_ptr<InstanceLock>* lock);

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace zem::app
