// `zemdb rebuild|compact|merge`: one job of the utility, run without a window.
#pragma once

#include <ostream>
#include <string>

#include "tools/zemdb/job_options.h"

namespace zem::zemdb {

// Fills the settings and job paths as the configuration dialog would, runs the
// job on a worker thread, prints every log line to `out` (to `err` with
// `json`) as it arrives and a summary at the end (job_summary.h). Refusals go
// to `err` only; among them --log, --report or --map naming one of the job's
// files or a database (job::OutputRefusal), checked before anything is
// opened. Ctrl+C cancels the job (once; a second is ignored while it cleans
// up).
int RunJobCommand(const JobCommandOptions& options, std::ostream& out, std::ostream& err);

}  // namespace zem::zemdb
