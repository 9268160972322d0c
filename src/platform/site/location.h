// Where the running program lives, and whether that is the product's
// console/managers folder, the only place it may be started from.
#pragma once

#include <string>

namespace zem::site {

// The folder holding the running executable (from /proc/self/exe, with
// symbolic links resolved), e.g. "/opt/zem/console/managers". Empty when it
// cannot be determined.
std::string ExecutableDir();

// True when `folder` is a folder named "managers" directly inside a folder
// named "console", both compared without regard to case. Trailing slashes are
// ignored.
bool IsConsoleManagersFolder(const std::string& folder);

// The location check: non-zero when the executable's own folder is a
// console/managers folder, 0 otherwise (also when the folder is unknown).
int CheckProgramLocation();

}  // namespace zem::site
