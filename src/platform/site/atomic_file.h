// Whole-file replacement that a crash cannot leave half written.
#pragma once

#include <string>

namespace zem::site {

// Replaces (or creates) the file `path` with `contents`: the bytes go to a new
// temporary file in the same folder, are flushed to disk with fsync and the
// temporary file is then renamed over `path`. A reader therefore sees either
// the old file or the new one, never a mixture. When `path` is a symbolic
// link, the file it leads to is replaced and the link stays. The temporary
// file is created exclusively. An existing file's permission bits are carried
// over as far as 0664 allows (group read and write, others read: the site
// group shares the program folder, nobody else writes there); a new file gets
// 0664 less the umask.
//
// Returns false, leaving `path` untouched and no temporary file behind, when
// any step fails (missing or read-only folder, full disk, ...).
bool ReplaceFileContents(const std::string& path, const std::string& contents);

}  // namespace zem::site
