// Existence tests of the configuration dialog.
#pragma once

#include <string>

namespace zem::app {

// True when `path` names something that exists and is not a folder.
bool NamesExistingFile(const std::string& path);

// True when `path` names an existing folder.
bool NamesExistingFolder(const std::string& path);

}  // namespace zem::app
