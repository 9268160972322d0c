/*
 * Defines the process-wide strings that name the next job's files; they start empty.
 */
#include "settings/job_paths.h"

namespace zem::settings {

std::string SourcePath;
std::string DestinationPath;
std::string BackupPath;
std::string BackupName;

}  // namespace zem::settings
