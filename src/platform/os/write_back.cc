/*
 * Passes write-back requests to one worker thread through flags under a mutex, or makes them in
 * the caller when no thread could be started.
 */
#include "platform/os/write_back.h"

#include <fcntl.h>

#include <system_error>

#include "platform/os/file_io.h"

namespace zem::os {

WriteBackStarter::~WriteBackStarter() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
  // Closed after the join, since Run uses it.
  if (fd_ >= 0) CloseFile(fd_);
}

void WriteBackStarter::Start(int fd) {
  if (!tried_) {
    tried_ = true;
    fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (fd_ >= 0) {
      try {
        thread_ = std::thread([this] { Run(); });
      } catch (const std::system_error&) {
        CloseFile(fd_);
        fd_ = -1;
      }
    }
  }
  if (!thread_.joinable()) {
    StartWriteBack(fd);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A flag, not a count: calls made while the thread is busy merge into one request.
    pending_ = true;
  }
  wake_.notify_one();
}

void WriteBackStarter::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return pending_ || stop_; });
    // A writer that is done syncs the file itself: what is still asked for
    // is not waited for.
    if (stop_) return;
    pending_ = false;
    // Released so that Start need not wait for the request.
    lock.unlock();
    StartWriteBack(fd_);
    lock.lock();
  }
}

}  // namespace zem::os
