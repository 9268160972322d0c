// One open database file: its header region, its nodes through a bounded
// write-back cache, node allocation and the free list, and durable flushing.
//
// Durability: Flush() writes every dirty node, syncs, then writes the header
// region and syncs again, so the header never claims nodes that are not on
// disk. A writer sets the open-for-update marker in the header when it opens
// the file and clears it in Close(); a file that still carries the marker was
// not closed cleanly.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/btree/header.h"
#include "platform/btree/node_cache.h"
#include "platform/os/write_back.h"

namespace zem::btree {

// How a reader holds a file: shared with other readers, or alone (a reader
// that will replace the file keeps every other reader and writer out).
enum class ReadLock { kShared, kExclusive };

class Pager {
 public:
  static constexpr std::size_t kDefaultCacheNodes = 16384;  // 16 MiB of node images

  // Opens an existing file. A writer takes an exclusive lock, a reader a
  // shared one (or an exclusive one when `read_lock` says so); the open fails
  // with kErrInUse when a lock it cannot share with is held.
  static int Open(const std::string& path, bool writable, std::unique_ptr<Pager>* out,
                  std::size_t cache_nodes = kDefaultCacheNodes,
                  ReadLock read_lock = ReadLock::kShared);
  // Opens an existing file read-only, with a shared lock, reading it with
  // `region` (kHeaderRegionSize bytes) in place of the file's own header
  // region: a region a salvage rebuilt from the nodes (header_survey.h).
  static int OpenWithRegion(const std::string& path, const uint8_t* region,
                            std::unique_ptr<Pager>* out,
                            std::size_t cache_nodes = kDefaultCacheNodes);
  // Creates a new file (never replaces one) holding an empty leaf as root,
  // with the given header region bytes as its start (custom header, format,
  // key types); the engine fields are filled in here.
  // A scratch file (not `durable`) is one its creator removes whatever
  // happens, also after a crash: writing it out never waits for the disk.
  static int Create(const std::string& path, const uint8_t* initial_region,
                    std::unique_ptr<Pager>* out, std::size_t cache_nodes = kDefaultCacheNodes,
                    bool durable = true);

  ~Pager();  // releases the file without writing anything

  HeaderFields& fields() { return fields_; }
  const HeaderFields& fields() const { return fields_; }
  uint8_t* region() { return region_.get(); }
  bool writable() const { return writable_; }
  bool native() const { return fields_.native(); }
  const std::string& path() const { return path_; }
  // Nodes physically present in the file (may be fewer than claimed when the
  // file was truncated).
  uint32_t nodes_on_disk() const { return nodes_on_disk_; }

  // Starts a tree operation: pointers from earlier calls may now go stale.
  void BeginOperation() { cache_.BeginOperation(); }

  // The verified image of node n (checksum checked). Native files only.
  int Get(uint32_t n, uint8_t** image);
  void MarkDirty(uint32_t n) { cache_.MarkDirty(n); }
  // The parsed layout of an image from Get or Allocate; null when it does
  // not parse. See NodeCache::Layout.
  NodeLayout* Layout(uint8_t* image) { return cache_.Layout(image); }
  void InvalidateLayout(uint8_t* image) { cache_.InvalidateLayout(image); }
  // A new empty node of the given level, from the free list or appended.
  int Allocate(uint16_t level, uint32_t* n, uint8_t** image);
  // Replaces node n's image (a node from Allocate) with `image`, whole.
  int Put(uint32_t n, const uint8_t* image);
  // Puts node n on the free list, marked free.
  int Release(uint32_t n);

  // Node n as stored (cached image if it is cached), unverified. kErrNodeRange
  // past the last node.
  int ReadStored(uint32_t n, uint8_t* out);

  // A descriptor of its own for the file (close-on-exec), sharing the open
  // file and its lock, for reads on another thread; -1 when none is to be
  // had. The caller closes it.
  int DuplicateDescriptor() const;

  // Raw access to the file's bytes (used for the header).
  int ReadAt(uint64_t offset, void* buffer, std::size_t count);

  // Writes dirty nodes, syncs, writes the header region, syncs.
  int Flush();
  // Clears the marker, flushes and closes. The pager is unusable afterwards.
  // Without `sync` everything is written but nothing waited for: for a file
  // that its caller syncs itself before the file takes its name.
  int Close(bool sync = true);

 private:
  Pager(int fd, std::string path, bool writable, std::size_t cache_nodes);
  static int OpenExisting(const std::string& path, bool writable, ReadLock read_lock,
                          const uint8_t* region, std::size_t cache_nodes,
                          std::unique_ptr<Pager>* out);
  int WriteNode(uint32_t n, uint8_t* image);
  int WriteNodes(uint32_t first, uint8_t* const* images, int count);
  int WriteRegion();
  // Reads node n's stored bytes into `out`. A reader's file does not change
  // under it, so a reader that moves forward in short steps (a scan in node
  // order, a leaf chain of a packed file) is served from reads of many nodes
  // at once. kErrNodeRange when the file ends before the node does.
  int ReadNodeBytes(uint32_t n, uint8_t* out);

  int fd_;
  std::string path_;
  bool writable_;
  bool durable_ = true;  // Flush syncs what it writes
  // Bytes written since the disk was last asked to start on them: a durable
  // file asks every kWriteBackStep, so that the sync at its end finds the
  // disk mostly done.
  static constexpr uint64_t kWriteBackStep = uint64_t(8) << 20;
  uint64_t unstarted_bytes_ = 0;
  std::unique_ptr<os::WriteBackStarter> write_back_;  // made at the first step
  void NoteWritten(std::size_t bytes);
  // Flush, waiting for the disk only with `sync`.
  int FlushSyncing(bool sync);
  std::unique_ptr<uint8_t[]> region_;
  HeaderFields fields_;
  uint32_t nodes_on_disk_ = 0;
  NodeCache cache_;
  // Read-ahead for ReadNodeBytes.
  static constexpr uint32_t kReadAheadNodes = 64;
  static constexpr uint32_t kReadAheadGap = 3;  // the longest step forward that reads ahead
  std::unique_ptr<uint8_t[]> read_ahead_;
  uint32_t read_ahead_first_ = 0;
  uint32_t read_ahead_count_ = 0;
  uint32_t last_read_ = kNoNode - 1;
};

}  // namespace zem::btree
