#include "platform/dbcopy/staging_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <random>

namespace zem::dbcopy {
namespace {

constexpr int kNameAttempts = 100;
constexpr std::size_t kCopyBufferSize = 1 << 20;

int WriteFully(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += n;
    size -= std::size_t(n);
  }
  return 0;
}

int CopyBytes(int from_fd, int to_fd) {
  std::unique_ptr<char[]> buffer(new char[kCopyBufferSize]);
  off_t offset = 0;
  for (;;) {
    ssize_t n = ::pread(from_fd, buffer.get(), kCopyBufferSize, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    int rc = WriteFully(to_fd, buffer.get(), std::size_t(n));
    if (rc != 0) return rc;
    offset += n;
  }
}

// Moves without ever replacing: renameat2 where the file system supports it,
// else a hard link (which fails on an existing name) and an unlink.
int MoveNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

}  // namespace

std::string FolderOf(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string StagingPath(const std::string& destination) {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937 random{std::random_device{}()};
  std::uniform_int_distribution<int> pick(0, int(sizeof(kChars)) - 2);
  std::size_t slash = destination.find_last_of('/');
  std::string name = slash == std::string::npos ? destination : destination.substr(slash + 1);
  std::string path = FolderOf(destination) + "/." + name + ".copy-";
  for (int i = 0; i < 6; ++i) path.push_back(kChars[pick(random)]);
  return path;
}

int CreateStagingCopy(int from_fd, const std::string& destination, mode_t mode,
                      std::string* staging) {
  int fd = -1;
  std::string path;
  for (int attempt = 0; attempt < kNameAttempts && fd < 0; ++attempt) {
    path = StagingPath(destination);
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return errno;
  }
  if (fd < 0) return EEXIST;
  int rc = ::fchmod(fd, mode & 07777) == 0 ? 0 : errno;
  if (rc == 0) rc = CopyBytes(from_fd, fd);
  if (rc == 0 && ::fsync(fd) != 0) rc = errno;
  if (::close(fd) != 0 && rc == 0) rc = errno;
  if (rc != 0) {
    ::unlink(path.c_str());
    return rc;
  }
  *staging = path;
  return 0;
}

int InstallStagingFile(const std::string& staging, const std::string& destination, bool replace,
                       bool* moved) {
  *moved = false;
  int rc = 0;
  if (replace) {
    rc = std::rename(staging.c_str(), destination.c_str()) == 0 ? 0 : errno;
  } else {
    rc = MoveNoReplace(staging, destination);
  }
  if (rc != 0) return rc;
  *moved = true;
  return SyncFolder(FolderOf(destination));
}

int SyncFolder(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int rc = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return rc;
}

}  // namespace zem::dbcopy
