// One running instance per user: a lock in a folder that only this user can
// enter, which the kernel releases when its holder ends, however it ends. A
// second start knocks on the holder's socket beside the lock, and the holder
// brings its window to the front. Other users can neither take the lock nor
// knock: the folder is checked to be the user's own and closed to everyone
// else before anything in it is used.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

namespace zem::os {

enum class InstanceLockStatus {
  kAcquired,       // this process is the only instance of its user
  kHeldElsewhere,  // another instance of this user runs
  kUnavailable,    // the lock could not be made (the reason says why); start-up goes on without it
};

// The folder of this user's locks: $XDG_RUNTIME_DIR when it holds an absolute
// path, else /tmp/zemrebuild-<uid>, made with mode 0700 when missing.
std::string InstanceLockFolder();

// The lock file and the knock socket of the lock `name` in `folder`.
std::string InstanceLockFilePath(const std::string& folder, const std::string& name);
std::string InstanceKnockSocketPath(const std::string& folder, const std::string& name);

// An exclusive flock on `folder`/`name`.lock, and a listening Unix socket
// `folder`/`name`.sock for the knocks. A lock or socket left by a holder that
// died is taken over by the next start, never waited for.
class InstanceLock {
 public:
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  // Removes the socket and the lock file, then lets the lock go.
  ~InstanceLock();

  // Tries to take the lock `name` of the process's (effective) user in
  // InstanceLockFolder(). `lock` receives it when the result is kAcquired and
  // stays null otherwise; with kUnavailable, `*reason` (when given) says why
  // in a sentence naming the folder or file concerned.
  static InstanceLockStatus TryAcquire(const std::string& name, std::unique_ptr<InstanceLock>* lock,
                                       std::string* reason = nullptr);
  // The same in `folder`, which must be (or be made) a folder of the user's
  // own with no rights for group or others (os::MakePrivateFolder).
  static InstanceLockStatus TryAcquireIn(const std::string& folder, const std::string& name,
                                         std::unique_ptr<InstanceLock>* lock,
                                         std::string* reason = nullptr);

  // Knocks on the lock `name` of the process's user (in `folder`), never
  // waiting for its holder. False when nobody holds it, the folder is not the
  // user's private one or the knock failed.
  static bool Knock(const std::string& name);
  static bool KnockIn(const std::string& folder, const std::string& name);

  // Descriptor of the knock socket: readable when a knock arrives.
  int fd() const { return socket_fd_; }
  // Takes every knock that has arrived, without waiting; true when at least
  // one came from a process of the lock's user. Knocks of other users (root
  // can reach any folder) are closed and do not count.
  bool TakeKnocks();

 private:
  InstanceLock(int lock_fd, int socket_fd, uid_t user, std::string lock_path,
               std::string socket_path);

  int lock_fd_;
  int socket_fd_;
  uid_t user_;
  std::string lock_path_;
  std::string socket_path_;
};

}  // namespace zem::os
