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
// anything exists under `to` (checked atomically); with it, an existing file
// there is replaced. With MOVEFILE_COPY_ALLOWED a move across file systems
// copies the data into a staging file beside `to`, syncs it, puts it under
// `to` in one step and then deletes the original.
//
// Returns non-zero when the move is done: `to` holds the data and `from` is
// gone. Returns 0 when it is not: then nothing has changed under either name.
// The data reach the disk before any name changes. Syncing the folders
// afterwards makes the new entries durable; when that fails (or, across file
// systems, deleting the original fails) the move is still done and reported
// as a success, and `*warning` (when given) receives a sentence naming the
// folder or file concerned. `*warning` is emptied otherwise.
int MoveFileExA(const std::string& from, const std::string& to, unsigned flags,
                std::string* warning = nullptr);

// True when a file (not a folder) exists under `path`.
bool FileExists(const std::string& path);

// True when a folder exists under `path`.
bool IsFolder(const std::string& path);

// True when a folder exists under `path` and this process may make and
// remove files in it (write and search permission).
bool IsWritableFolder(const std::string& path);

// Deletes the file and syncs its folder; non-zero when the file is gone (also
// when it was gone already), 0 when it still exists. A failed folder sync does
// not undo the deletion: it is reported in `*warning` (when given), which is
// emptied otherwise.
int DeleteFileA(const std::string& path, std::string* warning = nullptr);

// Bytes free for an unprivileged writer in the file system holding the folder
// of `path`, or -1 when it cannot be told.
int64_t FreeBytesFor(const std::string& path);

// Size of the file in bytes, or -1.
int64_t FileSize(const std::string& path);

// Tests only: while set, every folder sync of a move or deletion above fails
// (as an I/O error of the disk would make it fail).
void SetFolderSyncFailureForTesting(bool fail);

}  // namespace zem::os
