// Checks of a job's paths that must pass before anything is touched.
#pragma once

#include <cstdint>
#include <string>

namespace zem::job {

// The paths and options of a job as the operator chose them: `source` the
// file to work on, `destination` the result's place (ignored with replace),
// `backup` the back-up name (replace only).
struct JobPathChoice {
  bool replace = false;
  bool rebuild_nodes = false;
  std::string source;
  std::string destination;
  std::string backup;
};

// The temporary file that the node stage writes for `path`: its name with
// the extension "$$$" ("/a/CLIENTS.DAT" -> "/a/CLIENTS.$$$").
std::string TemporaryNameOf(const std::string& path);

// True when the two paths name the same file: the same text, or, when both
// exist, the same device and inode (symbolic and hard links included).
bool SameFile(const std::string& a, const std::string& b);

// Returns an empty string when the job may start, otherwise one sentence for
// the operator: the node stage's temporary file would be the source, the
// back-up or the destination (it is deleted before and after the stage).
std::string TemporaryNameCollision(const JobPathChoice& choice);

// The free room a job takes at its peak beside its result, from the size
// of its source and, for a merge, of the destination it stages a copy of:
// the node stage's temporary file, the new result and the sort runs spilled
// while either is filled, plus a margin.
int64_t RoomNeeded(int64_t source_bytes, int64_t merged_destination_bytes);

}  // namespace zem::job
