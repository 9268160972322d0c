// The transfer stage: schema and records of the prepared file copied into the
// destination through the copy library, followed report by report.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/dbcopy/copy_database.h"

namespace zem::job {

// One table's totals once its records are counted.
struct TableTotals {
  std::string name;
  int32_t read = 0;
  int32_t skipped = 0;
  int32_t replaced = 0;  // merged over a destination record with the same primary key
};

// A record the transfer skipped: its number in the source, its table and the
// status the copy reported.
struct SkippedRecord {
  int32_t record = 0;
  std::string table;
  uint16_t status = 0;
};

// The job's record statistics. The job resets them at its start; the stage
// keeps them. CurrentTable holds the whole name of the table being counted
// (empty before the first table), whatever its length.
struct TransferCountersRecord {
  int32_t TotalRead = 0;
  int32_t TotalSkipped = 0;
  int32_t TableRead = 0;
  int32_t TableSkipped = 0;
  int32_t TableReplaced = 0;
  std::string CurrentTable;
  // Records of the source that belong to no described table: never counted
  // as read, always a loss.
  int32_t Unplaced = 0;
  // Every table counted so far, in the order of the transfer.
  std::vector<TableTotals> Tables;
  // Every record skipped, in the order reported.
  std::vector<SkippedRecord> Skipped;
};
extern TransferCountersRecord TransferCounters;

// The copy operation the stage calls; the copy library's by default. Tests
// replace it with a scripted one.
using CopyFunction = int (*)(dbcopy::CopyControlBlock* block);
void SetCopyFunctionForTesting(CopyFunction copy);

// Copies `source` into `destination` (TransferSchema decides whether the
// schema goes too) and returns the copy's result, cut to its low 16 bits.
// With `replace_destination` an existing destination is replaced by the copy
// (schema included) instead of being merged into.
//
// `may_put_in_place`, when given, is asked once the new file is complete and
// checked, just before it takes the destination's name, with the number of
// records the copy listed in the source (read or of no table); false stops
// the copy there, with nothing put in place.
using PutInPlaceGate = std::function<bool(int32_t records_listed)>;
uint16_t RunTransferStage(const char* source, const char* destination,
                          bool replace_destination = false,
                          const PutInPlaceGate& may_put_in_place = {});

// Turns one report of the copy into log lines, counts and counters; returns
// 1 to go on and 0 to ask the copy to stop.
int CopyProgressCallback(dbcopy::CopyControlBlock* record);

}  // namespace zem::job
