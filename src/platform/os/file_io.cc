/*
 * Wraps POSIX file calls in a common frame: build an IoEvent, ask Allowed whether the call may go
 * ahead, make the system call, and report through Done once it has succeeded. The state shared
 * between calls is the atomic hook pointer; with no hook installed, Allowed lets the call through
 * and Done does nothing. Transfers loop over short results. Failures leave their cause in errno,
 * so errno is saved where a clean-up call would otherwise overwrite it before the return.
 */
#include "platform/os/file_io.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>

namespace zem::os {
namespace {

// Stored with release and loaded with acquire, so a thread that sees the pointer also sees the
// hook object as it was set up before the store.
std::atomic<IoHook*> hook{nullptr};

// Events name their paths only while a hook watches: without one, no call of
// this layer allocates, so a clean-up after memory ran out still works.
bool Watched() { return hook.load(std::memory_order_acquire) != nullptr; }

IoEvent EventOf(IoCall call) {
  IoEvent event;
  event.call = call;
  return event;
}

// Asks the hook (if any) whether `event` may go ahead; false with errno set
// when the hook fails it.
bool Allowed(const IoEvent& event) {
  // Loaded once into a local, so the null test and the call below use the same pointer.
  IoHook* h = hook.load(std::memory_order_acquire);
  if (h == nullptr) return true;
  int error = h->Before(event);
  if (error == 0) return true;
  errno = error;
  return false;
}

void Done(const IoEvent& event) {
  if (IoHook* h = hook.load(std::memory_order_acquire)) h->After(event);
}

// The event borrows `parts` instead of copying the bytes, so the array and its buffers must
// outlive both the Before and After calls. The size is the sum over the parts.
IoEvent WriteEvent(int fd, const iovec* parts, int count, uint64_t offset) {
  IoEvent event = EventOf(IoCall::kWrite);
  event.fd = fd;
  event.offset = offset;
  event.parts = parts;
  event.part_count = count;
  for (int i = 0; i < count; ++i) event.size += parts[i].iov_len;
  return event;
}

// pwrite(2) until every byte is written.
bool PwriteFully(int fd, const uint8_t* data, std::size_t size, uint64_t offset) {
  while (size > 0) {
    ssize_t n = ::pwrite(fd, data, size, off_t(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // No progress without an error would repeat this loop forever, so it is turned into EIO.
    if (n == 0) {
      errno = EIO;
      return false;
    }
    data += n;
    size -= std::size_t(n);
    offset += uint64_t(n);
  }
  return true;
}

bool Sync(int fd, bool data_only) {
  IoEvent event = EventOf(IoCall::kSyncFile);
  event.fd = fd;
  event.data_only = data_only;
  if (!Allowed(event)) return false;
  if ((data_only ? ::fdatasync(fd) : ::fsync(fd)) != 0) return false;
  Done(event);
  return true;
}

}  // namespace

std::string FolderOf(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  // For "/a.dat" the slash is at 0, and cutting there would give an empty string instead of the
  // root; "a/b.dat" gives "a".
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  // "a/b.dat" gives "b.dat"; a path ending in a slash gives an empty name.
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

int OpenFile(const std::string& path, int flags, mode_t mode) {
  IoEvent event = EventOf(IoCall::kOpen);
  if (Watched()) event.path = path;
  event.open_flags = flags;
  if (!Allowed(event)) return -1;
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  event.fd = fd;
  Done(event);
  return fd;
}

int OpenPlainFileForAppend(const std::string& path, mode_t mode) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a reader.
  const int fd = OpenFile(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK, mode);
  if (fd < 0) {
    // A folder (EISDIR), or a FIFO or socket nobody serves (ENXIO), under the name.
    if (errno == EISDIR || errno == ENXIO) errno = ELOOP;
    return -1;
  }
  struct stat info;
  int error = 0;
  // The checks look at the open descriptor, not at the path, so they hold for the very file that
  // will be written even if the name is changed meanwhile.
  if (::fstat(fd, &info) != 0) {
    error = errno;
  } else if (!S_ISREG(info.st_mode) || info.st_nlink != 1) {
    error = ELOOP;
  } else {
    // O_NONBLOCK was needed only for the open. F_SETFL replaces the status flags as a set, so they
    // are read first to keep O_APPEND.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) error = errno;
  }
  if (error == 0) return fd;
  // The cause was kept in `error` because closing may change errno.
  CloseFile(fd);
  errno = error;
  return -1;
}

int OpenPlainFileForReading(const std::string& path, bool follow_links) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer.
  const int fd = OpenFile(path, O_RDONLY | O_NONBLOCK | (follow_links ? 0 : O_NOFOLLOW));
  if (fd < 0) return -1;
  struct stat info;
  int error = 0;
  if (::fstat(fd, &info) != 0) {
    error = errno;
  } else if (!S_ISREG(info.st_mode)) {
    error = ELOOP;
  }
  if (error == 0) return fd;
  CloseFile(fd);
  errno = error;
  return -1;
}

int OpenUnnamedFile(const std::string& folder, const std::string& prefix) {
  int fd = OpenFile(folder, O_TMPFILE | O_RDWR, 0600);
  // Only errors that can mean O_TMPFILE is not supported lead to the named file. Others, such as
  // ENOENT or EACCES, go straight back to the caller.
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  std::string name = folder + "/" + prefix + "XXXXXX";
  fd = CreateUniqueFile(&name);
  // Unlinking removes just the name; the file's data lives on until the descriptor is closed.
  if (fd >= 0) RemoveFile(name);
  return fd;
}

int CreateUniqueFile(std::string* path_template) {
  IoEvent event = EventOf(IoCall::kOpen);
  if (Watched()) event.path = *path_template;
  event.open_flags = O_RDWR | O_CREAT | O_EXCL;
  if (!Allowed(event)) return -1;
  int fd = ::mkostemp(path_template->data(), O_CLOEXEC);
  if (fd < 0) return -1;
  event.fd = fd;
  // mkostemp has written the suffix into the template by now, so After sees the real name where
  // Before saw the "XXXXXX" form.
  if (Watched()) event.path = *path_template;
  Done(event);
  return fd;
}

bool CloseFile(int fd) {
  IoEvent event = EventOf(IoCall::kClose);
  event.fd = fd;
  // The descriptor is released even when the hook fails the call, as a real
  // close that reports an error still releases it.
  const bool allowed = Allowed(event);
  // The close below may overwrite the errno that a refusing hook set, and the caller must get the
  // hook's.
  const int cause = errno;
  const bool closed = ::close(fd) == 0;
  if (!allowed) {
    errno = cause;
    return false;
  }
  if (closed) Done(event);
  return closed;
}

bool ReadAt(int fd, void* data, std::size_t size, uint64_t offset, std::size_t* got) {
  *got = 0;
  IoEvent event = EventOf(IoCall::kRead);
  event.fd = fd;
  event.offset = offset;
  event.size = size;
  if (!Allowed(event)) return false;
  auto* bytes = static_cast<uint8_t*>(data);
  while (*got < size) {
    ssize_t n = ::pread(fd, bytes + *got, size - *got, off_t(offset + *got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // The end of the file is a success with a short count: 100 bytes asked for at offset 60 of an
    // 80-byte file leave *got at 20.
    if (n == 0) break;
    *got += std::size_t(n);
  }
  Done(event);
  return true;
}

bool ReadSome(int fd, void* data, std::size_t size, std::size_t* got) {
  *got = 0;
  IoEvent event = EventOf(IoCall::kRead);
  event.fd = fd;
  event.size = size;
  if (!Allowed(event)) return false;
  // Only an interrupted read is repeated. A short count is passed on as it is, so a caller wanting
  // more has to call again until *got is 0.
  ssize_t n;
  do {
    n = ::read(fd, data, size);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return false;
  *got = std::size_t(n);
  Done(event);
  return true;
}

bool WriteAt(int fd, const void* data, std::size_t size, uint64_t offset) {
  // iovec has no const form; the cast is harmless because the bytes are only read from here on.
  iovec part{const_cast<void*>(data), size};
  IoEvent event = WriteEvent(fd, &part, 1, offset);
  if (!Allowed(event)) return false;
  if (!PwriteFully(fd, static_cast<const uint8_t*>(data), size, offset)) return false;
  Done(event);
  return true;
}

bool WriteVectorAt(int fd, const iovec* parts, int count, uint64_t offset) {
  IoEvent event = WriteEvent(fd, parts, count, offset);
  if (!Allowed(event)) return false;
  int next = 0;
  std::size_t skip = 0;  // bytes of parts[next] already written
  while (next < count) {
    // pwritev takes at most IOV_MAX parts; the first may be partly written.
    iovec batch[64];
    int n_parts = std::min(count - next, int(std::size(batch)));
    n_parts = std::min(n_parts, IOV_MAX);
    // The trimming below works on a copy, because `parts` belongs to the caller and the event
    // still points at it for After.
    std::copy(parts + next, parts + next + n_parts, batch);
    batch[0].iov_base = static_cast<uint8_t*>(batch[0].iov_base) + skip;
    batch[0].iov_len -= skip;
    ssize_t n = ::pwritev(fd, batch, n_parts, off_t(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = EIO;
      return false;
    }
    offset += uint64_t(n);
    // Steps over the parts that were written whole. With parts of 10 and 20 bytes and 15 written,
    // part 0 uses up 10, the remaining 5 do not fill part 1, and the next round starts at part 1
    // with `skip` 5.
    std::size_t left = std::size_t(n);
    while (next < count && left >= parts[next].iov_len - skip) {
      left -= parts[next].iov_len - skip;
      skip = 0;
      ++next;
    }
    // Added, not assigned, since one part can take several short writes: with `skip` at 5 and 3
    // more bytes written, it becomes 8.
    skip += left;
  }
  Done(event);
  return true;
}

bool WriteAll(int fd, const void* data, std::size_t size) {
  iovec part{const_cast<void*>(data), size};
  IoEvent event = WriteEvent(fd, &part, 1, 0);
  if (Watched()) {
    // The position is looked up only for the hook's benefit, which spares unwatched writes a
    // system call. Where the descriptor cannot seek, the event shows 0.
    off_t at = ::lseek(fd, 0, SEEK_CUR);
    event.offset = at < 0 ? 0 : uint64_t(at);
  }
  if (!Allowed(event)) return false;
  auto* bytes = static_cast<const uint8_t*>(data);
  while (size > 0) {
    // write(2) moves the file position itself, so only the pointer and the remaining size are
    // advanced.
    ssize_t n = ::write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = EIO;
      return false;
    }
    bytes += n;
    size -= std::size_t(n);
  }
  Done(event);
  return true;
}

bool SyncFile(int fd) { return Sync(fd, false); }

bool SyncFileData(int fd) { return Sync(fd, true); }

// A length of 0 means from the offset to the end of the file.
bool StartWriteBack(int fd) { return ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE) == 0; }

bool RenameReplacing(const std::string& from, const std::string& to) {
  IoEvent event = EventOf(IoCall::kRename);
  if (Watched()) {
    event.path = from;
    event.to = to;
  }
  event.replace = true;
  if (!Allowed(event)) return false;
  if (::rename(from.c_str(), to.c_str()) != 0) return false;
  Done(event);
  return true;
}

bool RenameNoReplace(const std::string& from, const std::string& to) {
  IoEvent event = EventOf(IoCall::kRename);
  if (Watched()) {
    event.path = from;
    event.to = to;
  }
  if (!Allowed(event)) return false;
  bool moved = ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
  // EINVAL and ENOSYS are the answers of a file system or kernel without this kind of rename. A
  // taken name gives EEXIST, which skips the fallback and is returned.
  if (!moved && (errno == EINVAL || errno == ENOSYS)) {
    if (::link(from.c_str(), to.c_str()) != 0) return false;
    // Until this unlink both names lead to the same file, so an interruption here leaves an extra
    // name but loses no data.
    if (::unlink(from.c_str()) != 0) {
      // Kept because the undo below may set errno itself.
      int cause = errno;
      ::unlink(to.c_str());
      errno = cause;
      return false;
    }
    moved = true;
  }
  if (!moved) return false;
  Done(event);
  return true;
}

bool RemoveFile(const std::string& path) {
  IoEvent event = EventOf(IoCall::kRemove);
  if (Watched()) event.path = path;
  if (!Allowed(event)) return false;
  if (::unlink(path.c_str()) != 0) return false;
  Done(event);
  return true;
}

bool SyncFolder(const std::string& folder) {
  IoEvent event = EventOf(IoCall::kSyncFolder);
  if (Watched()) event.path = folder;
  if (!Allowed(event)) return false;
  // A folder is synced through a descriptor of its own, for which read access is enough.
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  // Keeps the fsync's errno across the close.
  int cause = errno;
  ::close(fd);
  errno = cause;
  if (ok) Done(event);
  return ok;
}

bool SyncFolderOf(const std::string& path) { return SyncFolder(FolderOf(path)); }

void SetIoHookForTesting(IoHook* h) { hook.store(h, std::memory_order_release); }

}  // namespace zem::os
