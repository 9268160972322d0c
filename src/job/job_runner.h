// One job from start to end, on its own worker thread.
#pragma once

#include <cstdint>

#include "job/job_outcome.h"
#include "job/job_request.h"
#include "platform/btree/engine_records.h"
#include "rebuild/rebuild_procedure.h"

namespace zem::job {

// The job's engine context (filled by DBInit, released by DBDone). It bears the
// name of its type, so the type is always written btree::EngineContext.
extern btree::EngineContext EngineContext;

// Runs one job: back-up rename, rebuild, transfer or move, clean-up and
// recovery, totals. Reports every step through the channel (log lines, stage
// commands, button changes) and returns what it did. While it runs, the
// settings and the job paths hold the request (the procedures it calls read
// them); it empties the job paths at its end. Runs on one thread at a time.
JobOutcome RunJob(const JobRequest& request);

// The job that the settings and the job paths describe, with `additions`; a
// request that does not fit in memory fails the job.
JobOutcome RunJobFromSettings(const JobAdditions& additions);

// The worker thread's procedure: runs the job that the settings
// (RebuildSettings) and the job paths (SourcePath, DestinationPath,
// BackupPath) describe. `parameter` points to the JobAdditions of the job (its
// salvage report, its sibling file), which must outlive the call, or is null
// for none.
// Returns the 16-bit result, zero-extended: 0 for success.
unsigned JobThreadProc(void* parameter);

// The rebuild procedure the job calls; rebuild::RebuildIndexTree (rbd_rebuild with
// a sibling and its counts) by default. Tests wrap it.
using RebuildFunction = int32_t (*)(btree::EngineContext* context,
                                    const rebuild::NodeStageRequest& request,
                                    rebuild::NodeStageCounts* counts);
void SetRebuildFunctionForTesting(RebuildFunction rebuild);

}  // namespace zem::job
