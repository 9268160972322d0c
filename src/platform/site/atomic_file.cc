#include "platform/site/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <random>

#include "platform/os/file_io.h"

namespace zem::site {
namespace {

// The widest mode a written file gets: its group (the site's operators, who
// share the program folder) reads and writes it, others read it at most, and
// nobody executes it. Wider bits of an old file are not carried over.
constexpr mode_t kWidestMode = 0664;

// Creates a new, exclusively owned file named after `path` with a unique
// suffix. Returns its descriptor and name, or -1.
int CreateTemporarySibling(const std::string& path, std::string& temporary) {
  static std::atomic<unsigned> counter{0};
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    temporary = path + ".tmp" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
                std::to_string(random() % 1000000);
    // O_EXCL: a name planted by someone else (a link included) is never opened.
    int fd = os::OpenFile(temporary, O_WRONLY | O_CREAT | O_EXCL, kWidestMode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

}  // namespace

bool ReplaceFileContents(const std::string& given_path, const std::string& contents) {
  if (given_path.empty()) return false;
  // Replace the file a symbolic link leads to, not the link itself.
  std::string path = given_path;
  if (char* real = ::realpath(given_path.c_str(), nullptr)) {
    path = real;
    std::free(real);
  }
  std::string temporary;
  int fd = CreateTemporarySibling(path, temporary);
  if (fd < 0) return false;

  struct stat old_file;
  bool ok = true;
  if (::stat(path.c_str(), &old_file) == 0) ok = ::fchmod(fd, old_file.st_mode & kWidestMode) == 0;
  ok = ok && os::WriteAll(fd, contents.data(), contents.size()) && os::SyncFile(fd);
  ok = os::CloseFile(fd) && ok;
  ok = ok && os::RenameReplacing(temporary, path);
  if (!ok) {
    os::RemoveFile(temporary);
    return false;
  }
  // Makes the rename itself durable. A failure here does not undo the
  // rename, so it is not reported.
  os::SyncFolderOf(path);
  return true;
}

}  // namespace zem::site
