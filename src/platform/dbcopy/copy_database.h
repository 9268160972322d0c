// The copy library: transfers the schema and the records of one database
// file into another, reporting every step to a callback.
#pragma once

#include <cstdint>

namespace zem::dbcopy {

struct CopyControlBlock;

// Called for every step of a copy, on the caller's thread, one call at a
// time. Returns 1 to go on, 0 to ask the copy to stop. It may write Status.
using CopyCallback = int (*)(CopyControlBlock* record);

// Phases of a report.
inline constexpr uint32_t COPY_PHASE_INIT = 1;     // source and destination opened, or not
inline constexpr uint32_t COPY_PHASE_SCHEMA = 2;   // one table's schema transferred, or not
inline constexpr uint32_t COPY_PHASE_RECORD = 3;   // one record handled
inline constexpr uint32_t COPY_PHASE_CLEANUP = 4;  // the library's clean-up
// The new file is being finished after the last record: Step says how far
// (reported at each step, and often while the index is written); an answer
// of 0 stops the copy and nothing is put in place.
inline constexpr uint32_t COPY_PHASE_FINISH = 5;
inline constexpr uint8_t kFinishWritingIndex = 1;
inline constexpr uint8_t kFinishSyncing = 2;
inline constexpr uint8_t kFinishChecking = 3;
inline constexpr uint8_t kFinishMoving = 4;

// Status codes of a report (0 = success).
inline constexpr uint16_t COPY_ERR_SOURCE_OPEN = 132;
inline constexpr uint16_t COPY_ERR_DEST_OPEN = 133;
inline constexpr uint16_t COPY_ERR_READ = 5;
inline constexpr uint16_t COPY_ERR_ADD = 6;
inline constexpr uint16_t COPY_ERR_UPDATE = 7;
// A record whose number is not below the source's next record number (a
// damaged number) is not copied into a new file, whose numbering continues
// the source's.
inline constexpr uint16_t COPY_ERR_NUMBER = 8;

// Options bits. kCopyNoSchema: transfer records only, into an existing
// destination whose tables match (a merge). kCopyReplaceDestination: an
// existing destination is replaced, not merged into: the copy is written as a
// new file (schema included) and renamed over it when complete.
inline constexpr uint32_t kCopyOptionsDefault = 0x1F;
inline constexpr uint32_t kCopyNoSchema = 0x40;
inline constexpr uint32_t kCopyReplaceDestination = 0x80;

// The control block of one copy. Its fields keep the order of the original
// 62-byte block; the addresses are native pointers (see docs/file-format.md,
// "Platform note"), so Size holds sizeof(CopyControlBlock). The library
// passes this same block to the callback as the progress record: TableName,
// Status and Phase describe the step reported.
struct CopyControlBlock {
  uint16_t Size;                // sizeof(CopyControlBlock)
  uint32_t SourceKind;          // 1
  const char* SourceName;       // file to copy from
  uint32_t DestinationKind;     // 1
  const char* DestinationName;  // database to copy into
  uint32_t Reserved18;          // 0
  CopyCallback Callback;
  uint32_t Reserved26;    // 0
  const char* TableName;  // table a report concerns; null at the start
  uint16_t Status;        // status of the reported step, 0 = success
  uint32_t Phase;         // COPY_PHASE_*, 0 at the start
  uint32_t Options;       // kCopyOptionsDefault, optionally | kCopyNoSchema
  // Set by the library when it returns: records of the source that belong to
  // no table it has a description for, and so could not be copied. They are
  // never reported as records of a table.
  uint32_t Unplaced;
  // Set for each record report: the record's number in the source, and
  // whether (with Status 0) it replaced a destination record holding the
  // same primary key.
  int32_t RecordNumber;
  uint8_t Replaced;
  uint8_t Step;  // for COPY_PHASE_FINISH: kFinish*
  uint8_t Reserved54[8];
};

// Result codes of QDBCopyDatabase besides 0 (success).
inline constexpr int kCopyStopped = 1;         // the callback answered 0
inline constexpr int kCopyBadBlock = 2;        // null block, wrong Size, null names or callback
inline constexpr int kCopySourceFailed = 132;  // the source could not be opened
inline constexpr int kCopyDestinationFailed =
    133;                                       // the destination could not be opened or created
inline constexpr int kCopySchemaFailed = 134;  // a table could not be created or does not match
inline constexpr int kCopyWriteFailed = 135;   // writing, verifying or renaming the new file failed
inline constexpr int kCopyNoMemory = 136;      // memory ran out

// Copies as the block says and returns 0 on success. All or nothing: the copy
// is written to a new file beside the destination which replaces it (by an
// atomic rename, after fsync and a full verify) only when everything
// succeeded; on any failure or stop (an exception inside included) the
// destination is left exactly as it was (absent, or its old content).
int QDBCopyDatabase(CopyControlBlock* block);

}  // namespace zem::dbcopy
