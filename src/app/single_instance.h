// One running instance per user: a lock named after the program and the user
// that the kernel releases when its holder ends, however it ends. A second
// start knocks on the lock, and the holder brings its window to the front.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

namespace zem::app {

inline constexpr char kInstanceLockName[] = "$ZEM_REBUILD32";

enum class InstanceLockStatus {
  kAcquired,       // this process is the only instance
  kHeldElsewhere,  // another instance runs
  kUnavailable,    // the lock could not be made; start-up goes on without it
};

// An abstract-namespace Unix socket bound to `name` + "." + the user id
// ("$ZEM_REBUILD32.1000"): taking the name and finding it taken are one atomic
// step, and the name goes with the process.
class InstanceLock {
 public:
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();

  // Tries to take the lock `name` of the process's real user. `lock` receives
  // it when the result is kAcquired and stays null otherwise.
  static InstanceLockStatus TryAcquire(const std::string& name,
                                       std::unique_ptr<InstanceLock>* lock);
  // The same for the user `user`. Abstract names carry no owner or
  // permissions, so the user id in the name is all that keeps users apart.
  static InstanceLockStatus TryAcquireForUser(const std::string& name, uid_t user,
                                              std::unique_ptr<InstanceLock>* lock);

  // Knocks on the lock `name` of the process's real user (of `user`), never
  // waiting for its holder. False when nobody holds it or the knock failed.
  static bool Knock(const std::string& name);
  static bool KnockForUser(const std::string& name, uid_t user);

  // Descriptor that becomes readable when a knock arrives.
  int fd() const { return fd_; }
  // Takes every knock that has arrived, without waiting; true when there
  // was at least one.
  bool TakeKnocks();

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace zem::app
