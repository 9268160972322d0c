/*
 * Decides from the chosen paths and the state of the disk whether a job may start, and words the
 * refusal if not. StartRefusal runs the other checks in turn and passes on the first message, so
 * the operator sees one problem at a time. Names are judged before folders, and Replace selects
 * which checks apply.
 */
#include "job/start_checks.h"

#include "job/job_checks.h"
#include "job/source_checks.h"
#include "platform/os/file_io.h"
#include "platform/os/file_ops.h"
#include "platform/os/path_names.h"
#include "settings/backup_name.h"

namespace zem::job {

namespace {

// "The folder F cannot be written" or "The folder F does not exist".
std::string FolderProblem(const std::string& folder) {
  const std::string path = folder.empty() ? "." : folder;
  // Meant for a folder that has just failed FolderWritable: if it exists, the only thing left to
  // report is that it cannot be written.
  return "The folder " + path + (os::IsFolder(path) ? " cannot be written" : " does not exist");
}

}  // namespace

std::string SameFileRefusal(const std::string& source, const std::string& destination) {
  if (!job::SameFile(source, destination)) return "";
  return "The destination " + destination +
         " is the source file itself. To repair a file in place, tick Replace source file.";
}

std::string BackupNameRefusal(const std::string& source, const std::string& backup_path) {
  if (backup_path.empty()) {
    return "No back-up name can be formed for " + source + ": its name has no stem.";
  }
  // A proposal that is taken is read as the whole series being used up, so only this one path is
  // looked up. The message rebuilds the ends of the series from the source's name: clients.dat
  // gives client01.dat to client99.dat.
  if (!settings::PathTaken(backup_path)) return "";
  const std::string stem = settings::BackupStem(os::NameReturnFile(source));
  const std::string extension = os::NameReturnExtension(os::NameReturnFile(source));
  return "All back-up names for " + source + " are taken (" +
         settings::BackupCandidate(stem, 1, extension) + " to " +
         settings::BackupCandidate(stem, settings::kLastBackupNumber, extension) +
         "). Move or delete old back-ups first.";
}

bool FolderWritable(const std::string& folder) {
  return os::IsWritableFolder(folder.empty() ? "." : folder);
}

std::string UnwritableFolderRefusal(const std::string& source, const std::string& destination,
                                    bool replace, bool rebuild_nodes) {
  // A bare name's folder is "." here, which FolderWritable and FolderProblem
  // take as they take "".
  const std::string source_folder = os::FolderOf(source);
  // With Replace the destination is never looked at, and the rebuilt nodes need no test of their
  // own since they go into this same folder.
  if (replace) {
    if (FolderWritable(source_folder)) return "";
    return FolderProblem(source_folder) + ", so the source cannot be replaced there.";
  }
  const std::string destination_folder = os::FolderOf(destination);
  if (!FolderWritable(destination_folder)) {
    return FolderProblem(destination_folder) + ". Choose a destination in another folder.";
  }
  // Without a rebuild nothing is written beside the source, so its folder may then be read-only.
  if (rebuild_nodes && !FolderWritable(source_folder)) {
    return FolderProblem(source_folder) + ": the nodes are rebuilt into a file beside the source.";
  }
  return "";
}

std::string StartRefusal(const JobPathChoice& paths) {
  std::string refusal;
  if (paths.replace) {
    refusal = BackupNameRefusal(paths.source, paths.backup);
    // The length is asked only of a name that was formed and is free, so the earlier message is
    // not overwritten.
    if (refusal.empty()) refusal = NameLengthRefusal("back-up", paths.backup);
  } else {
    refusal = SameFileRefusal(paths.source, paths.destination);
  }
  if (!refusal.empty()) return refusal;
  return UnwritableFolderRefusal(paths.source, paths.destination, paths.replace,
                                 paths.rebuild_nodes);
}

}  // namespace zem::job
