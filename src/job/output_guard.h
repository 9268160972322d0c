// The check a job or command makes before it writes a file besides its
// result (a log, a salvage report, a picture of the nodes): that file must
// be none of the job's own files and no database, whatever name, symbolic
// link or hard link leads to it.
#pragma once

#include <string>

#include "job/job_checks.h"

namespace zem::job {

// Returns an empty string when the job `job` may write (replace or append
// to) the file `output`; otherwise one sentence for the operator that starts
// with `what` (how the operator named the output, e.g. "--report").
//
// Refused: an output that is the source, the destination (without replace),
// the back-up (with replace), the node stage's temporary file or any other
// file the job deletes as a leftover of an interrupted job, a lost-and-found
// name beside the result, or any existing file that holds a database's
// magic (or a file that cannot be read to tell). A path that does not exist
// yet is allowed unless it is one of these names; an existing file that is
// none of them (a log appended to, a report replaced) is allowed. An empty
// `output` (nothing to write) is allowed.
std::string OutputRefusal(const std::string& what, const std::string& output,
                          const JobPathChoice& job);

}  // namespace zem::job
