// Starts one job's thread at below-normal priority and tells the main window
// when it has ended.
#pragma once

#include <functional>
#include <thread>

#include "job/job_request.h"

namespace zem::app {

// The routine a job's thread runs, given what the front end adds to the job;
// JobThreadProc in the program.
using JobProc = std::function<unsigned(const job::JobAdditions& additions)>;

// Niceness added to a job's thread, so the window stays responsive.
inline constexpr int kJobThreadNiceness = 5;

class JobThread {
 public:
  JobThread() = default;
  JobThread(const JobThread&) = delete;
  JobThread& operator=(const JobThread&) = delete;
  ~JobThread();  // waits for a running job

  // Runs `proc` with `additions` on a new thread at below-normal priority; afterwards the
  // thread posts kCmdJobFinished to the main window's queue. A thread of an
  // earlier job, which has posted its end already, is joined first. False
  // when no thread could be started.
  bool Start(JobProc proc, job::JobAdditions additions);

  // Waits until the current job's thread has ended.
  void Join();

 private:
  std::thread thread_;
};

}  // namespace zem::app
