// What `zemdb rebuild|compact|merge` prints at the end of a job, read from the
// job's outcome record: a text summary, or with --json one JSON object.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <ostream>
#include <string>

#include "job/job_outcome.h"
#include "tools/zemdb/job_options.h"

namespace zem::zemdb {

// `backup` is the back-up name chosen before the job (with --replace), `code`
// the exit code the job ends with.
void PrintJobSummary(const job::JobOutcome& outcome, const JobCommandOptions& options,
                     const std::string& backup, int code, std::ostream& out);

// The same as one JSON object; docs/zemdb-json.md describes the fields.
nlohmann::ordered_json JobSummaryJson(const job::JobOutcome& outcome,
                                      const JobCommandOptions& options, const std::string& backup,
                                      int code);

}  // namespace zem::zemdb
