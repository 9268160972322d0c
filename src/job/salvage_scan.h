// The records a job could not bring back, read record by record from the
// file they were transferred from: what the transfer never saw (records that
// only index entries still name) and the bytes of records that survive in
// part or that no table description claims.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace zem::job {

// One record whose surviving bytes can still be handed to an expert.
struct RescuedRecord {
  int32_t record = 0;
  uint32_t table_id = 0;  // from its first chunk; 0 when that chunk is gone
  std::string table;      // the table's name when a description names it
  std::string reason;     // "chunks-missing", "number-beyond-next", "no-table" or
                          // "payload-unreadable"
  struct Chunk {
    int number = 0;
    bool last = false;  // the chunk carries the end-of-record flag
    std::string bytes;
  };
  std::vector<Chunk> chunks;  // the chunks that survive, in order
};

// The table id a record's first chunk begins with; 0 when chunk 0 is gone.
uint32_t FirstChunkTableId(const RescuedRecord& record);

struct SalvageScan {
  // Records that index entries name but of which no chunk survives, with the
  // name of the table whose index names them.
  std::map<int32_t, std::string> no_chunks;
  int32_t rescued = 0;   // records handed to the rescue visitor
  bool complete = true;  // false when the file could not be read to its end
};

// Reads every record entry and every index entry of `path` once (two
// sequential passes) and hands each record that survives only in part, that
// no table claims or whose payload does not decode to `rescue`, in
// record-number order. A non-zero code from `rescue` ends the scan with it.
// Returns 0, or an engine code when the file cannot be opened; a file that
// cannot be read to its end is scanned as far as it reads (`complete` false).
using RescueVisitor = std::function<int(const RescuedRecord& record)>;
int ScanForLosses(const std::string& path, const RescueVisitor& rescue, SalvageScan* scan);

}  // namespace zem::job
