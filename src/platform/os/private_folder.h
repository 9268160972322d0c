// A folder that one user alone can enter and change: the place for that
// user's locks and sockets, which nobody else may take, replace or plant.
#pragma once

#include <sys/types.h>

#include <string>

namespace zem::os {

// True when `path` is a folder (not a symbolic link to one) owned by `user`
// whose mode gives nothing to its group or to others. Otherwise false, and
// `*reason` (when given) says what is wrong in a clause that names the
// folder: "/tmp/zemrebuild-0 belongs to user 65534, not to user 0".
bool IsPrivateFolder(const std::string& path, uid_t user, std::string* reason);

// Makes `path` with mode 0700 when nothing is there (its parent must exist),
// then checks it as IsPrivateFolder does. A name that is taken by anything
// else is never changed or replaced: it is reported.
bool MakePrivateFolder(const std::string& path, uid_t user, std::string* reason);

}  // namespace zem::os
