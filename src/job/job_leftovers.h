// Files that a job leaves behind only when it is interrupted (killed, or the
// machine stops): the files it writes under temporary names before they take
// their own. The next job that writes beside them removes them.
#pragma once

#include <string>
#include <vector>

#include "job/job_checks.h"

namespace zem::job {

// True when `entry` (a file name, no folder) is a name under which a job
// writes the file `result_name` (no folder) beside it before it takes that
// name: ".<result>.copy-XXXXXX" (the copy's new file), ".<result>.moving-XXXXXX"
// (a move across file systems) or "<result>.lost-XXXXXX" (the lost-and-found
// file being written), XXXXXX being six letters or digits.
bool IsStagingNameOf(const std::string& entry, const std::string& result_name);

// True when `entry` is the node stage's temporary file ("<stem>.$$$") of the
// file `source_name` or of one of its back-up names (all in one folder).
bool IsNodeStageNameOf(const std::string& entry, const std::string& source_name);

struct Leftover {
  std::string path;
  std::string error;  // empty when the file was removed
};

// Removes what an interrupted job left beside the files that the job
// `choice` writes: staging names of its result (the destination, or the
// source with Replace) and, when it rebuilds the nodes, the node stage's
// temporary files of the source and its back-up names. Never removes the
// source, the destination or the back-up, anything but a regular file, or a
// file locked by a process (a job running now). Returns every leftover found.
std::vector<Leftover> RemoveLeftovers(const JobPathChoice& choice);

}  // namespace zem::job
