#include "platform/os/file_ops.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace zem::os {
namespace {

std::string FolderOf(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool SyncFd(int fd) { return ::fsync(fd) == 0; }

// Copies `from` into a new file `to` (which must not exist) and syncs it.
bool CopyFileDurably(const std::string& from, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  struct stat st {};
  ::fstat(in, &st);
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    ::close(in);
    return false;
  }
  bool ok = true;
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = ::read(in, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buffer + done, std::size_t(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ok = false;
        break;
      }
      done += w;
    }
    if (!ok) break;
  }
  ok = ok && SyncFd(out);
  ::close(in);
  if (::close(out) != 0) ok = false;
  if (!ok) ::unlink(to.c_str());
  return ok;
}

}  // namespace

bool SyncFolderOf(const std::string& path) {
  int fd = ::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = SyncFd(fd);
  ::close(fd);
  return ok;
}

int MoveFileExA(const std::string& from, const std::string& to, unsigned flags) {
  if (from.empty() || to.empty() || from == to) return 0;
  const bool replace = (flags & MOVEFILE_REPLACE_EXISTING) != 0;
  // The data reach the disk before the name changes.
  int fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  bool synced = SyncFd(fd);
  ::close(fd);
  if (!synced) return 0;

  int rc = replace ? ::rename(from.c_str(), to.c_str())
                   : ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
  if (rc != 0 && !replace && errno == EINVAL) {
    // File systems without RENAME_NOREPLACE: a hard link fails when the name is taken.
    if (::link(from.c_str(), to.c_str()) == 0) {
      rc = ::unlink(from.c_str());
    }
  }
  if (rc != 0 && errno == EXDEV && (flags & MOVEFILE_COPY_ALLOWED) != 0) {
    if (!replace) {
      if (::access(to.c_str(), F_OK) == 0 || !CopyFileDurably(from, to)) return 0;
    } else {
      std::string staged = to + ".moving";
      ::unlink(staged.c_str());
      if (!CopyFileDurably(from, staged)) return 0;
      if (::rename(staged.c_str(), to.c_str()) != 0) {
        ::unlink(staged.c_str());
        return 0;
      }
    }
    if (!SyncFolderOf(to)) return 0;
    ::unlink(from.c_str());
    SyncFolderOf(from);
    return 1;
  }
  if (rc != 0) return 0;
  bool durable = SyncFolderOf(to);
  if (FolderOf(from) != FolderOf(to)) durable = SyncFolderOf(from) && durable;
  return durable ? 1 : 0;
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

int DeleteFileA(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return 0;
  SyncFolderOf(path);
  return 1;
}

int64_t FreeBytesFor(const std::string& path) {
  struct statvfs sv {};
  if (::statvfs(FolderOf(path).c_str(), &sv) != 0) return -1;
  return int64_t(sv.f_bavail) * int64_t(sv.f_frsize);
}

int64_t FileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return int64_t(st.st_size);
}

}  // namespace zem::os
