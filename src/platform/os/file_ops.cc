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

#include "platform/os/file_io.h"

namespace zem::os {
namespace {

std::atomic<bool> folder_sync_fails{false};

void AddWarning(std::string* warning, const std::string& sentence) {
  if (warning == nullptr) return;
  if (!warning->empty()) warning->push_back(' ');
  warning->append(sentence);
}

// Syncs the folder of `path`; a failure becomes a warning, since the change
// it was to make durable has already happened.
void SyncFolderOrWarn(const std::string& path, std::string* warning) {
  if (!folder_sync_fails && SyncFolderOf(path)) return;
  AddWarning(warning,
             "The folder " + FolderOf(path) +
                 " could not be synced; its latest change may be lost at a power failure.");
}

// Copies every byte of `in` to `out` and syncs `out`.
bool CopyAndSync(int in, int out) {
  char buffer[1 << 16];
  for (;;) {
    std::size_t n = 0;
    if (!ReadSome(in, buffer, sizeof(buffer), &n)) return false;
    if (n == 0) break;
    if (!WriteAll(out, buffer, n)) return false;
  }
  return SyncFile(out);
}

// Copies `from` into a new staging file ".<name>.moving-XXXXXX" beside `to`
// and syncs it, so that a half-written copy never carries the name `to`.
// Returns the staging path, or an empty string (leaving nothing behind).
std::string StageCopy(const std::string& from, const std::string& to) {
  int in = OpenFile(from, O_RDONLY);
  if (in < 0) return "";
  struct stat st {};
  std::string staged = FolderOf(to) + "/." + NameOf(to) + ".moving-XXXXXX";
  int out = ::fstat(in, &st) == 0 ? CreateUniqueFile(&staged) : -1;
  if (out < 0) {
    CloseFile(in);
    return "";
  }
  bool ok = ::fchmod(out, st.st_mode & 07777) == 0 && CopyAndSync(in, out);
  CloseFile(in);
  if (!CloseFile(out)) ok = false;
  if (ok) return staged;
  RemoveFile(staged);
  return "";
}

// Across file systems: a synced staging copy beside `to` takes the name `to`
// in one step. True when the copy is in place; otherwise nothing changed.
bool CopyAcross(const std::string& from, const std::string& to, bool replace) {
  if (!replace && ::access(to.c_str(), F_OK) == 0) return false;  // refused before copying
  std::string staged = StageCopy(from, to);
  if (staged.empty()) return false;
  if (!(replace ? RenameReplacing(staged, to) : RenameNoReplace(staged, to))) {
    RemoveFile(staged);
    return false;
  }
  return true;
}

}  // namespace

void SetFolderSyncFailureForTesting(bool fail) { folder_sync_fails = fail; }

int MoveFileExA(const std::string& from, const std::string& to, unsigned flags,
                std::string* warning) {
  if (warning != nullptr) warning->clear();
  if (from.empty() || to.empty() || from == to) return 0;
  const bool replace = (flags & MOVEFILE_REPLACE_EXISTING) != 0;
  // The data reach the disk before the name changes.
  int fd = OpenFile(from, O_RDONLY);
  if (fd < 0) return 0;
  bool synced = SyncFile(fd);
  CloseFile(fd);
  if (!synced) return 0;

  if (replace ? RenameReplacing(from, to) : RenameNoReplace(from, to)) {
    // Moved: from here on nothing can make it not have happened.
    SyncFolderOrWarn(to, warning);
    if (FolderOf(from) != FolderOf(to)) SyncFolderOrWarn(from, warning);
    return 1;
  }
  if (errno != EXDEV || (flags & MOVEFILE_COPY_ALLOWED) == 0) return 0;
  if (!CopyAcross(from, to, replace)) return 0;
  // The copy is in place under `to`: the move is done whatever follows.
  SyncFolderOrWarn(to, warning);
  if (!RemoveFile(from) && errno != ENOENT) {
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

bool IsFolder(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsWritableFolder(const std::string& path) {
  return IsFolder(path) && ::access(path.c_str(), W_OK | X_OK) == 0;
}

int DeleteFileA(const std::string& path, std::string* warning) {
  if (warning != nullptr) warning->clear();
  if (!RemoveFile(path) && errno != ENOENT) return 0;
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
