// Asks the disk to start on a file's written pages from a thread of its own:
// queueing them costs the kernel time that the writer need not wait for.
// Advice only: a file is made durable by its sync, never by this.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

namespace zem::os {

class WriteBackStarter {
 public:
  WriteBackStarter() = default;
  ~WriteBackStarter();  // stops the thread and waits for it
  WriteBackStarter(const WriteBackStarter&) = delete;
  WriteBackStarter& operator=(const WriteBackStarter&) = delete;

  // Asks for the write-back of the file open as `fd` (the same file at every
  // call) to start. The thread works on a descriptor of its own; without a
  // thread or one, the request is made here.
  void Start(int fd);

 private:
  void Run();

  bool tried_ = false;  // the thread was asked for
  int fd_ = -1;         // the thread's duplicate of the file's descriptor
  std::mutex mutex_;
  std::condition_variable wake_;
  bool pending_ = false;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace zem::os
