/*
 * Works out how a job's progress is measured, from the request's options and, when nodes are
 * rebuilt, the source file's size.
 */
#include "job/job_scale.h"

#include "platform/btree/file_format.h"
#include "platform/os/file_ops.h"

namespace zem::job {

std::int64_t NodeCountOfSize(std::int64_t file_size) {
  // Stops a negative size from becoming a huge unsigned number in the cast below.
  if (file_size <= 0) return 0;
  return static_cast<std::int64_t>(btree::NodesInFileOfSize(static_cast<std::uint64_t>(file_size)));
}

JobScale ScaleOf(const JobRequest& request) {
  JobScale scale;
  scale.node_stage = request.rebuild_nodes;
  scale.follows_chain = request.action == settings::ACTION_COMPACT;
  scale.transfer = request.transfer_records;
  if (scale.node_stage) scale.node_count = NodeCountOfSize(os::FileSize(request.source));
  return scale;
}

}  // namespace zem::job
