/*
 * Both tests ask stat, which follows symbolic links, so a link counts as its target and a dangling
 * one as neither.
 */
#include "app/file_queries.h"

#include <sys/stat.h>

namespace zem::app {

bool NamesExistingFile(const std::string& path) {
  struct stat info;
  return !path.empty() && ::stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

bool NamesExistingFolder(const std::string& path) {
  struct stat info;
  return !path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace zem::app
