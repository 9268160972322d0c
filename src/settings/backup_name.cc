/*
 * Picks a back-up name by trying numbered candidates in the source's folder until one is free,
 * then publishes it in the job's globals and the dialog. The search only queries the disk and
 * creates nothing.
 */
#include "settings/backup_name.h"

#include <sys/stat.h>

#include <cstdio>
#include <utility>

#include "platform/os/path_names.h"
#include "resources/resource_ids.h"
#include "settings/job_paths.h"

namespace zem::settings {

std::string BackupStem(const std::string& file_name) {
  std::string stem = file_name;
  os::NameStripExtension(stem);
  // Must come before the resize, which would fill an empty stem up to "000000".
  if (stem.empty()) return stem;
  stem.resize(kBackupStemLength, '0');
  return stem;
}

std::string BackupCandidate(const std::string& stem, int number, const std::string& extension) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%02d", number);
  return stem + digits + "." + extension;
}

bool PathTaken(const std::string& path) {
  // lstat looks at a link itself, so a dangling one still counts.
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0;
}

BackupProposal FindBackupName(const std::string& source_path) {
  const std::string file_name = os::NameReturnFile(source_path);
  const std::string stem = BackupStem(file_name);
  if (stem.empty()) return {};
  const std::string extension = os::NameReturnExtension(file_name);
  std::string folder = source_path;
  os::NameStripFile(folder);

  BackupProposal proposal;
  for (int number = 1; number <= kLastBackupNumber; ++number) {
    proposal.name = BackupCandidate(stem, number, extension);
    proposal.path = folder;
    os::NameAppendFile(proposal.path, proposal.name);
    // When the loop runs out instead, the proposal still holds candidate 99.
    if (!PathTaken(proposal.path)) break;
  }
  return proposal;
}

void MakeBackupName(os::ControlView& window) {
  BackupProposal proposal = FindBackupName(SourcePath);
  // Both are set even when empty, so no earlier proposal survives.
  BackupPath = std::move(proposal.path);
  BackupName = std::move(proposal.name);
  window.SetText(res::IDC_TARGET, BackupName);
}

}  // namespace zem::settings
