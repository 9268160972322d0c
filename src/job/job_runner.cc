#include "job/job_runner.h"

#include <memory>
#include <string>
#include <vector>

#include "channel/message_channel.h"
#include "channel/progress_commands.h"
#include "channel/progress_handlers.h"
#include "job/transfer_stage.h"
#include "platform/btree/database.h"
#include "platform/btree/engine_api.h"
#include "platform/btree/error_codes.h"
#include "platform/btree/names.h"
#include "platform/os/file_ops.h"
#include "rebuild/rebuild_procedure.h"
#include "resources/resource_ids.h"
#include "settings/job_paths.h"
#include "settings/rebuild_settings.h"

namespace zem::job {

btree::EngineContext EngineContext = 0;

namespace {

using channel::CancelEvent;
using channel::LogPrintf;
using settings::ACTION_COMPACT;
using settings::ACTION_MERGE;
using settings::ACTION_REBUILD;
using settings::BackupPath;
using settings::DestinationPath;
using settings::RebuildSettings;
using settings::SourcePath;

RebuildFunction rebuild_function = &rebuild::rbd_rebuild;

constexpr unsigned kMoveNoReplace = os::MOVEFILE_COPY_ALLOWED | os::MOVEFILE_WRITE_THROUGH;
constexpr unsigned kMoveReplace = kMoveNoReplace | os::MOVEFILE_REPLACE_EXISTING;
constexpr uint16_t kJobFailed = 0xFFFF;  // -1 in 16 bits

// The result needs about this many times the source's size free beside it:
// the rebuilt temporary file and the transferred result.
constexpr int64_t kRoomFactor = 2;

std::string TemporaryNameOf(const std::string& path) {
  std::string temporary = path;
  btree::NameStripExtension(temporary);
  btree::NameAppendExtension(temporary, "$$$");
  return temporary;
}

// Checks the file about to be moved into place. Returns false (and logs why)
// when it does not verify clean.
bool ResultVerifies(const std::string& path) {
  std::unique_ptr<btree::Database> db;
  int rc = btree::Database::Open(path, false, &db);
  if (rc != btree::kOk) {
    LogPrintf("The file %s cannot be checked (%s); it was not moved into place.", path.c_str(),
              btree::ErrorText(rc));
    return false;
  }
  std::vector<std::string> findings = db->Verify();
  if (!findings.empty()) {
    LogPrintf("The file %s does not verify clean (%s); it was not moved into place.", path.c_str(),
              findings.front().c_str());
    return false;
  }
  return true;
}

// Refuses a job whose result would not fit beside its destination.
bool RoomForResult(const std::string& source, const std::string& destination) {
  int64_t size = os::FileSize(source);
  int64_t free_bytes = os::FreeBytesFor(destination);
  if (size < 0 || free_bytes < 0) return true;  // let the job itself report
  int64_t needed = size * kRoomFactor;
  if (free_bytes >= needed) return true;
  LogPrintf("Not enough disk space for %s: %ld MiB needed, %ld MiB free.", destination.c_str(),
            long(needed >> 20), long(free_bytes >> 20));
  return false;
}

struct JobState {
  uint16_t result = 0;
  bool backup_renamed = false;
  bool temporary_formed = false;
  bool destination_existed = false;
  bool paths_swapped = false;
};

// Steps 1 to 8 of the job; returns with state.result set.
void RunJob(JobState& s) {
  const bool replace = RebuildSettings.Replace != 0;
  const bool rebuild_nodes = RebuildSettings.RebuildNodes != 0;
  const int action = RebuildSettings.Action;

  if (replace) {
    if (BackupPath.empty() || BackupPath == SourcePath) {
      LogPrintf("No back-up name for %s: the source is left as it is.", SourcePath.c_str());
      s.result = kJobFailed;
      return;
    }
    if (!RoomForResult(SourcePath, SourcePath)) {
      s.result = kJobFailed;
      return;
    }
    DestinationPath = SourcePath;
    if (os::MoveFileExA(SourcePath, BackupPath, kMoveNoReplace) == 0) {
      LogPrintf("Error moving file %s to %s.", SourcePath.c_str(), BackupPath.c_str());
      s.result = kJobFailed;
      return;
    }
    s.backup_renamed = true;
  } else {
    s.destination_existed = os::FileExists(DestinationPath);
    if (!RoomForResult(SourcePath, DestinationPath)) {
      s.result = kJobFailed;
      return;
    }
  }

  if (rebuild_nodes && btree::DBInit(&EngineContext) == 0) {
    LogPrintf("Error initializing the database %s.", SourcePath.c_str());
    s.result = kJobFailed;
    return;
  }

  const std::string& result_line_path = replace ? BackupPath : DestinationPath;
  switch (action) {
    case ACTION_REBUILD:
      LogPrintf("Re-building file %s\n", SourcePath.c_str());
      LogPrintf(replace ? "Back-up file name -- %s\n" : "Destination file name -- %s\n",
                result_line_path.c_str());
      break;
    case ACTION_COMPACT:
      LogPrintf("Compacting file %s\n", SourcePath.c_str());
      LogPrintf(replace ? "Back-up file name -- %s\n" : "Destination file name -- %s\n",
                result_line_path.c_str());
      break;
    case ACTION_MERGE:
      LogPrintf("Merging file %s with file %s\n", SourcePath.c_str(), DestinationPath.c_str());
      break;
    default:
      LogPrintf("Incorrect action ID %ld\n", long(action));
      if (rebuild_nodes) btree::DBDone(&EngineContext);
      s.result = kJobFailed;
      return;
  }

  if (replace) {
    DestinationPath = SourcePath;
    SourcePath = BackupPath;
    s.paths_swapped = true;
  }

  if (rebuild_nodes) {
    channel::PostCommand(channel::CMD_NODE_PHASE);
    int32_t code =
        rebuild_function(&EngineContext, SourcePath.c_str(), action == ACTION_COMPACT ? 1 : 0);
    btree::DBDone(&EngineContext);
    if (CancelEvent.IsSet()) return;
    BackupPath = TemporaryNameOf(SourcePath);
    s.temporary_formed = true;
    if (code != 0) {
      LogPrintf("Error code %d, please contact your Marvane Systems Engineer for details.\n", code);
      s.result = uint16_t(code);
      btree::ciunlink(BackupPath);
      BackupPath.clear();
      s.temporary_formed = false;
      return;
    }
  } else {
    BackupPath = SourcePath;
  }

  if (RebuildSettings.TransferRecords != 0) {
    s.result = RunTransferStage(BackupPath.c_str(), DestinationPath.c_str());
    return;
  }
  if (!ResultVerifies(BackupPath)) {
    s.result = kJobFailed;
    return;
  }
  if (os::MoveFileExA(BackupPath, DestinationPath, kMoveNoReplace) == 0) {
    LogPrintf("Error moving file %s to %s.", BackupPath.c_str(), DestinationPath.c_str());
    s.result = kJobFailed;
  }
}

void EndJob(const JobState& s) {
  const bool replace = RebuildSettings.Replace != 0;
  if (CancelEvent.IsSet()) {
    LogPrintf("Transfer interrupted...");
    CancelEvent.Reset();
  }
  if (RebuildSettings.RebuildNodes != 0 && s.temporary_formed && os::FileExists(BackupPath)) {
    if (os::DeleteFileA(BackupPath) == 0) {
      LogPrintf("Error deleting temporary file %s", BackupPath.c_str());
    }
  }
  if (s.result != 0) {
    LogPrintf("Error transferring data...");
    if (replace) {
      if (s.backup_renamed) {
        // The back-up holds the source's data: it goes back under the source's name.
        const std::string& backup = s.paths_swapped ? SourcePath : BackupPath;
        if (os::MoveFileExA(backup, DestinationPath, kMoveReplace) == 0) {
          LogPrintf("Error moving file %s to %s\n", backup.c_str(), DestinationPath.c_str());
        }
      }
    } else if (!s.destination_existed && os::FileExists(DestinationPath)) {
      // Only a destination this job created is removed; one that existed
      // before the job is the operator's and stays.
      if (os::DeleteFileA(DestinationPath) == 0) {
        LogPrintf("Error deleting temporary file %s\n", DestinationPath.c_str());
      }
    }
  }
  if (RebuildSettings.TransferRecords != 0) {
    LogPrintf("Total of %ld records read, %ld records transferred for whole database...",
              long(TransferCounters.TotalRead),
              long(TransferCounters.TotalRead - TransferCounters.TotalSkipped));
  }
  if (channel::LogFile.load() != nullptr) channel::PostCommand(channel::CMD_CLOSE_LOG);
  channel::PostEnableControl(res::IDC_CONFIGURE, true);
  channel::PostEnableControl(res::IDC_CANCEL_JOB, false);
  channel::PostEnableControl(res::IDCANCEL, true);
  channel::PostCommand(channel::CMD_CLEAR_STATUS);
  SourcePath.clear();
  BackupPath.clear();
  DestinationPath.clear();
}

}  // namespace

void SetRebuildFunctionForTesting(RebuildFunction rebuild) {
  rebuild_function = rebuild != nullptr ? rebuild : &rebuild::rbd_rebuild;
}

unsigned JobThreadProc(void* /*parameter*/) {
  channel::PostEnableControl(res::IDC_GO, false);
  channel::PostEnableControl(res::IDC_CANCEL_JOB, true);
  channel::PostEnableControl(res::IDCANCEL, false);
  channel::PostEnableControl(res::IDC_CONFIGURE, false);
  // A cancel left over from the end of an earlier job does not stop this one.
  CancelEvent.Reset();
  TransferCounters = TransferCountersRecord{};

  JobState state;
  RunJob(state);
  EndJob(state);
  return state.result;
}

}  // namespace zem::job
