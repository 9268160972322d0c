#include "platform/os/instance_lock.h"

#include <errno.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

#include "platform/os/private_folder.h"

namespace zem::os {
namespace {

// Knocks waiting to be taken; more are refused, which a knocker ignores.
constexpr int kKnockBacklog = 8;

// Rounds of "opened, locked, but the name was removed meanwhile" before the
// lock is given up: each round means another holder just ended.
constexpr int kLockRounds = 16;

std::string ErrorText(int error) { return std::generic_category().message(error); }

// The socket address of `path`; false when the path does not fit.
bool MakeAddress(const std::string& path, sockaddr_un* address) {
  *address = sockaddr_un{};
  address->sun_family = AF_UNIX;
  if (path.size() + 1 > sizeof address->sun_path) return false;
  std::memcpy(address->sun_path, path.data(), path.size());
  return true;
}

// True when the descriptor `fd` and the name `path` are the same file: the
// lock taken on `fd` is the one a later start will find.
bool SameFile(int fd, const std::string& path) {
  struct stat by_fd;
  struct stat by_name;
  return ::fstat(fd, &by_fd) == 0 && ::lstat(path.c_str(), &by_name) == 0 &&
         by_fd.st_dev == by_name.st_dev && by_fd.st_ino == by_name.st_ino;
}

// Takes the flock on `path`: the descriptor, or -1 with the status in
// `*status` (and `*reason` for kUnavailable).
int LockFile(const std::string& path, InstanceLockStatus* status, std::string* reason) {
  for (int round = 0; round < kLockRounds; ++round) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      *status = InstanceLockStatus::kUnavailable;
      *reason = "The lock file " + path + " cannot be opened: " + ErrorText(errno) + ".";
      return -1;
    }
    int locked;
    do {
      locked = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
      const int error = errno;
      ::close(fd);
      if (error == EWOULDBLOCK) {
        *status = InstanceLockStatus::kHeldElsewhere;
      } else {
        *status = InstanceLockStatus::kUnavailable;
        *reason = "The lock file " + path + " cannot be locked: " + ErrorText(error) + ".";
      }
      return -1;
    }
    // A holder that ended removed the name after this open: the lock on the
    // removed file is nobody's, so take the name anew.
    if (SameFile(fd, path)) return fd;
    ::close(fd);
  }
  *status = InstanceLockStatus::kUnavailable;
  *reason = "The lock file " + path + " keeps being replaced.";
  return -1;
}

// Binds and listens on `path`, replacing a socket file that a holder which
// died left there (only the lock's holder binds, so it is nobody's). The
// descriptor, or -1 with `*reason`.
int ListenForKnocks(const std::string& path, std::string* reason) {
  sockaddr_un address;
  if (!MakeAddress(path, &address)) {
    *reason = "The socket name " + path + " is too long.";
    return -1;
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    *reason = "The old socket " + path + " cannot be removed: " + ErrorText(errno) + ".";
    return -1;
  }
  // Non-blocking, so that taking the knocks never waits.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    *reason = "No socket can be made: " + ErrorText(errno) + ".";
    return -1;
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, kKnockBacklog) != 0) {
    *reason = "The socket " + path + " cannot be made: " + ErrorText(errno) + ".";
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::string InstanceLockFolder() {
  // An XDG_RUNTIME_DIR that is not absolute is to be ignored.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') return runtime;
  return "/tmp/zemrebuild-" + std::to_string(::geteuid());
}

std::string InstanceLockFilePath(const std::string& folder, const std::string& name) {
  return folder + "/" + name + ".lock";
}

std::string InstanceKnockSocketPath(const std::string& folder, const std::string& name) {
  return folder + "/" + name + ".sock";
}

InstanceLock::InstanceLock(int lock_fd, int socket_fd, uid_t user, std::string lock_path,
                           std::string socket_path)
    : lock_fd_(lock_fd),
      socket_fd_(socket_fd),
      user_(user),
      lock_path_(std::move(lock_path)),
      socket_path_(std::move(socket_path)) {}

InstanceLock::~InstanceLock() {
  // The socket goes first: whoever takes the lock next binds a new one.
  ::unlink(socket_path_.c_str());
  ::close(socket_fd_);
  // Removing the name while still holding the lock is safe: a start that
  // opened the old file finds the name gone after locking it and tries again.
  ::unlink(lock_path_.c_str());
  ::close(lock_fd_);
}

InstanceLockStatus InstanceLock::TryAcquire(const std::string& name,
                                            std::unique_ptr<InstanceLock>* lock,
                                            std::string* reason) {
  return TryAcquireIn(InstanceLockFolder(), name, lock, reason);
}

InstanceLockStatus InstanceLock::TryAcquireIn(const std::string& folder, const std::string& name,
                                              std::unique_ptr<InstanceLock>* lock,
                                              std::string* reason) {
  lock->reset();
  std::string why;
  const uid_t user = ::geteuid();
  if (!MakePrivateFolder(folder, user, &why)) {
    if (reason != nullptr) *reason = "The folder " + why + ".";
    return InstanceLockStatus::kUnavailable;
  }
  const std::string lock_path = InstanceLockFilePath(folder, name);
  InstanceLockStatus status = InstanceLockStatus::kAcquired;
  const int lock_fd = LockFile(lock_path, &status, &why);
  if (lock_fd >= 0) {
    const std::string socket_path = InstanceKnockSocketPath(folder, name);
    const int socket_fd = ListenForKnocks(socket_path, &why);
    if (socket_fd >= 0) {
      lock->reset(new InstanceLock(lock_fd, socket_fd, user, lock_path, socket_path));
      return InstanceLockStatus::kAcquired;
    }
    // Without its socket a holder could not be woken: the lock goes with it.
    ::unlink(lock_path.c_str());
    ::close(lock_fd);
    status = InstanceLockStatus::kUnavailable;
  }
  if (status == InstanceLockStatus::kUnavailable && reason != nullptr) *reason = why;
  return status;
}

bool InstanceLock::Knock(const std::string& name) { return KnockIn(InstanceLockFolder(), name); }

bool InstanceLock::KnockIn(const std::string& folder, const std::string& name) {
  if (!IsPrivateFolder(folder, ::geteuid(), nullptr)) return false;
  sockaddr_un address;
  if (!MakeAddress(InstanceKnockSocketPath(folder, name), &address)) return false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  // The connection itself is the knock; nothing is sent.
  const bool knocked =
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return knocked;
}

bool InstanceLock::TakeKnocks() {
  bool any = false;
  for (;;) {
    const int knock = ::accept4(socket_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (knock < 0) {
      if (errno == EINTR) continue;
      return any;  // EAGAIN: none left
    }
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(knock, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && size == sizeof peer &&
        peer.uid == user_) {
      any = true;
    }
    ::close(knock);
  }
}

}  // namespace zem::os
