// The scale of a job's progress, known before the job starts: the one rule
// by which the window's title and zemdb's progress line measure a job.
#pragma once

#include <cstdint>

#include "job/job_request.h"

namespace zem::job {

struct JobScale {
  bool node_stage = false;
  // Nodes of the source: the node stage's scale, read by node number; 0 when
  // unknown (the stage then shows no percentage of its own).
  std::int64_t node_count = 0;
  // The node stage follows the leaf chain (Compact): it is measured by the
  // leaves done, not by the node number read.
  bool follows_chain = false;
  bool transfer = false;
};

// Nodes in a file of `file_size` bytes: what follows the header region, in
// whole nodes; 0 for a file no larger than its header region.
std::int64_t NodeCountOfSize(std::int64_t file_size);

// The scale of `request`'s job, from its options and its source's size now.
JobScale ScaleOf(const JobRequest& request);

}  // namespace zem::job
