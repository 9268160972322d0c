// The new file a copy is written to, beside its destination, and the atomic
// move that puts it in the destination's place.
//
// Functions return 0 or an errno value.
#pragma once

#include <sys/types.h>

#include <string>

namespace zem::dbcopy {

// A fresh name "<folder>/.<name>.copy-XXXXXX" beside `destination`, with six
// random characters. The name is only proposed: the caller creates the file
// exclusively and asks again when the name is taken.
std::string StagingPath(const std::string& destination);

// Creates a new file beside `destination` (exclusively, under a fresh staging
// name returned in *staging) holding a copy of the bytes of `from_fd`, with
// permission bits `mode`, and syncs it. On failure nothing is left behind.
int CreateStagingCopy(int from_fd, const std::string& destination, mode_t mode,
                      std::string* staging);

// Moves `staging` to `destination` atomically, then syncs the folder.
// replace false: never overwrites; EEXIST when `destination` exists by now.
// replace true: replaces the file at `destination`.
// *moved tells whether the move happened (a folder sync can still fail after).
int InstallStagingFile(const std::string& staging, const std::string& destination, bool replace,
                       bool* moved);

}  // namespace zem::dbcopy
