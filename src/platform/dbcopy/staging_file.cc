/*
 * Writes a copy in two steps: CreateStagingCopy fills and syncs a new file beside the destination,
 * then InstallStagingFile renames it into place. Syncing comes before the rename, so the
 * destination name is not given to a half-written copy. When the rename fails, the staging file is
 * left for the caller to deal with.
 */
#include "platform/dbcopy/staging_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <random>

#include "platform/os/file_io.h"

namespace zem::dbcopy {
namespace {

constexpr int kNameAttempts = 100;
constexpr std::size_t kCopyBufferSize = 1 << 20;

int CopyBytes(int from_fd, int to_fd) {
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[kCopyBufferSize]);
  if (!buffer) return ENOMEM;
  uint64_t offset = 0;
  for (;;) {
    std::size_t n = 0;
    if (!os::ReadAt(from_fd, buffer.get(), kCopyBufferSize, offset, &n)) return errno;
    if (n == 0) return 0;
    if (!os::WriteAll(to_fd, buffer.get(), n)) return errno;
    offset += n;
  }
}

}  // namespace

std::string StagingPath(const std::string& destination) {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937 random{std::random_device{}()};
  // Both bounds are inclusive: 62 characters and the terminating NUL make sizeof 63, so the last
  // index is 61.
  std::uniform_int_distribution<int> pick(0, int(sizeof(kChars)) - 2);
  std::string path = os::FolderOf(destination) + "/." + os::NameOf(destination) + ".copy-";
  for (int i = 0; i < 6; ++i) path.push_back(kChars[pick(random)]);
  return path;
}

int CreateStagingCopy(int from_fd, const std::string& destination, mode_t mode,
                      std::string* staging) {
  // The name is made in the caller's string before the file exists: from
  // then on nothing needs memory but the copy buffer, which is asked for
  // without an exception, so a failure always removes the file.
  std::string& path = *staging;
  int fd = -1;
  for (int attempt = 0; attempt < kNameAttempts && fd < 0; ++attempt) {
    path = StagingPath(destination);
    fd = os::OpenFile(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
    // Only a taken name leads to another try; any other error ends the loop at once.
    if (fd < 0 && errno != EEXIST) {
      const int cause = errno;
      path.clear();
      return cause;
    }
  }
  if (fd < 0) {
    path.clear();
    return EEXIST;
  }
  // Unlike the mode given at creation, fchmod ignores the umask. The mask drops file type bits, so
  // 0100644 gives 0644.
  int rc = ::fchmod(fd, mode & 07777) == 0 ? 0 : errno;
  if (rc == 0) rc = CopyBytes(from_fd, fd);
  if (rc == 0 && !os::SyncFile(fd)) rc = errno;
  // Closes even after an earlier failure, whose code is the one kept.
  if (!os::CloseFile(fd) && rc == 0) rc = errno;
  if (rc != 0) {
    os::RemoveFile(path);
    path.clear();
    return rc;
  }
  return 0;
}

int InstallStagingFile(const std::string& staging, const std::string& destination, bool replace,
                       bool* moved) {
  *moved = false;
  if (!(replace ? os::RenameReplacing(staging, destination)
                : os::RenameNoReplace(staging, destination))) {
    return errno;
  }
  *moved = true;
  return os::SyncFolderOf(destination) ? 0 : errno;
}

}  // namespace zem::dbcopy
