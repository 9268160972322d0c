// Runs jobs in tests as the worker thread does, keeping the last outcome.
#pragma once

#include "job/job_runner.h"

namespace zem::job::testing {

inline JobOutcome& LastOutcome() {
  static JobOutcome outcome;
  return outcome;
}

// The salvage report the next jobs run by RunJobFromSettings() write: none
// unless a test asks for one.
inline JobAdditions& AdditionsWanted() {
  static JobAdditions additions;
  return additions;
}
inline SalvageReportRequest& ReportWanted() { return AdditionsWanted().report; }

// The job the settings and the job paths describe; its 16-bit result.
inline unsigned RunJobFromSettings() {
  LastOutcome() = RunJobFromSettings(AdditionsWanted());
  return LastOutcome().result;
}

}  // namespace zem::job::testing
