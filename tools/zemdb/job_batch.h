// `zemdb rebuild|compact --replace FILE...`: one job per file, in turn or
// (with --jobs N) N at once, then a table of the files' outcomes.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "tools/zemdb/job_command.h"

namespace zem::zemdb {

struct JobBatchOptions {
  JobCommandOptions job;           // action and flags; source and destination unused
  std::vector<std::string> files;  // repaired in this order
  int jobs = 1;                    // files repaired at once
  // The program started for each file when jobs > 1 (a job uses
  // process-wide state, so concurrent jobs each run in their own zemdb
  // process). Empty: this program (/proc/self/exe).
  std::string program;
};

// The worse of two job exit codes. From best to worst: 0 done, 3 done but
// something was left behind, 2 refused, 1 failed, 130 cancelled.
int WorseJobExit(int a, int b);

// Why the batch cannot run, or an empty text: among others a file given
// twice, two files that would share the node stage's temporary files when
// repaired at once (--jobs), or a --log that names a file of the batch or a
// database (job::OutputRefusal).
std::string JobBatchRefusal(const JobBatchOptions& options);

// Runs the jobs. In turn: each job prints as a single job does, under a
// "==> FILE <==" line. At once: each child's output is printed whole, under
// that line, when it ends. A cancelled job (Ctrl+C) stops the batch: files
// not started yet are "not run". Ends with the table of outcomes (on `err`
// with --json, so that stdout holds the summaries alone). Returns the worst
// exit code of the jobs (a file not run counts as cancelled).
int RunJobBatch(const JobBatchOptions& options, std::ostream& out, std::ostream& err);

}  // namespace zem::zemdb
