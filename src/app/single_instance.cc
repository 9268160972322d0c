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

InstanceLockStatus InstanceLock::TryAcquireForUser(const std::string& base_name, uid_t user,
                                                   std::unique_ptr<InstanceLock>* lock) {
  lock->reset();
  const std::string name = base_name + "." + std::to_string(user);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A leading zero byte puts the name into the abstract namespace: no file is
  // left behind, and the kernel frees the name with the last descriptor.
  if (name.size() + 1 > sizeof address.sun_path) return InstanceLockStatus::kUnavailable;
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return InstanceLockStatus::kUnavailable;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    const int error = errno;
    ::close(fd);
    return error == EADDRINUSE ? InstanceLockStatus::kHeldElsewhere
                               : InstanceLockStatus::kUnavailable;
  }
  lock->reset(new InstanceLock(fd));
  return InstanceLockStatus::kAcquired;
}

}  // namespace zem::app
