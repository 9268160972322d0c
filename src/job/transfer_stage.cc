#include "job/transfer_stage.h"

#include <algorithm>
#include <cstring>

#include "channel/message_channel.h"
#include "channel/progress_commands.h"
#include "platform/btree/engine_api.h"
#include "resources/resource_ids.h"
#include "settings/job_paths.h"
#include "settings/rebuild_settings.h"

namespace zem::job {

TransferCountersRecord TransferCounters;

namespace {

using channel::CancelEvent;
using channel::LogPrintf;
using namespace dbcopy;

CopyFunction copy_function = &QDBCopyDatabase;

// Transfer counters are refreshed at every this-many-th record read.
constexpr int kCounterInterval = 20;

void LogTableTotal() {
  const TransferCountersRecord& c = TransferCounters;
  LogPrintf("Total of %ld records read, %ld records transferred for table '%s'...",
            long(c.TableRead), long(c.TableRead - c.TableSkipped), c.CurrentTable.c_str());
  if (c.TableReplaced > 0) {
    LogPrintf("%ld of them replaced records of the destination with the same primary key.",
              long(c.TableReplaced));
  }
}

void AddTableToTotals() {
  TransferCountersRecord& c = TransferCounters;
  c.TotalSkipped += c.TableSkipped;
  c.TotalRead += c.TableRead;
  if (!c.CurrentTable.empty()) {
    c.Tables.push_back({c.CurrentTable, c.TableRead, c.TableSkipped, c.TableReplaced});
  }
}

// A report of a failed record within its table: counted as skipped, logged by
// its status, and the status cleared.
void SkipRecord(CopyControlBlock* record) {
  ++TransferCounters.TableSkipped;
  TransferCounters.Skipped.push_back(
      {record->RecordNumber, TransferCounters.CurrentTable, record->Status});
  switch (record->Status) {
    case COPY_ERR_READ:
      LogPrintf("Error reading record. Record skipped...");
      break;
    case COPY_ERR_ADD:
      LogPrintf("Error adding record. Record skipped...");
      break;
    case COPY_ERR_UPDATE:
      LogPrintf("Error updating record. Record skipped...");
      break;
    default:
      LogPrintf("Bad record skipped...");
      break;
  }
  record->Status = 0;
}

// The step of finishing the new file last logged; 0 before the first.
uint8_t finish_step = 0;
// The last table's total is logged (at the first step of finishing).
bool last_table_closed = false;
// The gate of the running transfer before its file is put in place, or none.
const PutInPlaceGate* put_in_place_gate = nullptr;

void CloseLastTable() {
  if (last_table_closed) return;
  last_table_closed = true;
  if (!TransferCounters.CurrentTable.empty()) LogTableTotal();
  AddTableToTotals();
}

// Names each step of finishing the new file once, so that the time after
// the last record is not silent. The last table's total comes first.
void FinishStep(uint8_t step) {
  if (step == finish_step) return;
  finish_step = step;
  CloseLastTable();
  channel::PostCommand(channel::CMD_FINISH_STEP, step);
  switch (step) {
    case dbcopy::kFinishWritingIndex:
      LogPrintf("Writing the index of the new file...");
      break;
    case dbcopy::kFinishSyncing:
      LogPrintf("Saving the new file to disk...");
      break;
    case dbcopy::kFinishChecking:
      LogPrintf("Checking the new file...");
      break;
    case dbcopy::kFinishMoving:
      LogPrintf("Putting the new file in place...");
      break;
    default:
      break;
  }
}

int RecordStep(CopyControlBlock* record) {
  TransferCountersRecord& c = TransferCounters;
  // Compared in place: a copy of the name for every record would cost more
  // than the rest of the report.
  const char* table = record->TableName != nullptr ? record->TableName : "";
  if (c.CurrentTable != table) {
    if (!c.CurrentTable.empty()) {
      LogTableTotal();
      AddTableToTotals();
      c.TableRead = 0;
      c.TableSkipped = 0;
      c.TableReplaced = 0;
    } else {
      // The first record of the job. One that failed is skipped like any
      // other: a damaged first record must not stop the copy of the rest.
      channel::PostCommand(channel::CMD_RECORD_PHASE);
    }
    LogPrintf("Transferring records for table '%s'...", table);
    c.CurrentTable = table;
    channel::PostControlText(res::IDC_TABLE_GROUP, table);
    // A table whose first report failed: that record is skipped too.
    if (record->Status != 0) SkipRecord(record);
  } else if (record->Status != 0) {
    SkipRecord(record);
  } else if (c.TableRead != 0 && c.TableRead % kCounterInterval == 0) {
    // The counters show the job's totals; the log gives each table's.
    const int32_t read = c.TotalRead + c.TableRead;
    channel::PostCounter1(read);
    channel::PostCounter2(read - c.TotalSkipped - c.TableSkipped);
  }
  if (record->Status == 0 && record->Replaced != 0) ++c.TableReplaced;
  ++c.TableRead;
  return 1;
}

// The records the header of `path` claims; 0 when it cannot be read (the
// transfer then shows no scale, and says itself why it cannot go on).
int32_t RecordsClaimed(const char* path) {
  constexpr std::size_t kHeaderOnly = 4;  // nodes cached: only the header is read
  btree::DbControlBlock file{};
  if (btree::_bopen(&file, path, btree::kOpenRead, 1, kHeaderOnly) != 0) return 0;
  const int32_t records = std::max<int32_t>(file.recordCount, 0);
  btree::mclose(&file);
  return records;
}

}  // namespace

void SetCopyFunctionForTesting(CopyFunction copy) {
  copy_function = copy != nullptr ? copy : &QDBCopyDatabase;
}

int CopyProgressCallback(CopyControlBlock* record) {
  if (CancelEvent.IsSet() && record->Phase != COPY_PHASE_CLEANUP) return 0;
  switch (record->Phase) {
    case COPY_PHASE_INIT:
      switch (record->Status) {
        case 0:
          LogPrintf("Source and destination files are sucessfully initialized...");
          break;
        case COPY_ERR_SOURCE_OPEN:
          LogPrintf("Error opening source file %s...", settings::SourcePath.c_str());
          break;
        case COPY_ERR_DEST_OPEN:
          LogPrintf("Error opening destination file %s...", settings::DestinationPath.c_str());
          break;
        default:
          LogPrintf("Error during initialization...");
          break;
      }
      return 1;
    case COPY_PHASE_SCHEMA: {
      const char* table = record->TableName != nullptr ? record->TableName : "";
      if (record->Status == 0) {
        LogPrintf("Schema for table '%s' transferred.", table);
      } else {
        LogPrintf("Error transferring schema for table '%s'...", table);
        CancelEvent.Set();
      }
      return 1;
    }
    case COPY_PHASE_RECORD:
      return RecordStep(record);
    case COPY_PHASE_CLEANUP:
      if (record->Status != 0) LogPrintf("Error during clean up...");
      return 1;
    case COPY_PHASE_FINISH:
      FinishStep(record->Step);
      if (record->Step == dbcopy::kFinishMoving && put_in_place_gate != nullptr &&
          *put_in_place_gate) {
        const int32_t listed = TransferCounters.TotalRead + int32_t(record->Unplaced);
        return (*put_in_place_gate)(listed) ? 1 : 0;
      }
      return 1;
    default:
      return 1;
  }
}

uint16_t RunTransferStage(const char* source, const char* destination, bool replace_destination,
                          const PutInPlaceGate& may_put_in_place) {
  CopyControlBlock block;
  std::memset(&block, 0, sizeof(block));
  block.Size = sizeof(CopyControlBlock);
  block.SourceKind = 1;
  block.SourceName = source;
  block.DestinationKind = 1;
  block.DestinationName = destination;
  block.Options = settings::RebuildSettings.TransferSchema != 0
                      ? kCopyOptionsDefault
                      : kCopyOptionsDefault | kCopyNoSchema;
  if (replace_destination) block.Options |= kCopyReplaceDestination;
  block.Status = 0;
  block.Callback = &CopyProgressCallback;

  channel::PostCommand(channel::CMD_SCHEMA_PHASE);
  channel::PostCommand(channel::CMD_RECORD_SCALE, RecordsClaimed(source));
  finish_step = 0;
  last_table_closed = false;
  put_in_place_gate = &may_put_in_place;
  uint16_t result = uint16_t(copy_function(&block));
  put_in_place_gate = nullptr;
  if (result == kCopyNoMemory) LogPrintf("Out of memory.");
  CloseLastTable();
  TransferCounters.Unplaced += int32_t(block.Unplaced);
  if (block.Unplaced > 0) {
    LogPrintf("%ld records belong to no table description and were not transferred.",
              long(block.Unplaced));
  }
  return result;
}

}  // namespace zem::job
