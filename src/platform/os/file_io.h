// The one layer through which the programs open, read, write, sync, rename
// and delete their files, so that every such call has one behaviour (EINTR
// retried, short transfers finished) and tests can watch or fail any of them.
//
// Convention: a function returns true (or a descriptor >= 0) on success; on
// failure false (or -1) with errno telling the cause. Callers map errno to
// their own layer's codes.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace zem::os {

// --- Path names -------------------------------------------------------------

// The folder part of `path`, as a path that can be opened: "." (the working
// folder) for a bare name and for an empty path, "/" for a file in the root.
// A caller that shows or keeps a bare name's folder as "" adapts the answer.
std::string FolderOf(const std::string& path);

// The last component of `path` (the whole of a bare name).
std::string NameOf(const std::string& path);

// --- Descriptors --------------------------------------------------------------

// open(2) with O_CLOEXEC added; the descriptor, or -1.
int OpenFile(const std::string& path, int flags, mode_t mode = 0);

// Opens `path` for appending, creating it with `mode` (less the umask) when
// it is missing, for a name in a folder that other users may change (a
// group-writable program folder). A symbolic link there is never followed,
// and only a regular file with that one name is taken: anything else (a link,
// a folder, a FIFO or device, a hard link to a file elsewhere) could send the
// bytes to a file its planter chose, written with the caller's rights. Those
// fail with errno ELOOP and leave the file as it was; other failures keep
// open(2)'s errno. Never waits for a reader of a FIFO.
int OpenPlainFileForAppend(const std::string& path, mode_t mode);

// Opens the regular file `path` for reading. Anything else under the name (a
// folder, a FIFO that would make the read wait, a device) fails with errno
// ELOOP, as does a symbolic link unless `follow_links`; other failures keep
// open(2)'s errno (ENOENT for a missing file).
int OpenPlainFileForReading(const std::string& path, bool follow_links);

// Creates a new file exclusively from `*path_template`, whose name ends in
// "XXXXXX" (replaced by a unique suffix, in place). The descriptor, or -1.
int CreateUniqueFile(std::string* path_template);

// An unnamed scratch file in `folder`, open for reading and writing, that
// vanishes with its descriptor; where the file system cannot make one, a
// named one (beginning `prefix`) unlinked at once. The descriptor, or -1.
int OpenUnnamedFile(const std::string& folder, const std::string& prefix);

// close(2); false when the close reports an error.
bool CloseFile(int fd);

// --- Data ---------------------------------------------------------------------

// Reads up to `size` bytes at `offset`; fewer only at the end of the file.
// *got receives how many arrived.
bool ReadAt(int fd, void* data, std::size_t size, uint64_t offset, std::size_t* got);

// One read(2) at the current position: *got is 0 at the end of the file.
bool ReadSome(int fd, void* data, std::size_t size, std::size_t* got);

// Writes all `size` bytes at `offset`.
bool WriteAt(int fd, const void* data, std::size_t size, uint64_t offset);

// Writes all the parts one after another from `offset`.
bool WriteVectorAt(int fd, const iovec* parts, int count, uint64_t offset);

// Writes all `size` bytes at the current position.
bool WriteAll(int fd, const void* data, std::size_t size);

// fsync(2): the file's data and size are on the disk.
bool SyncFile(int fd);

// fdatasync(2): the file's data are on the disk.
bool SyncFileData(int fd);

// Starts writing the file's changed data to the disk without waiting for it
// (sync_file_range(2) SYNC_FILE_RANGE_WRITE over the whole file), so that a
// later sync has less to wait for. Promises nothing: false when the call
// failed, which costs only that head start.
bool StartWriteBack(int fd);

// --- Names --------------------------------------------------------------------

// rename(2): `from` takes the name `to`, replacing a file there.
bool RenameReplacing(const std::string& from, const std::string& to);

// `from` takes the name `to` only when nothing is there (EEXIST otherwise):
// renameat2 where the file system supports it, else a hard link (which fails
// on a taken name) and an unlink of `from`, undone when that unlink fails.
bool RenameNoReplace(const std::string& from, const std::string& to);

// unlink(2). A name that is already gone fails with ENOENT.
bool RemoveFile(const std::string& path);

// Syncs `folder`, so that the names created, moved or removed in it are on
// the disk.
bool SyncFolder(const std::string& folder);

// Syncs the folder that holds `path`.
bool SyncFolderOf(const std::string& path);

// --- Test hook ----------------------------------------------------------------

enum class IoCall { kOpen, kRead, kWrite, kSyncFile, kRename, kRemove, kSyncFolder, kClose };

// One call as the hook sees it. Fields that do not apply to the call are
// empty or zero.
struct IoEvent {
  IoCall call = IoCall::kOpen;
  int fd = -1;                   // kOpen: -1 before, the new descriptor after
  std::string path;              // kOpen, kRename (from), kRemove, kSyncFolder
  std::string to;                // kRename
  int open_flags = 0;            // kOpen
  bool replace = false;          // kRename: may replace an existing `to`
  bool data_only = false;        // kSyncFile: fdatasync
  uint64_t offset = 0;           // kRead, kWrite (the current position for WriteAll)
  std::size_t size = 0;          // kRead, kWrite: bytes asked for
  const iovec* parts = nullptr;  // kWrite: the bytes, as one or more parts
  int part_count = 0;
};

// Watches (and may fail) every call of this layer, from any thread. Before()
// runs before the call: a non-zero errno value makes the call fail with it
// without doing anything. After() runs once the call has succeeded.
class IoHook {
 public:
  virtual ~IoHook() = default;
  virtual int Before(const IoEvent& event) = 0;
  virtual void After(const IoEvent& event) { (void)event; }
};

// Tests only: installs `hook` (null removes it). Not thread-safe against
// calls in flight: install it before the work starts.
void SetIoHookForTesting(IoHook* hook);

}  // namespace zem::os
