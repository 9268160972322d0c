// The checks that decide whether a job may start, made by the configuration
// dialog at OK and by zemdb before a job: each returns an empty text when the
// choice may stand, otherwise one plain message for the operator.
#pragma once

#include <string>

#include "job/job_checks.h"

namespace zem::job {

// Without Replace: the destination is the source itself (the same text, or a
// symbolic or hard link to it). A job would copy the file into itself.
std::string SameFileRefusal(const std::string& source, const std::string& destination);

// With Replace: `backup_path` is the proposed back-up of `source`. Refused
// when no name could be formed (empty) or when something exists under it
// (all 99 back-up names are taken).
std::string BackupNameRefusal(const std::string& source, const std::string& backup_path);

// The folders that the job writes: the destination's (Replace clear) or the
// source's (Replace set, where the back-up and the new file go), and the
// source's when the nodes are rebuilt (the rebuilt file is made beside it).
// Refused when one of them is missing or cannot be written.
std::string UnwritableFolderRefusal(const std::string& source, const std::string& destination,
                                    bool replace, bool rebuild_nodes);

// The refusals of a job's paths, in the order OK makes them once the files
// are known: with Replace the back-up name (formed, free, not too long),
// without it a destination that is the source; then the folders the job
// writes. Empty when the job may start.
std::string StartRefusal(const JobPathChoice& paths);

// True when `folder` ("" is the working folder) exists and files can be made
// and removed in it.
bool FolderWritable(const std::string& folder);

}  // namespace zem::job
