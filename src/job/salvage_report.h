// The salvage report: one line per record that a job lost or that is
// doubtful, one line per node it could not take as it should and per index
// entry whose record number was damaged, and a last line with the totals, which reconcile with the
// job's summary. JSON Lines; docs/salvage-report.md describes every field.
#pragma once

#include <string>

#include "job/job_outcome.h"

namespace zem::job {

// Where a job writes its report: `path` whatever the outcome (a file of that
// name is replaced), else, when the job left anything behind, a new file in
// `folder_if_lossy` (beside rebuild.log). Both empty: no report. The front
// end that starts the job makes it.
struct SalvageReportRequest {
  std::string path;
  std::string folder_if_lossy;
  std::string node_map;  // a picture of the source's nodes drawn for this job, or empty
};

// The report's text: a line per record and node, and the totals line.
std::string SalvageReportText(const JobOutcome& outcome);
// Writes the report to `path` (temporary file, fsync, rename), replacing the
// file there. False with *error set when it cannot.
bool WriteSalvageReport(const std::string& path, const JobOutcome& outcome, std::string* error);
// Writes the report as a new file in `folder`, which other users may change,
// under a name NewReportPath gives: nothing there is written over or written
// through. The name in *path; false with *error set when it cannot.
bool WriteNewSalvageReport(const std::string& folder, const JobOutcome& outcome, std::string* path,
                           std::string* error);
// The name of a new report in `folder`, from the time:
// salvage-YYYYMMDD-HHMMSS.jsonl, or with "-2", "-3", .. before ".jsonl" when
// something exists under that name already.
std::string NewReportPath(const std::string& folder);

}  // namespace zem::job
