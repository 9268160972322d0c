/*
 * Uses shared and exclusive flock locks, taken without waiting, to tell files in use from
 * leftovers. A hold pins one regular file through its descriptor and records the device and inode
 * read from that descriptor, so later checks compare a name with the file actually locked. The
 * remover opens, checks the type, locks exclusively and compares identities, in that order, before
 * it unlinks.
 */
#include "platform/os/file_hold.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/os/file_io.h"

namespace zem::os {
namespace {

FileIdentity IdentityOfStat(const struct stat& st) {
  return FileIdentity{uint64_t(st.st_dev), uint64_t(st.st_ino), true};
}

}  // namespace

FileIdentity IdentityOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return FileIdentity{};
  return IdentityOfStat(st);
}

int FileHold::Take(const std::string& path) {
  // Even a failed call drops the earlier hold: the fields are set again only after every check has
  // passed.
  Release();
  // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer; the type check below then
  // turns it down.
  const int fd = OpenFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return errno == ELOOP ? EINVAL : errno;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int error = errno;
    CloseFile(fd);
    return error;
  }
  if (!S_ISREG(st.st_mode)) {
    CloseFile(fd);
    return EINVAL;
  }
  if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
    const int error = errno;
    CloseFile(fd);
    return error;
  }
  fd_ = fd;
  identity_ = IdentityOfStat(st);
  return 0;
}

void FileHold::Release() {
  if (fd_ >= 0) CloseFile(fd_);  // closing the descriptor drops its lock
  fd_ = -1;
  identity_ = FileIdentity{};
}

bool FileHold::StillNamedBy(const std::string& path) const {
  // held() is needed because two unknown identities compare equal: an empty hold would otherwise
  // match a missing path.
  return held() && IdentityOf(path) == identity_;
}

Removal RemoveUnheldFile(const std::string& path, std::string* error) {
  const int fd = OpenFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return Removal::kAbsent;
    if (errno == ELOOP) return Removal::kNotRegular;
    *error = std::strerror(errno);
    return Removal::kFailed;
  }
  struct stat st {};
  Removal result = Removal::kRemoved;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    result = Removal::kNotRegular;
  } else if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    result = Removal::kHeld;
  } else if (IdentityOf(path) != IdentityOfStat(st)) {
    // Replaced under the name since it was opened: not the file checked.
    result = Removal::kHeld;
  } else if (!RemoveFile(path)) {
    if (errno == ENOENT) {
      result = Removal::kAbsent;  // removed by its job meanwhile
    } else {
      *error = std::strerror(errno);
      result = Removal::kFailed;
    }
  }
  CloseFile(fd);
  return result;
}

}  // namespace zem::os
