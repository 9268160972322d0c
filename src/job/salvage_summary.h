// What a job lost or is in doubt about, record by record: the part of a
// job's outcome that its salvage report writes out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "job/doubt_evidence.h"
#include "job/salvage_scan.h"
#include "job/transfer_stage.h"
#include "rebuild/node_stage_counts.h"

namespace zem::job {

// One record lost (not in the result) or doubtful (in the result, but taken
// from a node that failed its checksum).
struct SalvageRecord {
  int32_t record = 0;
  std::string table;      // empty when no table description names it
  std::string reason;     // see docs/salvage-report.md
  uint16_t status = 0;    // the copy's status, for "skipped"
  int32_t node = -1;      // the node it lay in, when known
  bool doubtful = false;  // in the result, but may be wrong
  bool rescued = false;   // its surviving bytes are in the lost-and-found file
  // Doubtful, but every index key derived from it is held by a sound leaf of
  // the source (DoubtEvidence): its indexed values are confirmed, its other
  // values may still differ, so it stays doubtful.
  bool keys_confirmed = false;
};

struct SalvageSummary {
  bool scanned = false;                // the transfer's source was read for losses
  bool scan_complete = true;           // .. to its end
  std::vector<SalvageRecord> records;  // by record number
  int32_t lost = 0;                    // records not in the result that are named
  int32_t doubtful = 0;
  // Doubtful records whose indexed values sound index entries confirm
  // (keys_confirmed); counted among `doubtful` as well.
  int32_t keys_confirmed = 0;
  // Index entries that name records which never existed: not lost records.
  std::vector<DamagedIndexEntry> damaged_index_entries;
  std::string lost_and_found;  // the lost-and-found file, or empty
  int32_t lost_and_found_records = 0;
};

// Puts together what the node stage noted (doubtful records), what the
// transfer skipped, and what the scan of the transfer's source found (records
// only index entries name, records rescued with their reasons). `evidence`,
// when there is any, adds to that: doubtful records whose indexed values it
// confirms are marked so, and records only damaged index entries name count
// as those entries, not as lost records.
SalvageSummary SummariseSalvage(const rebuild::NodeStageCounts* node_stage,
                                const std::vector<SkippedRecord>& skipped, const SalvageScan* scan,
                                const std::vector<SalvageRecord>& rescued,
                                const DoubtEvidence* evidence = nullptr);

}  // namespace zem::job
