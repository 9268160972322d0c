// Exit codes shared by the zemdb commands.
#pragma once

namespace zem::zemdb {

inline constexpr int kExitOk = 0;
// verify: damage found; dump: some records could not be read.
inline constexpr int kExitDamaged = 1;
// The file cannot be opened or used, or the request is invalid.
inline constexpr int kExitFailure = 2;

}  // namespace zem::zemdb
