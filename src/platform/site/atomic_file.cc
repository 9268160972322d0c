#include "platform/site/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <optional>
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

// How the new file takes its name.
enum class PutInPlace {
  kReplace,      // over whatever is there
  kNeverReplace  // only where nothing is
};

// Writes `contents` to a temporary sibling of `path` (with `mode` when one is
// given, else as created: 0664 less the umask), syncs it and renames it to
// `path` as `put` says. `path` is untouched and nothing is left behind on
// failure.
bool WriteAndRename(const std::string& path, const std::string& contents,
                    std::optional<mode_t> mode, PutInPlace put) {
  std::string temporary;
  int fd = CreateTemporarySibling(path, temporary);
  if (fd < 0) return false;
  bool ok = !mode || ::fchmod(fd, *mode) == 0;
  ok = ok && os::WriteAll(fd, contents.data(), contents.size()) && os::SyncFile(fd);
  ok = os::CloseFile(fd) && ok;
  ok = ok && (put == PutInPlace::kReplace ? os::RenameReplacing(temporary, path)
                                          : os::RenameNoReplace(temporary, path));
  if (!ok) {
    os::RemoveFile(temporary);
    return false;
  }
  // Makes the rename itself durable. A failure here does not undo the
  // rename, so it is not reported.
  os::SyncFolderOf(path);
  return true;
}

// The mode a file written over the one `path` names gets: that file's as far
// as 0664 allows; none (the new file's own) when no regular file is there.
// `follow` looks through a symbolic link.
std::optional<mode_t> ModeOfOld(const std::string& path, bool follow) {
  struct stat old {};
  const int rc = follow ? ::stat(path.c_str(), &old) : ::lstat(path.c_str(), &old);
  if (rc != 0 || !S_ISREG(old.st_mode)) return std::nullopt;
  return old.st_mode & kWidestMode;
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
  return WriteAndRename(path, contents, ModeOfOld(path, true), PutInPlace::kReplace);
}

bool ReplaceFileInSharedFolder(const std::string& path, const std::string& contents) {
  if (path.empty()) return false;
  return WriteAndRename(path, contents, ModeOfOld(path, false), PutInPlace::kReplace);
}

bool CreateNewFile(const std::string& path, const std::string& contents) {
  if (path.empty()) return false;
  return WriteAndRename(path, contents, std::nullopt, PutInPlace::kNeverReplace);
}

}  // namespace zem::site
