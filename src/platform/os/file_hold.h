// A job's claim on a file it made: a shared lock held on an open descriptor
// for as long as the job needs the file. Lock-aware cleaners (which take an
// exclusive lock before they remove anything) leave a held file alone, and
// the descriptor tells whether the name still leads to the same file.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace zem::os {

// Which file a name led to: device and inode, as stat(2) gives them.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool known = false;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of the file `path` names now (links followed); unknown when
// nothing is there.
FileIdentity IdentityOf(const std::string& path);

class FileHold {
 public:
  FileHold() = default;
  ~FileHold() { Release(); }
  FileHold(const FileHold&) = delete;
  FileHold& operator=(const FileHold&) = delete;

  // Opens `path` (a regular file, no link followed) and takes a shared lock
  // on it without waiting. Returns 0, or an errno value: EWOULDBLOCK when a
  // process holds an exclusive lock on it (a job writing it), ENOENT when it
  // is gone, EINVAL when it is not a regular file.
  int Take(const std::string& path);
  // Drops the lock and the descriptor.
  void Release();

  bool held() const { return fd_ >= 0; }
  // The held file's identity; unknown when nothing is held.
  const FileIdentity& identity() const { return identity_; }
  // True when `path` still names the held file.
  bool StillNamedBy(const std::string& path) const;

 private:
  int fd_ = -1;
  FileIdentity identity_;
};

// What RemoveUnheldFile did.
enum class Removal {
  kAbsent,      // nothing under the name
  kRemoved,     // removed
  kHeld,        // a process holds a lock on it: left alone
  kNotRegular,  // a link, a folder or another kind of file: left alone
  kFailed,      // it stays; *error says why
};

// Removes `path` when it is a regular file on which no process holds a lock
// (the engine locks every file it has open, and a job holds its own files):
// the only safe way to take away a file an interrupted job may have left.
Removal RemoveUnheldFile(const std::string& path, std::string* error);

}  // namespace zem::os
