/*
 * Reads the kernel's link to the running executable, strips the file name, and tests the last two
 * folder names of the result from the end inwards, so the working folder plays no part.
 */
#include "platform/site/location.h"

#include <strings.h>
#include <unistd.h>

#include <vector>

#include "platform/os/path_names.h"

namespace zem::site {
namespace {

bool SameNameIgnoringCase(const std::string& name, const char* expected) {
  return ::strcasecmp(name.c_str(), expected) == 0;
}

// A lone "/" is kept.
void DropTrailingSlashes(std::string& path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
}

}  // namespace

std::string ExecutableDir() {
  std::vector<char> buffer(4096);
  for (;;) {
    ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0) return "";
    // readlink adds no NUL and does not report a cut, so a length that fills the buffer, such as
    // 4096 of 4096, counts as possibly incomplete.
    if (static_cast<std::size_t>(length) < buffer.size()) {
      std::string path(buffer.data(), static_cast<std::size_t>(length));
      os::NameStripFile(path);
      return path;
    }
    buffer.resize(buffer.size() * 2);  // the link may have been cut: try again
  }
}

bool IsConsoleManagersFolder(const std::string& folder) {
  std::string path = folder;
  DropTrailingSlashes(path);
  if (!SameNameIgnoringCase(os::NameReturnFile(path), "managers")) return false;
  os::NameStripFile(path);
  DropTrailingSlashes(path);
  return SameNameIgnoringCase(os::NameReturnFile(path), "console");
}

int CheckProgramLocation() {
  std::string folder = ExecutableDir();
  return !folder.empty() && IsConsoleManagersFolder(folder) ? 1 : 0;
}

}  // namespace zem::site
