// What one job is asked to do, and the files it works on by their roles.
#pragma once

#include <string>

#include "job/salvage_report.h"
#include "settings/rebuild_settings.h"

namespace zem::job {

// The action, its options and its files as the dialog or the command line
// chose them. A job reads its choices from here only.
struct JobRequest {
  settings::ActionId action = settings::ACTION_REBUILD;
  bool replace = false;  // the result takes the source's name; the source is kept as `backup`
  bool rebuild_nodes = true;
  bool transfer_schema = true;
  bool transfer_records = true;
  std::string source;       // the operator's file
  std::string destination;  // where the result goes; empty with Replace
  std::string backup;       // Replace: the free name the source is kept under
  std::string schema_from;  // another file of the application for lost table descriptions
  SalvageReportRequest report;
};

// What the front end gives a job besides the settings and the job paths.
struct JobAdditions {
  SalvageReportRequest report;  // where the job's salvage report goes
  std::string schema_from;      // the file chosen for lost table descriptions, or empty
};

// The request that the settings (RebuildSettings) and the job paths describe,
// as the configuration dialog leaves them, with `additions`.
JobRequest RequestFromSettings(const JobAdditions& additions);

// The files of a running job by their roles. Each keeps one meaning for the
// whole job (docs/job-life.md has the table of roles by step).
struct JobFiles {
  std::string source;       // the operator's file, as chosen; with Replace the result's name
  std::string destination;  // where the result goes: the destination, or `source` with Replace
  std::string backup;       // Replace: the source's data under its back-up name; else empty
  std::string data;         // where the source's data is while the job reads it: `backup`
                            // with Replace (after the set-aside), `source` otherwise
  std::string temporary;    // the node stage's file ("name.$$$" beside `data`)
  std::string made_from;    // the file the result is made from: `temporary` after a node
                            // stage, `data` without one; empty when there is none
};

// The roles of `request`'s files at the start of its job.
JobFiles FilesOf(const JobRequest& request);

}  // namespace zem::job
