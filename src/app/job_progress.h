// The scale of a running job for the main window: the whole job's
// percentage and time left, shown after the window's title while it runs.
// The status area's labels and counters stay as they are.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "job/job_scale.h"

namespace zem::app {

using job::NodeCountOfSize;

// "42%", and once a rate is known, ", 3 min 05 s left", for `done` of `total`
// after `elapsed` seconds. Empty when `total` is not positive.
std::string ProgressText(std::int64_t done, std::int64_t total, double elapsed);

// What a job will do, known at Go!: the scale of each of its stages.
using JobPlan = job::JobScale;

class JobProgress {
 public:
  using Clock = std::chrono::steady_clock;

  // At Go!: `title` is the window's title, which the progress follows.
  void Start(std::string title, const JobPlan& plan, Clock::time_point now);

  // Follows one command of the job as the window applies it. Returns the
  // title to show when it changes, nothing otherwise. The percentage covers
  // the whole job: the node stage, the transfer by records read against the
  // records its source claims, and the steps of finishing the new file; the
  // time left is reckoned from the time since Go!.
  std::optional<std::string> OnCommand(int id, std::intptr_t value, Clock::time_point now);

 private:
  enum class Stage { kNone, kNodes, kTransfer, kFinish };
  // Share of the job, in thousandths, that stage `stage` starts at and spans.
  std::int64_t StageStart(Stage stage) const;
  std::int64_t StageSpan(Stage stage) const;
  std::optional<std::string> ShowDone(Stage stage, double fraction, Clock::time_point now);
  std::optional<std::string> Show(std::string title);

  std::string base_title_;
  std::string shown_title_;
  JobPlan plan_;
  Stage stage_ = Stage::kNone;
  std::int64_t records_expected_ = 0;
  std::int64_t shown_permille_ = 0;
  Clock::time_point start_;
};

}  // namespace zem::app
