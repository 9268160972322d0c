#include "platform/site/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <random>

#include "platform/btree/names.h"

namespace zem::site {
namespace {

// Creates a new, exclusively owned file named after `path` with a unique
// suffix. Returns its descriptor and name, or -1.
int CreateTemporarySibling(const std::string& path, std::string& temporary) {
  static std::atomic<unsigned> counter{0};
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    temporary = path + ".tmp" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
                std::to_string(random() % 1000000);
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

bool WriteAll(int fd, const std::string& contents) {
  const char* data = contents.data();
  std::size_t left = contents.size();
  while (left > 0) {
    ssize_t written = ::write(fd, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  return true;
}

// Makes the rename itself durable. Failure here does not undo the rename, so
// it is not reported.
void SyncFolderOf(const std::string& path) {
  std::string folder = path;
  btree::NameStripFile(folder);
  if (folder.empty()) folder.assign(1, '.');
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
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
  if (::stat(path.c_str(), &old_file) == 0) ok = ::fchmod(fd, old_file.st_mode & 07777) == 0;
  ok = ok && WriteAll(fd, contents) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(temporary.c_str(), path.c_str()) == 0;
  if (!ok) {
    ::unlink(temporary.c_str());
    return false;
  }
  SyncFolderOf(path);
  return true;
}

}  // namespace zem::site
