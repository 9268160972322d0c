/*
 * Turns a checked descriptor from os::OpenPlainFileForAppend into a stdio stream, and logs a line
 * for a failure at either step before returning null.
 */
#include "app/job_log_file.h"

#include <cerrno>

#include "channel/message_channel.h"
#include "platform/os/file_io.h"

namespace zem::app {

std::FILE* OpenJobLogFile(const std::string& path) {
  const int fd = os::OpenPlainFileForAppend(path, kJobLogFileMode);
  if (fd < 0) {
    if (errno == ELOOP) {
      channel::LogPrintf(
          "Log file %s is a link or not a plain file; the log is not written to it.\n",
          path.c_str());
    } else {
      channel::LogPrintf("Error opening file %s\n", path.c_str());
    }
    return nullptr;
  }
  std::FILE* file = ::fdopen(fd, "a");
  if (file == nullptr) {
    // A failed fdopen leaves the descriptor with its caller, so it is closed here.
    os::CloseFile(fd);
    channel::LogPrintf("Error opening file %s\n", path.c_str());
  }
  return file;
}

}  // namespace zem::app
