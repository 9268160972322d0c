// The files of the next job. The configuration dialog fills them while no job
// runs; the job reads them and empties them when it ends. Paths and names are
// held whole, whatever their length.
#pragma once

#include <string>

namespace zem::settings {

// The source database file.
extern std::string SourcePath;
// The destination database file (not used while Replace is set).
extern std::string DestinationPath;
// Full path of the proposed back-up file while Replace is set; empty when no
// back-up name could be formed. During a job it also names the temporary or
// transferred file.
extern std::string BackupPath;
// The proposed back-up file name without folder, as shown to the operator.
extern std::string BackupName;

}  // namespace zem::settings
