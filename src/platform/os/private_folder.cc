/*
 * Accepts a folder only when lstat shows a real directory of the given user with no group or other
 * permission bits. A refusal's reason starts with the path and lacks a full stop, so callers can
 * build a sentence around it.
 */
#include "platform/os/private_folder.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace zem::os {
namespace {

void Tell(std::string* reason, const std::string& text) {
  if (reason != nullptr) *reason = text;
}

std::string ErrorText(int error) { return std::generic_category().message(error); }

std::string ModeText(mode_t mode) {
  // The mask leaves at most four octal digits, so the text fits: 040770 gives "0770".
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

}  // namespace

bool IsPrivateFolder(const std::string& path, uid_t user, std::string* reason) {
  struct stat info;
  // lstat: a link to a private folder is not private, as whoever may change
  // the link's folder may point it elsewhere.
  if (::lstat(path.c_str(), &info) != 0) {
    Tell(reason, path + " cannot be examined: " + ErrorText(errno));
    return false;
  }
  if (S_ISLNK(info.st_mode)) {
    Tell(reason, path + " is a symbolic link, not a folder");
    return false;
  }
  if (!S_ISDIR(info.st_mode)) {
    Tell(reason, path + " is not a folder");
    return false;
  }
  if (info.st_uid != user) {
    Tell(reason, path + " belongs to user " + std::to_string(info.st_uid) + ", not to user " +
                     std::to_string(user));
    return false;
  }
  // One such bit is enough to refuse: 0750 leaves 0050.
  if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    Tell(reason, path + " is open to other users (mode " + ModeText(info.st_mode) + ")");
    return false;
  }
  return true;
}

bool MakePrivateFolder(const std::string& path, uid_t user, std::string* reason) {
  // With EEXIST, whatever has the name already, even a file or link, stays unchanged and is judged
  // below. Missing parents are not made.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    Tell(reason, path + " cannot be made: " + ErrorText(errno));
    return false;
  }
  return IsPrivateFolder(path, user, reason);
}

}  // namespace zem::os
