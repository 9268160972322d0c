// A file synced on a thread of its own while its caller goes on: the disk
// takes the file while the caller reads it back, say, and the caller waits
// for both before the file takes its name.
#pragma once

#include <string>
#include <thread>

namespace zem::os {

class BackgroundSync {
 public:
  // Starts fsync(2) of the file at `path`; without a thread to be had, the
  // file is synced here, before the constructor returns.
  explicit BackgroundSync(const std::string& path);
  ~BackgroundSync();  // waits for the sync
  BackgroundSync(const BackgroundSync&) = delete;
  BackgroundSync& operator=(const BackgroundSync&) = delete;

  // Waits for the sync: true when the file's data and size are on the disk.
  bool Wait();

 private:
  void Run();

  std::string path_;
  bool synced_ = false;
  std::jthread thread_;
};

}  // namespace zem::os
