/*
 * Copies the global settings and job paths into a self-contained request, then derives the files'
 * starting roles from that request alone, so clearing the globals later does not affect it.
 */
#include "job/job_request.h"

#include "settings/job_paths.h"

namespace zem::job {

JobRequest RequestFromSettings(const JobAdditions& additions) {
  const settings::SettingsRecord& s = settings::RebuildSettings;
  JobRequest request;
  request.action = s.Action;
  request.replace = s.Replace != 0;
  request.rebuild_nodes = s.RebuildNodes != 0;
  request.transfer_schema = s.TransferSchema != 0;
  request.transfer_records = s.TransferRecords != 0;
  request.source = settings::SourcePath;
  request.destination = settings::DestinationPath;
  request.backup = settings::BackupPath;
  request.schema_from = additions.schema_from;
  request.report = additions.report;
  return request;
}

JobFiles FilesOf(const JobRequest& request) {
  JobFiles files;
  files.source = request.source;
  // With Replace, request.destination is ignored: source "a" and backup "b" give destination "a".
  files.destination = request.replace ? request.source : request.destination;
  files.backup = request.replace ? request.backup : std::string();
  // Still the source under Replace too: SetAsideSource switches this to the back-up only once the
  // move has succeeded.
  files.data = request.source;
  return files;
}

}  // namespace zem::job
