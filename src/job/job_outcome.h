// What a job did, as one record that front ends read instead of log texts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "job/salvage_summary.h"
#include "job/transfer_stage.h"
#include "rebuild/node_stage_counts.h"

namespace zem::job {

enum class JobEnd {
  kDone,            // every record the source holds is in the result
  kDoneWithLosses,  // a result is in place, but something was lost or is doubtful
  kFailed,          // no result; the source is as it was
  kCancelled,       // stopped on request; the source is as it was
};

struct JobOutcome {
  JobEnd end = JobEnd::kDone;
  uint16_t result = 0;  // the job's 16-bit result code
  bool node_stage_ran = false;
  rebuild::NodeStageCounts node_stage;  // valid when node_stage_ran
  bool transfer_ran = false;
  int32_t records_read = 0;            // by the transfer
  int32_t records_skipped = 0;         // by the transfer
  int32_t records_unplaced = 0;        // records of no described table
  int32_t records_replaced = 0;        // merged over destination records with the same primary key
  std::vector<TableTotals> tables;     // per table, in the order of the transfer
  std::vector<SkippedRecord> skipped;  // every record the transfer skipped
  SalvageSummary salvage;              // lost and doubtful records, record by record
  std::string report_path;             // the salvage report written, or empty
  std::string node_map;                // a picture of the source's nodes, or empty
  int64_t source_bytes = -1;           // the source's size at the start, or -1
  int64_t result_bytes = -1;           // the result's size at the end, or -1
  int64_t elapsed_ms = 0;              // from the start of the job to its end
  std::string result_path;             // where the result is; empty without one
  std::string backup_path;             // the source's data under the back-up name (Replace)
  std::string kept_file;               // a rebuilt file kept for an expert, or empty
};

// The outcome's name for machines ("done", "done-with-losses", "failed",
// "cancelled") and for people ("done", "done with losses", ...).
inline const char* JobEndName(JobEnd end) {
  switch (end) {
    case JobEnd::kDone:
      return "done";
    case JobEnd::kDoneWithLosses:
      return "done-with-losses";
    case JobEnd::kFailed:
      return "failed";
    case JobEnd::kCancelled:
      return "cancelled";
  }
  return "failed";
}
inline const char* JobEndText(JobEnd end) {
  return end == JobEnd::kDoneWithLosses ? "done with losses" : JobEndName(end);
}

}  // namespace zem::job
