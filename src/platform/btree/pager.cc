#include "platform/btree/pager.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "platform/btree/error_codes.h"
#include "platform/btree/node.h"
#include "platform/os/file_io.h"

namespace zem::btree {
namespace {

// Reads errno, so it must run straight after the failed call, before anything else can overwrite
// it.
int IoError() { return errno == ENOSPC || errno == EDQUOT ? kErrDiskFull : kErrIo; }

int WriteFully(int fd, const uint8_t* data, std::size_t size, uint64_t offset) {
  return os::WriteAt(fd, data, size, offset) ? kOk : IoError();
}

// Reads up to `size` bytes; *got tells how many arrived before the end of file.
int ReadFully(int fd, uint8_t* data, std::size_t size, uint64_t offset, std::size_t* got) {
  // A short read at the end of the file still returns kOk, so callers have to compare *got with
  // what they need.
  return os::ReadAt(fd, data, size, offset, got) ? kOk : kErrIo;
}

}  // namespace

// The write-back callbacks capture `this`, so the pager must stay at one address. It owns `fd`
// only once construction has finished; if the cache throws, the caller still has to close it.
Pager::Pager(int fd, std::string path, bool writable, std::size_t cache_nodes)
    : fd_(fd),
      path_(std::move(path)),
      writable_(writable),
      region_(new uint8_t[kHeaderRegionSize]()),
      cache_(
          cache_nodes, [this](uint32_t n, uint8_t* image) { return WriteNode(n, image); },
          [this](uint32_t first, uint8_t* const* images, int count) {
            return WriteNodes(first, images, count);
          }) {}

// Does not flush: dirty nodes are dropped unless Flush or Close ran first. Early returns while
// opening rely on this to close the descriptor, which also gives up the lock.
Pager::~Pager() {
  if (fd_ >= 0) os::CloseFile(fd_);
}

int Pager::Open(const std::string& path, bool writable, std::unique_ptr<Pager>* out,
                std::size_t cache_nodes, ReadLock read_lock) {
  return OpenExisting(path, writable, read_lock, nullptr, cache_nodes, out);
}

int Pager::OpenWithRegion(const std::string& path, const uint8_t* region,
                          std::unique_ptr<Pager>* out, std::size_t cache_nodes) {
  // OpenExisting takes a null region to mean "read it from the file", so null has to be refused
  // here.
  if (region == nullptr) return kErrBadArgument;
  return OpenExisting(path, false, ReadLock::kShared, region, cache_nodes, out);
}

int Pager::OpenExisting(const std::string& path, bool writable, ReadLock read_lock,
                        const uint8_t* region, std::size_t cache_nodes,
                        std::unique_ptr<Pager>* out) {
  int fd = os::OpenFile(path, writable ? O_RDWR : O_RDONLY);
  if (fd < 0) return errno == ENOENT ? kErrNoFile : kErrIo;
  // A reader goes through the file mostly forwards (a scan in node order, the
  // leaf chain of a packed file): the kernel may read further ahead. Advice
  // only; its failure changes nothing.
  if (!writable) (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  const bool exclusive = writable || read_lock == ReadLock::kExclusive;
  // LOCK_NB makes a conflicting lock fail at once instead of waiting for the other holder.
  if (::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
    os::CloseFile(fd);
    return kErrInUse;
  }
  // The pager maps its whole node cache when it is made: a size the system
  // cannot map is answered with a code, not an exception out of a call that
  // returns codes.
  std::unique_ptr<Pager> pager;
  try {
    pager.reset(new Pager(fd, path, writable, cache_nodes));
  } catch (const std::bad_alloc&) {
    os::CloseFile(fd);  // not the pager's yet
    return kErrNoMemory;
  }
  // A supplied region replaces the one in the file for this pager; the nodes still come from the
  // file.
  if (region != nullptr) {
    std::memcpy(pager->region_.get(), region, kHeaderRegionSize);
  } else {
    std::size_t got = 0;
    if (ReadFully(fd, pager->region_.get(), kHeaderRegionSize, 0, &got) != kOk) return kErrIo;
    if (got < kHeaderRegionSize) return kErrNotDatabase;
  }
  if (!HasMagic(pager->region_.get())) return kErrNotDatabase;
  pager->fields_ = DecodeHeader(pager->region_.get());
  struct stat st {};
  if (::fstat(fd, &st) != 0) return kErrIo;
  uint64_t node_bytes = uint64_t(st.st_size) - kHeaderRegionSize;
  // The division drops a partial node at the end: bytes for two and a half nodes count as 2. The
  // clamp keeps kNoNode from being a valid node number.
  pager->nodes_on_disk_ = uint32_t(std::min<uint64_t>(node_bytes / kNodeSize, kNoNode - 1));
  if (writable) {
    if (!pager->native()) return kErrByteOrder;
    // Only a writer is refused here. A reader may open a file with fewer nodes than the header
    // counts, and Get reports kErrCorrupt when it reaches a missing one.
    if (pager->fields_.node_count > pager->nodes_on_disk_) return kErrCorrupt;
    pager->fields_.open_marker = kOpenMarker;
    EncodeHeader(pager->fields_, pager->region_.get());
    // The marker is synced before the caller gets the pager, so a writer that stops without a
    // successful Close leaves it set in the file.
    int rc = pager->WriteRegion();
    if (rc == kOk && !os::SyncFileData(fd)) rc = IoError();
    if (rc != kOk) return rc;
  }
  *out = std::move(pager);
  return kOk;
}

int Pager::Create(const std::string& path, const uint8_t* initial_region,
                  std::unique_ptr<Pager>* out, std::size_t cache_nodes, bool durable) {
  int fd = os::OpenFile(path, O_RDWR | O_CREAT | O_EXCL, 0644);
  if (fd < 0) return errno == EEXIST ? kErrInUse : IoError();
  std::unique_ptr<Pager> pager;
  try {
    pager.reset(new Pager(fd, path, true, cache_nodes));
  } catch (const std::bad_alloc&) {
    os::CloseFile(fd);  // not the pager's yet
    os::RemoveFile(path);
    return kErrNoMemory;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Someone opened the new file between its creation and the lock: it is
    // still this call's to remove.
    pager.reset();
    os::RemoveFile(path);
    return kErrInUse;
  }
  pager->durable_ = durable;
  std::memcpy(pager->region_.get(), initial_region, kHeaderRegionSize);
  HeaderFields& f = pager->fields_;
  f = DecodeHeader(initial_region);
  f.byte_order = kByteOrderWord;
  f.engine_version = kEngineVersion;
  f.root = 0;
  f.node_count = 1;
  f.free_head = kNoNode;
  f.free_count = 0;
  f.height = 1;
  f.open_marker = kOpenMarker;
  uint8_t root[kNodeSize];
  InitNode(root, 0);
  int rc = pager->WriteNode(0, root);
  if (rc == kOk) {
    pager->nodes_on_disk_ = 1;
    rc = pager->Flush();
  }
  // The folder sync makes a path and can run out of memory: the new file is
  // still this call's to remove.
  try {
    if (rc == kOk && durable && !os::SyncFolderOf(path)) rc = kErrIo;
  } catch (const std::bad_alloc&) {
    rc = kErrNoMemory;
  }
  if (rc != kOk) {
    pager.reset();
    os::RemoveFile(path);
    return rc;
  }
  *out = std::move(pager);
  return kOk;
}

int Pager::WriteNode(uint32_t n, uint8_t* image) {
  SealNode(image);
  int rc = WriteFully(fd_, image, kNodeSize, NodeOffset(n));
  if (rc != kOk) return rc;
  if (n >= nodes_on_disk_) nodes_on_disk_ = n + 1;
  NoteWritten(kNodeSize);
  return kOk;
}

void Pager::NoteWritten(std::size_t bytes) {
  if (!durable_) return;
  unstarted_bytes_ += bytes;
  if (unstarted_bytes_ < kWriteBackStep) return;
  unstarted_bytes_ = 0;
  // Without memory for the starter, the request is made here.
  if (!write_back_) write_back_.reset(new (std::nothrow) os::WriteBackStarter);
  if (write_back_) {
    write_back_->Start(fd_);
  } else {
    os::StartWriteBack(fd_);
  }
}

int Pager::WriteNodes(uint32_t first, uint8_t* const* images, int count) {
  std::vector<iovec> parts(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    SealNode(images[i]);
    parts[std::size_t(i)] = iovec{images[i], kNodeSize};
  }
  if (!os::WriteVectorAt(fd_, parts.data(), count, NodeOffset(first))) return IoError();
  if (first + uint32_t(count) > nodes_on_disk_) nodes_on_disk_ = first + uint32_t(count);
  NoteWritten(std::size_t(count) * kNodeSize);
  return kOk;
}

int Pager::WriteRegion() { return WriteFully(fd_, region_.get(), kHeaderRegionSize, 0); }

int Pager::Get(uint32_t n, uint8_t** image) {
  if (!native()) return kErrByteOrder;
  if (n >= fields_.node_count) return kErrNodeRange;
  if (uint8_t* cached = cache_.Find(n)) {
    *image = cached;
    return kOk;
  }
  uint8_t* slot = nullptr;
  // The slot is claimed before the read so that the bytes land directly in it. Making room may
  // write dirty nodes, so even a Get can return a write error.
  int rc = cache_.Insert(n, &slot);
  if (rc != kOk) return rc;
  cache_.InvalidateLayout(slot);
  rc = ReadNodeBytes(n, slot);
  if (rc == kErrNodeRange) rc = kErrCorrupt;  // the header counts nodes the file lacks
  if (rc == kOk && !NodeChecksumOk(slot, fields_.byte_order)) rc = kErrChecksum;
  if (rc != kOk) {
    // Without this, the next Find would return the unread or damaged bytes as a good node.
    cache_.Forget(n);
    return rc;
  }
  *image = slot;
  return kOk;
}

int Pager::Allocate(uint16_t level, uint32_t* n, uint8_t** image) {
  if (!writable_) return kErrReadOnly;
  uint8_t* slot = nullptr;
  // Free nodes form a stack linked through their next-leaf field: if the head is 7 and 7 links to
  // 3, node 7 is handed out and 3 becomes the head. The head moves only after Get has verified the
  // node.
  if (fields_.free_head != kNoNode) {
    uint32_t head = fields_.free_head;
    int rc = Get(head, &slot);
    if (rc != kOk) return rc;
    if (NodeLevel(slot) != kLevelFree) return kErrCorrupt;
    fields_.free_head = NodeNextLeaf(slot);
    if (fields_.free_count > 0) --fields_.free_count;
    *n = head;
  } else {
    if (fields_.node_count >= kNoNode - 1) return kErrDiskFull;
    *n = fields_.node_count;
    int rc = cache_.Insert(*n, &slot);
    if (rc != kOk) return rc;
    // Counted only once a slot is secured, so a failed Insert leaves the file's size unchanged.
    ++fields_.node_count;
    cache_.InvalidateLayout(slot);
  }
  InitNode(slot, level);
  cache_.InvalidateLayout(slot);
  cache_.MarkDirty(*n);
  *image = slot;
  return kOk;
}

// Replaces the whole node, so an uncached one is not read first. `image` must not overlap the
// node's cache slot, because memcpy does not allow that.
int Pager::Put(uint32_t n, const uint8_t* image) {
  if (!writable_) return kErrReadOnly;
  if (n >= fields_.node_count) return kErrNodeRange;
  uint8_t* slot = cache_.Find(n);
  if (slot == nullptr) {
    int rc = cache_.Insert(n, &slot);
    if (rc != kOk) return rc;
  }
  std::memcpy(slot, image, kNodeSize);
  cache_.InvalidateLayout(slot);
  cache_.MarkDirty(n);
  return kOk;
}

int Pager::Release(uint32_t n) {
  if (!writable_) return kErrReadOnly;
  uint8_t* image = nullptr;
  int rc = Get(n, &image);
  if (rc != kOk) return rc;
  InitNode(image, kLevelFree);
  cache_.InvalidateLayout(image);
  // Pushes the node on the front of the free list: releasing 5 while the head is 7 makes 5 link to
  // 7 and become the head, so Allocate reuses it first.
  SetNodeNextLeaf(image, fields_.free_head);
  fields_.free_head = n;
  ++fields_.free_count;
  cache_.MarkDirty(n);
  return kOk;
}

int Pager::ReadStored(uint32_t n, uint8_t* out) {
  if (uint8_t* cached = cache_.Find(n)) {
    std::memcpy(out, cached, kNodeSize);
    // A changed cached image may carry an outdated checksum; the copy is sealed and the cached
    // image left alone. Bytes read from disk below are returned unverified, unlike in Get.
    SealNode(out);
    return kOk;
  }
  // Every node physically present counts, also beyond the header's count:
  // after a crash those can hold entries written since the last flush.
  if (n >= nodes_on_disk_) return kErrNodeRange;
  return ReadNodeBytes(n, out);
}

int Pager::ReadNodeBytes(uint32_t n, uint8_t* out) {
  // Reads that go forward node by node (an internal node or two passed over)
  // start a read-ahead; a walk that leaps, as over the internal nodes of a
  // packed file, would copy a window for every node it wants.
  const bool forward = n > last_read_ && n - last_read_ <= kReadAheadGap;
  last_read_ = n;
  const bool in_window = n >= read_ahead_first_ && n - read_ahead_first_ < read_ahead_count_;
  if (!writable_ && (forward || in_window)) {
    if (!in_window) {
      if (!read_ahead_) read_ahead_.reset(new uint8_t[kReadAheadNodes * kNodeSize]);
      std::size_t got = 0;
      read_ahead_count_ = 0;
      int rc = ReadFully(fd_, read_ahead_.get(), kReadAheadNodes * kNodeSize, NodeOffset(n), &got);
      if (rc != kOk) return rc;
      read_ahead_first_ = n;
      read_ahead_count_ = uint32_t(got / kNodeSize);
      if (read_ahead_count_ == 0) return kErrNodeRange;
    }
    std::memcpy(out, read_ahead_.get() + std::size_t(n - read_ahead_first_) * kNodeSize, kNodeSize);
    return kOk;
  }
  std::size_t got = 0;
  int rc = ReadFully(fd_, out, kNodeSize, NodeOffset(n), &got);
  if (rc != kOk) return rc;
  return got == kNodeSize ? kOk : kErrNodeRange;
}

int Pager::DuplicateDescriptor() const { return ::fcntl(fd_, F_DUPFD_CLOEXEC, 0); }

// Reads the file directly, so changes still in the cache are not seen. Anything short of `count`
// bytes is an error.
int Pager::ReadAt(uint64_t offset, void* buffer, std::size_t count) {
  std::size_t got = 0;
  int rc = ReadFully(fd_, static_cast<uint8_t*>(buffer), count, offset, &got);
  if (rc != kOk) return rc;
  return got == count ? kOk : kErrIo;
}

int Pager::Flush() { return FlushSyncing(durable_); }

int Pager::FlushSyncing(bool sync) {
  if (!writable_) return kOk;
  int rc = cache_.FlushAll();
  if (rc == kOk && sync && !os::SyncFileData(fd_)) rc = IoError();
  if (rc != kOk) return rc;
  EncodeHeader(fields_, region_.get());
  rc = WriteRegion();
  if (rc == kOk && sync && !os::SyncFileData(fd_)) rc = IoError();
  return rc;
}

int Pager::Close(bool sync) {
  int rc = kOk;
  if (writable_) {
    fields_.open_marker = 0;
    rc = FlushSyncing(durable_ && sync);
  }
  if (!os::CloseFile(fd_) && rc == kOk) rc = IoError();
  fd_ = -1;
  return rc;
}

}  // namespace zem::btree
