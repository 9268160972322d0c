#include "platform/os/file_ops.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

namespace zem::os {
namespace {

std::atomic<bool> folder_sync_fails{false};

std::string FolderOf(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool SyncFd(int fd) { return ::fsync(fd) == 0; }

void AddWarning(std::string* warning, const std::string& sentence) {
  if (warning == nullptr) return;
  if (!warning->empty()) warning->push_back(' ');
  warning->append(sentence);
}

// Syncs the folder of `path`; a failure becomes a warning, since the change
// it was to make durable has already happened.
void SyncFolderOrWarn(const std::string& path, std::string* warning) {
  if (SyncFolderOf(path)) return;
  AddWarning(warning,
             "The folder " + FolderOf(path) +
                 " could not be synced; its latest change may be lost at a power failure.");
}

// Copies every byte of `in` to `out` and syncs `out`.
bool CopyAndSync(int in, int out) {
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = ::read(in, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buffer + done, std::size_t(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      done += w;
    }
  }
  return SyncFd(out);
}

// Copies `from` into a new staging file ".<name>.moving-XXXXXX" beside `to`
// and syncs it, so that a half-written copy never carries the name `to`.
// Returns the staging path, or an empty string (leaving nothing behind).
std::string StageCopy(const std::string& from, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return "";
  struct stat st {};
  std::string staged = FolderOf(to) + "/." + NameOf(to) + ".moving-XXXXXX";
  int out = ::fstat(in, &st) == 0 ? ::mkostemp(staged.data(), O_CLOEXEC) : -1;
  if (out < 0) {
    ::close(in);
    return "";
  }
  bool ok = ::fchmod(out, st.st_mode & 07777) == 0 && CopyAndSync(in, out);
  ::close(in);
  if (::close(out) != 0) ok = false;
  if (ok) return staged;
  ::unlink(staged.c_str());
  return "";
}

// Puts `from` under `to` unless a name `to` exists: renameat2 where the file
// system supports it, else a hard link (which fails on a taken name) and an
// unlink of `from`, undone when that unlink fails. 0, or -1 with errno set.
int RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  if (::link(from.c_str(), to.c_str()) != 0) return -1;
  if (::unlink(from.c_str()) == 0) return 0;
  int cause = errno;
  ::unlink(to.c_str());
  errno = cause;
  return -1;
}

// Across file systems: a synced staging copy beside `to` takes the name `to`
// in one step. True when the copy is in place; otherwise nothing changed.
bool CopyAcross(const std::string& from, const std::string& to, bool replace) {
  if (!replace && ::access(to.c_str(), F_OK) == 0) return false;  // refused before copying
  std::string staged = StageCopy(from, to);
  if (staged.empty()) return false;
  int rc = replace ? ::rename(staged.c_str(), to.c_str()) : RenameNoReplace(staged, to);
  if (rc != 0) {
    ::unlink(staged.c_str());
    return false;
  }
  return true;
}

}  // namespace

void SetFolderSyncFailureForTesting(bool fail) { folder_sync_fails = fail; }

bool SyncFolderOf(const std::string& path) {
  if (folder_sync_fails) {
    errno = EIO;
    return false;
  }
  int fd = ::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = SyncFd(fd);
  ::close(fd);
  return ok;
}

int MoveFileExA(const std::string& from, const std::string& to, unsigned flags,
                std::string* warning) {
  if (warning != nullptr) warning->clear();
  if (from.empty() || to.empty() || from == to) return 0;
  const bool replace = (flags & MOVEFILE_REPLACE_EXISTING) != 0;
  // The data reach the disk before the name changes.
  int fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  bool synced = SyncFd(fd);
  ::close(fd);
  if (!synced) return 0;

  int rc = replace ? ::rename(from.c_str(), to.c_str()) : RenameNoReplace(from, to);
  if (rc == 0) {
    // Moved: from here on nothing can make it not have happened.
    SyncFolderOrWarn(to, warning);
    if (FolderOf(from) != FolderOf(to)) SyncFolderOrWarn(from, warning);
    return 1;
  }
  if (errno != EXDEV || (flags & MOVEFILE_COPY_ALLOWED) == 0) return 0;
  if (!CopyAcross(from, to, replace)) return 0;
  // The copy is in place under `to`: the move is done whatever follows.
  SyncFolderOrWarn(to, warning);
  if (::unlink(from.c_str()) != 0 && errno != ENOENT) {
    AddWarning(warning,
               "The original " + from + " could not be deleted after it was copied to " + to + ".");
  } else {
    SyncFolderOrWarn(from, warning);
  }
  return 1;
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

int DeleteFileA(const std::string& path, std::string* warning) {
  if (warning != nullptr) warning->clear();
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return 0;
  SyncFolderOrWarn(path, warning);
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
