// The file a job's log goes to when "Create log" is set: rebuild.log in the
// program folder, which every operator of the site group may change.
#pragma once

#include <cstdio>
#include <string>

namespace zem::app {

// Mode of a new log: the site group reads and appends, as the next job may be
// another operator's; others read at most. The umask may take bits away.
inline constexpr unsigned kJobLogFileMode = 0664;

// Opens `path` for appending, creating it with kJobLogFileMode when missing.
// A symbolic link under the name is never followed and only a regular file
// of that one name is taken, so that nobody can send an operator's log into a
// file of their choosing (os::OpenPlainFileForAppend). Null when the file
// cannot be used, after a log line that says why: "Log file <path> is a link
// or not a plain file; the log is not written to it." for a refused name,
// "Error opening file <path>" otherwise. The job runs either way.
std::FILE* OpenJobLogFile(const std::string& path);

}  // namespace zem::app
