#include "job/job_runner.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "channel/message_channel.h"
#include "channel/progress_commands.h"
#include "channel/progress_handlers.h"
#include "job/job_checks.h"
#include "job/job_leftovers.h"
#include "job/job_outcome.h"
#include "job/job_start_line.h"
#include "job/lost_and_found.h"
#include "job/salvage_report.h"
#include "job/salvage_scan.h"
#include "job/transfer_stage.h"
#include "platform/btree/database.h"
#include "platform/btree/engine_api.h"
#include "platform/btree/error_codes.h"
#include "platform/btree/file_format.h"
#include "platform/os/file_hold.h"
#include "platform/os/file_io.h"
#include "platform/os/file_ops.h"
#include "platform/os/path_names.h"
#include "rebuild/node_stage_counts.h"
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

RebuildFunction rebuild_function = &rebuild::RebuildIndexTree;

constexpr unsigned kMoveNoReplace = os::MOVEFILE_COPY_ALLOWED | os::MOVEFILE_WRITE_THROUGH;
constexpr unsigned kMoveReplace = kMoveNoReplace | os::MOVEFILE_REPLACE_EXISTING;
constexpr uint16_t kJobFailed = 0xFFFF;  // -1 in 16 bits
// Numbered names tried for a rebuilt file kept for an expert.
constexpr int kKeptNameAttempts = 999;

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
  std::vector<btree::Finding> findings = db->Verify();
  if (!findings.empty()) {
    LogPrintf("The file %s does not verify clean (%s); it was not moved into place.", path.c_str(),
              findings.front().text.c_str());
    return false;
  }
  return true;
}

// Refuses a job whose files would not fit beside its destination: the
// temporary file, the new result and the sort runs, plus the staged copy of
// a destination that is merged into.
bool RoomForResult(const std::string& source, const std::string& destination, bool merge) {
  int64_t size = os::FileSize(source);
  int64_t free_bytes = os::FreeBytesFor(destination);
  if (size < 0 || free_bytes < 0) return true;  // let the job itself report
  const int64_t needed = RoomNeeded(size, merge ? os::FileSize(destination) : 0);
  if (free_bytes >= needed) return true;
  // Sizes under a MiB are told in KiB: "0 MiB needed, 0 MiB free" says nothing.
  const bool small = needed < (int64_t{1} << 20);
  const int shift = small ? 10 : 20;
  const char* unit = small ? "KiB" : "MiB";
  LogPrintf("Not enough disk space for %s: %ld %s needed, %ld %s free.", destination.c_str(),
            long((needed + (int64_t{1} << shift) - 1) >> shift), unit, long(free_bytes >> shift),
            unit);
  return false;
}

struct JobState {
  // The files are named inside the job's try: naming them takes memory.
  explicit JobState(const JobRequest& r) : request(r) {}
  const JobRequest& request;
  JobFiles files;
  uint16_t result = 0;
  bool backup_renamed = false;
  bool temporary_formed = false;
  bool destination_existed = false;
  bool destination_created = false;  // this job put the file under files.destination
  bool replace_destination = false;  // an existing destination the operator agreed to replace
  bool paths_swapped = false;        // the job path globals name the roles after the set-aside
  bool node_stage_started = false;
  rebuild::NodeStageCounts node_stage;  // what the node stage's last run found
  bool transfer_ran = false;
  std::string transfer_source;  // the file the records were transferred from
  std::string kept_file;        // a rebuilt file kept for an expert
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  int64_t source_bytes = -1;     // the source's size at the start
  os::FileIdentity source_file;  // the file the source named at the start
  // This job's claim on the node stage's temporary file, from the end of the
  // node stage to its removal: a leftover cleaner or a second job with the
  // same temporary name leaves it alone.
  os::FileHold temporary_hold;
  // The result is under files.destination and the job cannot take it back: a
  // cancel that arrives from here on is not honoured.
  bool result_in_place = false;
};

// Moves `from` to `to`; a folder sync that failed after the rename is only
// logged, since the move itself is done. Memory can run out inside the move
// after the rename as well as before it: the files then tell which. A move
// without replace had a free `to`; a rename always takes `from` away.
bool MoveDone(const std::string& from, const std::string& to, unsigned flags) {
  std::string warning;
  try {
    if (os::MoveFileExA(from, to, flags, &warning) == 0) return false;
  } catch (const std::bad_alloc&) {
    const bool moved =
        (flags & os::MOVEFILE_REPLACE_EXISTING) != 0 ? !os::FileExists(from) : os::FileExists(to);
    if (!moved) {
      LogPrintf("Out of memory.");
      return false;
    }
    LogPrintf("Warning: memory ran out after %s was moved to %s; the move may not be on disk yet.",
              from.c_str(), to.c_str());
    return true;
  }
  if (!warning.empty()) LogPrintf("Warning: %s", warning.c_str());
  return true;
}

// Deletes `path`; false when it is still there. Memory can run out inside
// the delete before the unlink or after it (for the folder sync): a file
// still there is then removed without the sync.
bool DeleteDone(const std::string& path) {
  try {
    if (os::DeleteFileA(path) != 0) return true;
  } catch (const std::bad_alloc&) {
    if (os::FileExists(path)) os::RemoveFile(path);
  }
  return !os::FileExists(path);
}

// The node stage found records but no table can hold them: nothing can be
// transferred, and a result without tables would pass for an empty database.
bool RecordsWithoutTables(const rebuild::NodeStageCounts& n) {
  return n.tables == 0 && n.found_records > 0;
}

// Names one file an interrupted job left, by its whole path.
void LogLeftover(const Leftover& leftover) {
  if (leftover.error.empty()) {
    LogPrintf("Removed a file left by an interrupted job: %s", leftover.path.c_str());
  } else {
    LogPrintf("A file left by an interrupted job could not be removed: %s (%s).",
              leftover.path.c_str(), leftover.error.c_str());
  }
}

// Each stage below returns true to go on, or false with state.result set
// (or the cancel event set) to end the job there.

// Refuses paths whose temporary names collide, then removes what an
// interrupted job left beside the files this one writes, before anything is
// written, so that it neither fills the disk nor stays unexplained.
bool CheckPaths(JobState& state) {
  const JobRequest& job = state.request;
  const std::string collision = TemporaryNameCollision(
      JobPathChoice{job.replace, job.rebuild_nodes, job.source, job.destination, job.backup});
  if (!collision.empty()) {
    LogPrintf("%s", collision.c_str());
    state.result = kJobFailed;
    return false;
  }
  for (const Leftover& leftover :
       RemoveLeftovers(JobPathChoice{job.replace, job.rebuild_nodes, job.source,
                                     job.replace ? std::string() : job.destination, job.backup})) {
    LogLeftover(leftover);
  }
  return true;
}

// Replace: checks the room and moves the source to its back-up name, which
// holds the source's data from then on. Otherwise: notes whether the
// destination exists and checks the room beside it.
bool SetAsideSource(JobState& state) {
  const JobRequest& job = state.request;
  JobFiles& f = state.files;
  if (job.replace) {
    if (f.backup.empty() || f.backup == f.source) {
      LogPrintf("No back-up name for %s: the source is left as it is.", f.source.c_str());
      state.result = kJobFailed;
      return false;
    }
    if (!RoomForResult(f.source, f.source, false)) {
      state.result = kJobFailed;
      return false;
    }
    DestinationPath = f.destination;
    if (!MoveDone(f.source, f.backup, kMoveNoReplace)) {
      LogPrintf("Error moving file %s to %s.", f.source.c_str(), f.backup.c_str());
      state.result = kJobFailed;
      return false;
    }
    state.backup_renamed = true;
    f.data = f.backup;
    return true;
  }
  state.destination_existed = os::FileExists(f.destination);
  // Rebuild and Compact start onto an existing destination only after the
  // operator agreed to replace it: the result replaces it whole.
  state.replace_destination = state.destination_existed && job.action != ACTION_MERGE;
  if (!RoomForResult(f.source, f.destination, job.action == ACTION_MERGE)) {
    state.result = kJobFailed;
    return false;
  }
  return true;
}

// Starts the engine for the node stage and logs what the job does.
bool AnnounceJob(JobState& state) {
  const JobRequest& job = state.request;
  const JobFiles& f = state.files;
  if (job.rebuild_nodes && btree::DBInit(&EngineContext) == 0) {
    LogPrintf("Error initializing the database %s.", f.source.c_str());
    state.result = kJobFailed;
    return false;
  }
  const std::string& result_line_path = job.replace ? f.backup : f.destination;
  LogPrintf("%s", JobStartLine({job.action, job.replace && job.action != ACTION_MERGE, f.source,
                                result_line_path},
                               std::time(nullptr))
                      .c_str());
  switch (job.action) {
    case ACTION_REBUILD:
      LogPrintf("Re-building file %s\n", f.source.c_str());
      LogPrintf(job.replace ? "Back-up file name -- %s\n" : "Destination file name -- %s\n",
                result_line_path.c_str());
      return true;
    case ACTION_COMPACT:
      LogPrintf("Compacting file %s\n", f.source.c_str());
      LogPrintf(job.replace ? "Back-up file name -- %s\n" : "Destination file name -- %s\n",
                result_line_path.c_str());
      return true;
    case ACTION_MERGE:
      LogPrintf("Merging file %s with file %s\n", f.source.c_str(), f.destination.c_str());
      return true;
    default:
      LogPrintf("Incorrect action ID %ld\n", long(job.action));
      if (job.rebuild_nodes) btree::DBDone(&EngineContext);
      state.result = kJobFailed;
      return false;
  }
}

// Takes hold of the temporary file the node stage just wrote. False when
// the stage made none, or when the name now leads to another file (another
// job removed this one's as a leftover and wrote its own): that file is not
// this job's to read or remove.
bool ClaimTemporary(JobState& state) {
  const os::FileIdentity& made = state.node_stage.temporary;
  if (!made.known) return false;
  if (state.temporary_hold.Take(state.files.temporary) == 0 &&
      state.temporary_hold.identity() == made) {
    return true;
  }
  state.temporary_hold.Release();
  return false;
}

// Removes this job's temporary file and drops the hold on it. The removal
// is not synced: a name that a crash brings back is a leftover, which the
// next job removes; a sync here waits for the disk to free the whole file.
void RemoveTemporary(JobState& state) {
  if (state.temporary_hold.StillNamedBy(state.files.temporary) &&
      !os::RemoveFile(state.files.temporary) && errno != ENOENT) {
    LogPrintf("Error deleting temporary file %s", state.files.temporary.c_str());
  }
  state.temporary_hold.Release();
}

// False (and a line saying so) when the source no longer names the file the
// job started on, or that file changed size: what the job read may not be
// what the operator's file holds.
bool SourceUnchanged(const JobState& state) {
  if (!state.source_file.known) return true;
  const std::string& data = state.files.data;
  if (os::IdentityOf(data) == state.source_file && os::FileSize(data) == state.source_bytes) {
    return true;
  }
  LogPrintf("The source %s changed while the job ran: its result is not used.", data.c_str());
  return false;
}

// Runs the node stage once on the source's data; the stage's code. The
// result is made from the temporary file afterwards, and
// state.temporary_formed tells whether this job holds it.
int32_t RunNodeStageOnce(bool compact, JobState& state) {
  const rebuild::NodeStageRequest stage{state.files.data.c_str(), compact ? 1 : 0,
                                        state.request.schema_from};
  const int32_t code = rebuild_function(&EngineContext, stage, &state.node_stage);
  btree::DBDone(&EngineContext);
  state.files.made_from = state.files.temporary;
  BackupPath = state.files.made_from;
  state.temporary_formed = ClaimTemporary(state);
  return code;
}

// Moves this job's temporary file to "<stem>.rebuilt-N<.ext>" beside the
// operator's file `named_after` (the first N whose name is free) and returns
// the name it holds now: the temporary name when no move succeeded.
std::string KeepForExpert(JobState& state, const std::string& named_after) {
  std::string stem = named_after;
  os::NameStripExtension(stem);
  const std::string extension = os::NameReturnExtension(named_after);
  for (int number = 1; number <= kKeptNameAttempts; ++number) {
    std::string kept = stem + ".rebuilt-" + std::to_string(number);
    if (!extension.empty()) kept += "." + extension;
    if (os::FileExists(kept)) continue;
    if (MoveDone(state.files.temporary, kept, kMoveNoReplace)) {
      state.temporary_hold.Release();
      return kept;
    }
  }
  return state.files.temporary;
}

// A walk of the leaf chain that met a damaged or missing leaf, or found
// fewer records than the source's header counts, has left records behind
// that a scan of every node would find.
bool ChainWalkFellShort(const rebuild::NodeStageCounts& n) {
  return n.lossy() || n.found_records < n.header_records;
}

// A report is written when the front end named one, or when it named a
// folder for reports and the job lost something or held node lines back.
bool ReportWillBeWritten(const SalvageReportRequest& wanted, JobEnd end,
                         const rebuild::NodeStageCounts& n) {
  if (!wanted.path.empty()) return true;
  if (wanted.folder_if_lossy.empty()) return false;
  return end == JobEnd::kDoneWithLosses ||
         (end == JobEnd::kDone &&
          (n.held_lines(rebuild::kChecksumLine) > 0 || n.held_lines(rebuild::kBadNodeLine) > 0));
}

// One line for each kind of per-node line the node stage held back.
void LogHeldNodeLines(const SalvageReportRequest& wanted, const rebuild::NodeStageCounts& n) {
  const bool report = !wanted.path.empty() || !wanted.folder_if_lossy.empty();
  const char* where =
      report ? "; the salvage report lists every node." : " (not listed one by one).";
  if (const int32_t held = n.held_lines(rebuild::kChecksumLine); held > 0) {
    LogPrintf("... and %ld more nodes failed their checksum%s", long(held), where);
  }
  if (const int32_t held = n.held_lines(rebuild::kBadNodeLine); held > 0) {
    LogPrintf("... and %ld more bad nodes%s", long(held), where);
  }
  // Nodes put right count as sound: no report lists them.
  if (const int32_t held = n.held_lines(rebuild::kByteRepairedLine); held > 0) {
    LogPrintf("... and %ld more nodes had one damaged byte, which was put right.", long(held));
  }
}

// The node stage: rebuilds or packs the source's data into its temporary
// "$$$" file, which the result is then made from (by a transfer of its
// records, or moved into place).
bool RunNodeStage(JobState& state) {
  const JobRequest& job = state.request;
  state.files.temporary = TemporaryNameOf(state.files.data);
  channel::PostCommand(channel::CMD_NODE_PHASE);
  state.node_stage_started = true;
  int32_t code = RunNodeStageOnce(job.action == ACTION_COMPACT, state);
  if (code == 0 && !CancelEvent.IsSet() && job.action == ACTION_COMPACT && state.temporary_formed &&
      ChainWalkFellShort(state.node_stage)) {
    // A packed file that lacks records the source still holds would replace
    // a damaged file with a gutted one: the file is packed from a scan of
    // every node instead, which finds every leaf that survives.
    LogPrintf(
        "The leaf chain is damaged (%ld of %ld records reached): every node is read instead.\n",
        long(state.node_stage.found_records), long(state.node_stage.header_records));
    RemoveTemporary(state);
    if (btree::DBInit(&EngineContext) == 0) {
      LogPrintf("Error initializing the database %s.", state.files.data.c_str());
      state.temporary_formed = false;
      state.result = kJobFailed;
      return false;
    }
    code = RunNodeStageOnce(false, state);
  }
  LogHeldNodeLines(job.report, state.node_stage);
  // On a cancel the node stage's temporary file goes with the job's undo.
  if (CancelEvent.IsSet()) return false;
  if (code != 0) {
    LogPrintf("Error code %d, please contact your Marvane Systems Engineer for details.\n", code);
    state.result = uint16_t(code);
    if (state.temporary_formed) RemoveTemporary(state);
    state.files.made_from.clear();
    BackupPath.clear();
    state.temporary_formed = false;
    return false;
  }
  if (!state.temporary_formed) {
    LogPrintf("The temporary file %s is not the one this job wrote: another job has taken it over.",
              state.files.temporary.c_str());
    state.files.made_from.clear();
    BackupPath.clear();
    state.result = kJobFailed;
    return false;
  }
  if (RecordsWithoutTables(state.node_stage)) {
    // Kept, not deleted: the records are in it for an expert to rescue,
    // under a name no later job takes for a leftover of its own.
    const std::string kept = KeepForExpert(state, state.files.source);
    LogPrintf(
        "No table description survived: %ld records were found but no table can hold "
        "them. The source is left as it was.",
        long(state.node_stage.found_records));
    LogPrintf("The rebuilt file is kept as %s", kept.c_str());
    state.kept_file = kept;
    state.temporary_formed = false;
    state.result = kJobFailed;
    return false;
  }
  return true;
}

// Whether the file made from the node stage's temporary file may take the
// destination's name: the temporary is still this job's, the source is the
// file the job started on, and the records that reached the new file are
// those the node stage found (`records_listed`, or -1 for a file moved as it
// is). A mismatch means the job read a file it did not write.
bool MayPutInPlace(const JobState& state, int32_t records_listed) {
  if (state.node_stage_started && !state.temporary_hold.StillNamedBy(state.files.temporary)) {
    LogPrintf("The temporary file %s was taken over by another job: the result is not used.",
              state.files.temporary.c_str());
    return false;
  }
  if (!SourceUnchanged(state)) return false;
  // Every record the node stage found ends in its last chunk, so the
  // transfer lists it; it can list more (records that lost their last chunk,
  // which it skips) but never transfer more. Records taken from nodes that
  // failed their checksum may carry a damaged number: they may be missed.
  const int32_t found = state.node_stage.found_records;
  const int32_t doubtful = state.node_stage.doubtful_records;
  const int32_t transferred = TransferCounters.TotalRead - TransferCounters.TotalSkipped;
  if (state.node_stage_started && records_listed >= 0 &&
      (records_listed < found - doubtful || transferred > found)) {
    LogPrintf(
        "The transfer read %ld records where the node stage found %ld: the result is not used.",
        long(records_listed), long(found));
    return false;
  }
  return true;
}

// Copies the records of `from` into the destination; the job's result is the
// copy's.
void Transfer(const std::string& from, bool replace_destination, JobState& state) {
  state.transfer_ran = true;
  state.transfer_source = from;
  state.result =
      RunTransferStage(from.c_str(), state.files.destination.c_str(), replace_destination,
                       [&state](int32_t listed) { return MayPutInPlace(state, listed); });
  state.destination_created = state.result == 0 && !state.destination_existed;
  state.result_in_place = state.result == 0;
}

// Makes the result from files.made_from (the node stage's file, or the
// source's data without one): by a transfer of its records, or by moving it
// into place once it verifies.
void MakeResult(JobState& state) {
  const JobRequest& job = state.request;
  const JobFiles& f = state.files;
  if (job.transfer_records) {
    Transfer(f.made_from, state.replace_destination, state);
    return;
  }
  if (!ResultVerifies(f.made_from)) {
    if (!job.rebuild_nodes) {
      state.result = kJobFailed;
      return;
    }
    // The rebuilt file holds index entries that do not match its records
    // (records lost with their leaves): a transfer derives every index key
    // anew from the records, so the result is made that way instead.
    LogPrintf("The records of %s are transferred into %s instead.", f.made_from.c_str(),
              f.destination.c_str());
    Transfer(f.made_from, true, state);
    return;
  }
  if (!MayPutInPlace(state, -1)) {
    state.result = kJobFailed;
    return;
  }
  const unsigned flags = state.replace_destination ? kMoveReplace : kMoveNoReplace;
  if (!MoveDone(f.made_from, f.destination, flags)) {
    LogPrintf("Error moving file %s to %s.", f.made_from.c_str(), f.destination.c_str());
    state.result = kJobFailed;
    return;
  }
  state.destination_created = !state.destination_existed;
  state.result_in_place = true;
  if (state.temporary_formed) {
    // The temporary file is the result now.
    state.temporary_hold.Release();
    state.temporary_formed = false;
  }
}

// Steps 1 to 8 of the job; returns with state.result set. The job's own
// steps read state.files; the job path globals are kept naming what they
// name at each step (docs/job-life.md), for the procedures that read them.
void RunSteps(JobState& state) {
  const JobRequest& job = state.request;
  if (!CheckPaths(state) || !SetAsideSource(state) || !AnnounceJob(state)) return;
  if (job.replace) {
    // From here on the back-up is the source and the result takes its name.
    DestinationPath = state.files.destination;
    SourcePath = state.files.data;
    state.paths_swapped = true;
  }
  if (job.rebuild_nodes) {
    if (!RunNodeStage(state)) return;
  } else {
    state.files.made_from = state.files.data;  // the result is made from the source itself
    BackupPath = state.files.made_from;
  }
  MakeResult(state);
}

// One line naming every loss of a job that produced its result.
void LogLosses(const JobOutcome& o) {
  const rebuild::NodeStageCounts& n = o.node_stage;
  // Two lines: a log line holds 127 characters.
  LogPrintf(
      "Finished with losses: %ld of %ld records found, %ld bad nodes, %ld nodes failed "
      "their checksum",
      long(n.found_records), long(n.header_records), long(n.bad_nodes.size()),
      long(n.checksum_nodes.size()));
  LogPrintf(
      "(%ld records doubtful, %ld records skipped, %ld records without a table, %ld records "
      "lost).",
      long(n.doubtful_records), long(o.records_skipped), long(o.records_unplaced),
      long(o.salvage.lost));
}

int64_t MillisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

// Fills *o from the job's state. The end and the counts come first, the
// copies that need memory after them: when memory runs out on the way the
// outcome still tells how the job ended.
void FillOutcome(const JobState& s, bool cancelled, JobOutcome* out) {
  JobOutcome& o = *out;
  o.result = s.result;
  o.node_stage_ran = s.node_stage_started && s.node_stage.ran;
  o.transfer_ran = s.transfer_ran;
  o.records_read = TransferCounters.TotalRead;
  o.records_skipped = TransferCounters.TotalSkipped;
  o.records_unplaced = TransferCounters.Unplaced;
  for (const TableTotals& t : TransferCounters.Tables) o.records_replaced += t.replaced;
  o.source_bytes = s.source_bytes;
  o.elapsed_ms = MillisecondsSince(s.started);
  if (cancelled) {
    o.end = JobEnd::kCancelled;
  } else if (s.result != 0) {
    o.end = JobEnd::kFailed;
  } else {
    const bool lossy = (o.node_stage_ran && s.node_stage.lossy()) || o.records_skipped > 0 ||
                       o.records_unplaced > 0;
    o.end = lossy ? JobEnd::kDoneWithLosses : JobEnd::kDone;
    o.result_bytes = os::FileSize(s.files.destination);
  }
  if (o.node_stage_ran) o.node_stage = s.node_stage;
  o.tables = TransferCounters.Tables;
  o.skipped = TransferCounters.Skipped;
  o.kept_file = s.kept_file;
  if (o.end == JobEnd::kDone || o.end == JobEnd::kDoneWithLosses) {
    o.result_path = s.files.destination;
    if (s.backup_renamed && os::FileExists(s.files.backup)) o.backup_path = s.files.backup;
  }
}

// Looks in the source's sound nodes for evidence on what the salvage would
// call doubtful (records taken from leaves that failed their checksum) or
// lost (records only index entries name). False when there is nothing to
// ask or no evidence could be gathered: the salvage then stands as it is.
bool GatherDoubtEvidenceFor(const JobOutcome& o, const std::string& nodes_file,
                            const std::string& records_file, const SalvageScan& scan,
                            DoubtEvidence* evidence) {
  DoubtQuestion question;
  if (o.node_stage_ran) {
    for (const rebuild::NodeNote& note : o.node_stage.notes) {
      if (!note.checksum || !note.leaf) continue;
      question.doubtful.insert(question.doubtful.end(), note.contents.records.begin(),
                               note.contents.records.end());
    }
    for (const rebuild::EntryConflict& conflict : o.node_stage.conflicts) {
      if (conflict.key_number != btree::kKeyCatalogRows) {
        question.other_versions.push_back(conflict.record);
      }
    }
  }
  question.no_chunks = scan.no_chunks;
  if (question.doubtful.empty() && question.no_chunks.empty()) return false;
  // The node stage read the source's data in `nodes_file`; without it the
  // records came from the source itself, which the record-level API (and so
  // the transfer) only reads in native order.
  question.nodes_file = o.node_stage_ran ? nodes_file : records_file;
  question.byte_order = o.node_stage_ran ? o.node_stage.byte_order : btree::kByteOrderWord;
  question.records_file = records_file;
  const int rc = GatherDoubtEvidence(question, evidence);
  if (rc != 0) {
    LogPrintf("Warning: %s could not be read for evidence on doubtful records.",
              question.nodes_file.c_str());
    return false;
  }
  return true;
}

// Reads the file the records came from (the result, without a transfer)
// for the records the job could not bring back: their surviving bytes go to
// the lost-and-found file beside the result, and every one of them into the
// outcome's salvage summary.
void GatherSalvage(const JobState& s, JobOutcome* o) {
  const std::string& source = s.transfer_ran ? s.transfer_source : o->result_path;
  LostAndFoundWriter lost_and_found(o->result_path);
  std::vector<SalvageRecord> rescued;
  SalvageScan scan;
  const int rc = ScanForLosses(
      source,
      [&](const RescuedRecord& r) {
        SalvageRecord found;
        found.record = r.record;
        found.table = r.table;
        found.reason = r.reason;
        found.rescued = lost_and_found.Add(r);
        rescued.push_back(std::move(found));
        return 0;
      },
      &scan);
  if (rc != 0) LogPrintf("Warning: %s could not be read for lost records.", source.c_str());
  // The versions the node stage left out where two leaves disagreed: kept
  // for an expert beside the record the result holds.
  std::vector<int32_t> other_versions;
  if (o->node_stage_ran) {
    for (const rebuild::EntryConflict& conflict : o->node_stage.conflicts) {
      if (conflict.key_number == btree::kKeyRecords &&
          lost_and_found.Add(OtherVersionOf(conflict))) {
        other_versions.push_back(conflict.record);
      }
    }
  }
  std::string path, error;
  const bool kept = lost_and_found.Finish(&path, &error);
  if (!kept) {
    LogPrintf("Warning: %s", error.c_str());
    for (SalvageRecord& r : rescued) r.rescued = false;
  }
  DoubtEvidence evidence;
  const bool narrowed =
      rc == 0 && GatherDoubtEvidenceFor(*o, s.files.data, source, scan, &evidence);
  o->salvage = SummariseSalvage(o->node_stage_ran ? &o->node_stage : nullptr, o->skipped,
                                rc == 0 ? &scan : nullptr, rescued, narrowed ? &evidence : nullptr);
  if (o->salvage.keys_confirmed > 0) {
    LogPrintf(
        "%ld doubtful records have every index key in a sound leaf; their other values may "
        "still differ.",
        long(o->salvage.keys_confirmed));
  }
  if (!o->salvage.damaged_index_entries.empty()) {
    LogPrintf("%ld index entries with a damaged record number name no record: nothing lost.",
              long(o->salvage.damaged_index_entries.size()));
  }
  for (SalvageRecord& r : o->salvage.records) {
    if (kept && r.reason == "conflict" &&
        std::find(other_versions.begin(), other_versions.end(), r.record) != other_versions.end()) {
      r.rescued = true;
    }
  }
  o->salvage.lost_and_found = path;
  o->salvage.lost_and_found_records = path.empty() ? 0 : lost_and_found.records();
  if (o->salvage.lost > 0) o->end = JobEnd::kDoneWithLosses;
}

// The job's result in a few lines of its own after the totals: what an
// operator needs to know without reading the log above.
void LogResultBlock(const JobOutcome& o, const std::string& source) {
  LogPrintf("Result: %s.", JobEndText(o.end));
  if (!o.result_path.empty()) {
    LogPrintf("Result file (%ld KiB, the source had %ld KiB): %s", long(o.result_bytes >> 10),
              long(o.source_bytes >> 10), o.result_path.c_str());
  } else if (!source.empty()) {
    // After a failed or cancelled Replace the source is back under its own
    // name, as it is after any other job without a result.
    LogPrintf("Nothing was changed; the source is at %s", source.c_str());
  }
  if (!o.backup_path.empty()) LogPrintf("Back-up of the source: %s", o.backup_path.c_str());
  if (o.end == JobEnd::kDone && o.node_stage_ran && o.node_stage.repaired_nodes() > 0) {
    LogPrintf("%ld damaged index nodes rebuilt; no record lost.",
              long(o.node_stage.repaired_nodes()));
  }
  if (o.node_stage_ran) {
    const rebuild::NodeStageCounts& n = o.node_stage;
    LogPrintf(
        "Node stage: %ld of %ld records found, %ld bad nodes, %ld nodes failed their checksum.",
        long(n.found_records), long(n.header_records), long(n.bad_nodes.size()),
        long(n.checksum_nodes.size()));
  }
  if (o.transfer_ran) {
    LogPrintf("Records: %ld read, %ld transferred, %ld skipped, %ld replaced, %ld without a table.",
              long(o.records_read), long(o.records_read - o.records_skipped),
              long(o.records_skipped), long(o.records_replaced), long(o.records_unplaced));
    for (const TableTotals& t : o.tables) {
      if (t.replaced > 0) {
        LogPrintf("Table '%s': %ld records of the destination replaced (same primary key).",
                  t.name.c_str(), long(t.replaced));
      }
    }
  }
  if (!o.salvage.lost_and_found.empty()) {
    LogPrintf("Lost and found (%ld records): %s", long(o.salvage.lost_and_found_records),
              o.salvage.lost_and_found.c_str());
  }
  if (!o.report_path.empty()) LogPrintf("Salvage report: %s", o.report_path.c_str());
  LogPrintf("Elapsed time: %ld.%01ld s.", long(o.elapsed_ms / 1000),
            long(o.elapsed_ms % 1000 / 100));
}

// Writes the salvage report the front end asked for.
void WriteReport(const SalvageReportRequest& wanted, JobOutcome* o) {
  const bool named = !wanted.path.empty();
  if (!named && !ReportWillBeWritten(wanted, o->end, o->node_stage)) return;
  o->node_map = wanted.node_map;
  std::string path = wanted.path;
  std::string error;
  if (named ? WriteSalvageReport(path, *o, &error)
            : WriteNewSalvageReport(wanted.folder_if_lossy, *o, &path, &error)) {
    o->report_path = path;
    LogPrintf("Salvage report written to %s.", path.c_str());
  } else {
    LogPrintf("Warning: %s", error.c_str());
  }
}

// Runs one of the job's last steps that only report; memory that runs out
// in it drops that report, never the steps after it.
template <typename Step>
bool Reported(Step step) {
  try {
    step();
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// Whether the job ends cancelled: a cancel that came after the result took
// its place cannot be taken back (a merged destination has no other copy),
// so the job ends as done and says why the cancel had no effect.
bool EndsCancelled(const JobState& s) {
  if (!CancelEvent.IsSet()) return false;
  CancelEvent.Reset();
  if (s.result == 0 && s.result_in_place) {
    LogPrintf("Cancel came after the result was put in place: the job is complete.");
    return false;
  }
  LogPrintf("Transfer interrupted...");
  return true;
}

// The outcome, taken before the temporary file goes: the records that could
// not be transferred are looked for in it. False when memory ran out on the
// way; the outcome still tells how the job ended.
bool TakeOutcome(JobState& s, bool cancelled, JobOutcome* outcome) {
  return Reported([&] {
    FillOutcome(s, cancelled, outcome);
    // Every result is checked for records that only index entries still
    // name, report or not: a loss is a loss whether or not it is written
    // down. The node stage tells on its way whether any index entry may name
    // a record no leaf holds; the file is read in full only then, or when
    // something is known lost or a report is wanted.
    const JobOutcome& o = *outcome;
    const bool result_made = o.end == JobEnd::kDone || o.end == JobEnd::kDoneWithLosses;
    const bool may_have_lost = o.end == JobEnd::kDoneWithLosses || !s.request.report.path.empty() ||
                               !o.node_stage_ran || o.node_stage.index_may_name_missing_record;
    if (result_made && may_have_lost) {
      GatherSalvage(s, outcome);
      outcome->elapsed_ms = MillisecondsSince(s.started);  // the search is part of the job
    }
  });
}

// Undoes a failed or cancelled job: the operator asked to leave things as
// they were, so the source's data goes back under its own name.
void Undo(const JobState& s) {
  const JobFiles& f = s.files;
  if (s.request.replace) {
    // The back-up holds the source's data: it goes back under the source's name.
    if (s.backup_renamed && !MoveDone(f.backup, f.source, kMoveReplace)) {
      LogPrintf("Error moving file %s to %s\n", f.backup.c_str(), f.source.c_str());
    }
  } else if (s.destination_created && os::FileExists(f.destination) && os::FileExists(f.source)) {
    // Only a destination this job created is removed, and only while the
    // source still holds the data; one that existed before the job is the
    // operator's and stays. Without memory to tell the two paths apart the
    // destination stays too.
    bool distinct = false;
    Reported([&] { distinct = !SameFile(f.source, f.destination); });
    if (distinct && !DeleteDone(f.destination)) {
      LogPrintf("Error deleting temporary file %s\n", f.destination.c_str());
    }
  }
}

// The totals, the losses, the report and the result block.
void LogEnd(const JobState& s, bool outcome_whole, JobOutcome* outcome) {
  if (s.request.transfer_records || s.transfer_ran) {
    LogPrintf("Total of %ld records read, %ld records transferred for whole database...",
              long(TransferCounters.TotalRead),
              long(TransferCounters.TotalRead - TransferCounters.TotalSkipped));
  }
  if (outcome->end == JobEnd::kDoneWithLosses) LogLosses(*outcome);
  const SalvageSummary& salvage = outcome->salvage;
  if (!salvage.lost_and_found.empty()) {
    LogPrintf("The surviving bytes of %ld records are kept in %s.",
              long(salvage.lost_and_found_records), salvage.lost_and_found.c_str());
  }
  if (!outcome_whole) {
    // The paths and totals did not fit in memory: how the job ended still does.
    LogPrintf("Out of memory: the totals of this job cannot be shown.");
    LogPrintf("Result: %s.", JobEndText(outcome->end));
    return;
  }
  if (!Reported([&] { WriteReport(s.request.report, outcome); })) {
    LogPrintf("Warning: out of memory; no salvage report was written.");
  }
  LogResultBlock(*outcome, s.request.source);
}

// Closes the log, hands the buttons back and empties the job paths.
void HandBack() {
  if (channel::LogFile.load() != nullptr) {
    Reported([] { channel::PostCommand(channel::CMD_CLOSE_LOG); });
  }
  Reported([] { channel::PostEnableControl(res::IDC_CONFIGURE, true); });
  Reported([] { channel::PostEnableControl(res::IDC_CANCEL_JOB, false); });
  Reported([] { channel::PostEnableControl(res::IDCANCEL, true); });
  Reported([] { channel::PostCommand(channel::CMD_CLEAR_STATUS); });
  SourcePath.clear();
  BackupPath.clear();
  DestinationPath.clear();
}

JobOutcome EndJob(JobState& s) {
  const bool cancelled = EndsCancelled(s);
  JobOutcome outcome;
  const bool outcome_whole = TakeOutcome(s, cancelled, &outcome);
  if (s.request.rebuild_nodes && s.temporary_formed) RemoveTemporary(s);
  if (s.result != 0) LogPrintf("Error transferring data...");
  if (s.result != 0 || cancelled) Undo(s);
  LogEnd(s, outcome_whole, &outcome);
  outcome.result = s.result;
  HandBack();
  return outcome;
}

// Nothing thrown inside a job leaves the worker: the job fails and its
// recovery runs as for any other failure. `what` is null for memory that ran
// out.
void FailOnException(JobState& s, const char* what) {
  if (what == nullptr) {
    LogPrintf("Out of memory.");
  } else {
    LogPrintf("The job stopped on an unexpected error (%s).", what);
  }
  s.result = kJobFailed;
  if (s.request.rebuild_nodes && s.node_stage_started && !s.temporary_formed) {
    // The node stage may have left its temporary file behind: it is removed
    // when it is the one this job's stage made.
    s.temporary_formed = ClaimTemporary(s);
  }
}

// The settings and the job path globals as `request` has them: the
// procedures the job calls read them.
void PublishRequest(const JobRequest& request) {
  settings::SettingsRecord& s = RebuildSettings;
  s.Action = request.action;
  s.Replace = request.replace ? 1 : 0;
  s.RebuildNodes = request.rebuild_nodes ? 1 : 0;
  s.TransferSchema = request.transfer_schema ? 1 : 0;
  s.TransferRecords = request.transfer_records ? 1 : 0;
  SourcePath = request.source;
  DestinationPath = request.destination;
  BackupPath = request.backup;
}

}  // namespace

void SetRebuildFunctionForTesting(RebuildFunction rebuild) {
  rebuild_function = rebuild != nullptr ? rebuild : &rebuild::RebuildIndexTree;
}

JobOutcome RunJob(const JobRequest& request) {
  // The cancel event is not reset here: whoever starts the job clears a
  // left-over signal before, so that a cancel asked for while the job starts
  // is never lost.
  TransferCounters = TransferCountersRecord{};

  JobState state(request);
  state.source_bytes = os::FileSize(request.source);
  state.source_file = os::IdentityOf(request.source);
  try {
    state.files = FilesOf(request);
    PublishRequest(request);
    channel::PostEnableControl(res::IDC_GO, false);
    channel::PostEnableControl(res::IDC_CANCEL_JOB, true);
    channel::PostEnableControl(res::IDCANCEL, false);
    channel::PostEnableControl(res::IDC_CONFIGURE, false);
    RunSteps(state);
  } catch (const std::bad_alloc&) {
    FailOnException(state, nullptr);
  } catch (const std::exception& e) {
    FailOnException(state, e.what());
  } catch (...) {
    FailOnException(state, "unknown error");
  }
  return EndJob(state);
}

JobOutcome RunJobFromSettings(const JobAdditions& additions) {
  JobRequest request;
  try {
    request = RequestFromSettings(additions);
  } catch (const std::bad_alloc&) {
    // Not even the request fits: the job fails before it starts, and hands
    // the window back as every job does.
    LogPrintf("Out of memory.");
    LogPrintf("Result: %s.", JobEndText(JobEnd::kFailed));
    LogPrintf("Nothing was changed; the source is at %s", SourcePath.c_str());
    HandBack();
    JobOutcome outcome;
    outcome.end = JobEnd::kFailed;
    outcome.result = kJobFailed;
    return outcome;
  }
  return RunJob(request);
}

unsigned JobThreadProc(void* parameter) {
  const auto* additions = static_cast<const JobAdditions*>(parameter);
  return RunJobFromSettings(additions != nullptr ? *additions : JobAdditions{}).result;
}

}  // namespace zem::job
