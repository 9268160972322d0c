// File services of the job: durable moves, existence, deletion, free space.
#pragma once

#include <cstdint>
#include <string>

namespace zem::os {

// Move flags as the job passes them.
inline constexpr unsigned MOVEFILE_REPLACE_EXISTING = 0x01;
inline constexpr unsigned MOVEFILE_COPY_ALLOWED = 0x02;
inline constexpr unsigned MOVEFILE_WRITE_THROUGH = 0x08;

// Moves `from` to `to`. Without MOVEFILE_REPLACE_EXISTING the move fails when
// anything exists under `to` (checked atomically by the rename); with it, an
// existing file there is replaced. With MOVEFILE_COPY_ALLOWED a move across
// file systems copies, syncs and deletes the original. The move is durable
// when it returns: the data and both folder entries are on disk. Returns
// non-zero on success; on failure nothing has changed under either name.
int MoveFileExA(const std::string& from, const std::string& to, unsigned flags);

// True when a file (not a folder) exists under `path`.
bool FileExists(const std::string& path);

// Deletes the file and syncs its folder; non-zero on success (also when the
// file is already gone).
int DeleteFileA(const std::string& path);

// Bytes free for an unprivileged writer in the file system holding the folder
// of `path`, or -1 when it cannot be told.
int64_t FreeBytesFor(const std::string& path);

// Size of the file in bytes, or -1.
int64_t FileSize(const std::string& path);

// Syncs the folder that holds `path` (its entry is then on disk).
bool SyncFolderOf(const std::string& path);

}  // namespace zem::os
