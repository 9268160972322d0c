#include "app/single_instance.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>

namespace zem::app {

InstanceLock::~InstanceLock() { ::close(fd_); }

InstanceLockStatus InstanceLock::TryAcquire(const std::string& name,
                                            std::unique_ptr<InstanceLock>* lock) {
  return TryAcquireForUser(name, ::getuid(), lock);
}

namespace {

struct LockAddress {
  sockaddr_un address{};
  socklen_t length = 0;
};

// The abstract address of the lock `base_name` of `user`; false when the name
// is too long.
bool MakeAddress(const std::string& base_name, uid_t user, LockAddress* out) {
  const std::string name = base_name + "." + std::to_string(user);
  out->address = sockaddr_un{};
  out->address.sun_family = AF_UNIX;
  // A leading zero byte puts the name into the abstract namespace: no file is
  // left behind, and the kernel frees the name with the last descriptor.
  if (name.size() + 1 > sizeof out->address.sun_path) return false;
  std::memcpy(out->address.sun_path + 1, name.data(), name.size());
  out->length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return true;
}

// Knocks waiting to be taken; more are refused, which a knocker ignores.
constexpr int kKnockBacklog = 8;

}  // namespace

bool InstanceLock::Knock(const std::string& name) { return KnockForUser(name, ::getuid()); }

bool InstanceLock::KnockForUser(const std::string& name, uid_t user) {
  LockAddress lock_address;
  if (!MakeAddress(name, user, &lock_address)) return false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  // The connection itself is the knock; nothing is sent.
  const bool knocked = ::connect(fd, reinterpret_cast<const sockaddr*>(&lock_address.address),
                                 lock_address.length) == 0;
  ::close(fd);
  return knocked;
}

bool InstanceLock::TakeKnocks() {
  bool any = false;
  for (;;) {
    const int knock = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (knock < 0) {
      if (errno == EINTR) continue;
      return any;  // EAGAIN: none left
    }
    ::close(knock);
    any = true;
  }
}

InstanceLockStatus InstanceLock::TryAcquireForUser(const std::string& base_name, uid_t user,
                                                   std::unique_ptr<InstanceLock>* lock) {
  lock->reset();
  LockAddress lock_address;
  if (!MakeAddress(base_name, user, &lock_address)) return InstanceLockStatus::kUnavailable;
  const sockaddr_un& address = lock_address.address;
  const socklen_t length = lock_address.length;

  // Non-blocking, so that taking the knocks never waits.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return InstanceLockStatus::kUnavailable;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    const int error = errno;
    ::close(fd);
    return error == EADDRINUSE ? InstanceLockStatus::kHeldElsewhere
                               : InstanceLockStatus::kUnavailable;
  }
  // Without listening the lock still holds; only the knocks are lost.
  (void)::listen(fd, kKnockBacklog);
  lock->reset(new InstanceLock(fd));
  return InstanceLockStatus::kAcquired;
}

}  // namespace zem::app
