#include "app/job_thread.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <system_error>
#include <utility>

#include "app/window_messages.h"
#include "channel/message_channel.h"

namespace zem::app {

JobThread::~JobThread() { Join(); }

void JobThread::Join() {
  if (thread_.joinable()) thread_.join();
}

bool JobThread::Start(JobProc proc, job::JobAdditions additions) {
  Join();
  try {
    thread_ = std::thread([proc = std::move(proc), additions = std::move(additions)] {
      // On Linux the niceness of a thread is set through its thread id; a
      // failure leaves the thread at normal priority.
      const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
      ::setpriority(PRIO_PROCESS, tid, ::getpriority(PRIO_PROCESS, tid) + kJobThreadNiceness);
      proc(additions);
      channel::PostCommand(kCmdJobFinished);
    });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

}  // namespace zem::app
