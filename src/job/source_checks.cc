/*
 * Turns a path into a refusal sentence for the operator, or an empty string when nothing speaks
 * against it. One function judges only the path's text; the other asks the system about the file,
 * leaves reading its header to the last step, and returns at the first test that fails.
 */
#include "job/source_checks.h"

#include <sys/stat.h>

#include <string>

#include "platform/btree/error_codes.h"
#include "platform/btree/file_format.h"
#include "platform/btree/header_survey.h"

namespace zem::job {

// Lengths count bytes, not characters, so UTF-8 letters outside ASCII use up the limit sooner; a
// length equal to the limit passes.
std::string NameLengthRefusal(const std::string& role, const std::string& path) {
  if (path.size() > kLongestPath) {
    return "The " + role + " path " + path + " is too long: it has " + std::to_string(path.size()) +
           " bytes, and the system takes at most " + std::to_string(kLongestPath) + ".";
  }
  // "/a/bc" gives parts of 0, 1 and 2 bytes: a leading or doubled slash makes an empty part, which
  // passes.
  for (std::size_t start = 0; start < path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::size_t length = end - start;
    if (length > kLongestFileName) {
      return "The " + role + " name " + path.substr(start, length) + " is too long: it has " +
             std::to_string(length) + " bytes, and the system takes at most " +
             std::to_string(kLongestFileName) + " in a file name.";
    }
    start = end + 1;
  }
  return "";
}

std::string SourceFileRefusal(const std::string& source) {
  struct stat info;
  // stat follows symbolic links: a link is judged by its target, and a dangling one is refused
  // here.
  if (::stat(source.c_str(), &info) != 0) return source + " cannot be read.";
  if (S_ISDIR(info.st_mode)) return source + " is a folder, not a database file.";
  // Reading a pipe or a device could wait for ever or never end.
  if (!S_ISREG(info.st_mode)) {
    return source + " is a device, a pipe or a socket, not a database file.";
  }
  if (info.st_size == 0) return source + " is empty, not a database file.";
  if (static_cast<std::size_t>(info.st_size) < btree::kHeaderRegionSize) {
    return source + " is too short to be a database file: it has " + std::to_string(info.st_size) +
           " bytes, and the header of a database alone takes " +
           std::to_string(btree::kHeaderRegionSize) + ".";
  }
  btree::HeaderSurvey survey;
  switch (btree::SurveyHeader(source, &survey)) {
    case btree::kOk:
      return "";
    case btree::kErrNotDatabase:
      return source +
             " is not a ZEM database file: neither its header nor any of its nodes is that of a "
             "database.";
    default:
      return source + " cannot be read.";
  }
}

}  // namespace zem::job
