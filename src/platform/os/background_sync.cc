/*
 * Runs one fsync on a worker thread and passes the result back in a plain bool, which is read only
 * after the join.
 */
#include "platform/os/background_sync.h"

#include <fcntl.h>

#include <system_error>

#include "platform/os/file_io.h"

namespace zem::os {

BackgroundSync::BackgroundSync(const std::string& path) : path_(path) {
  try {
    thread_ = std::jthread([this] { Run(); });
  } catch (const std::system_error&) {
    Run();
  }
}

BackgroundSync::~BackgroundSync() { Wait(); }

void BackgroundSync::Run() {
  const int fd = OpenFile(path_, O_RDONLY);
  if (fd < 0) return;
  synced_ = SyncFile(fd);
  // An error reported by the close also counts as not synced.
  if (!CloseFile(fd)) synced_ = false;
}

bool BackgroundSync::Wait() {
  if (thread_.joinable()) thread_.join();
  return synced_;
}

}  // namespace zem::os
