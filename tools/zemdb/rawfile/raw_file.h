// Direct access to a database file's bytes, without the engine: the header
// region and the node images as stored. Serves the commands that must work
// where the engine refuses a file (info on damaged files, fault injection).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/btree/header.h"

namespace zem::zemdb {

// Node header fields in native values, decoded without trusting the node.
struct RawNode {
  uint32_t down_link = 0;
  uint32_t next_leaf = 0;
  uint16_t level = 0;
  uint16_t key_count = 0;
  uint16_t used = 0;
  bool checksum_ok = false;
};

// Decodes the header of a 1024-byte node image stored in the given order.
RawNode DecodeRawNode(const uint8_t* image, bool native);

class RawFile {
 public:
  // Opens `path` and reads its header region. Returns kOk, kErrNoFile,
  // kErrIo, or kErrNotDatabase (not a regular file, shorter than the header
  // region, or without the magic).
  static int Open(const std::string& path, bool writable, std::unique_ptr<RawFile>* out);
  ~RawFile();

  const btree::HeaderFields& fields() const { return fields_; }
  const uint8_t* region() const { return region_; }
  uint64_t size() const { return size_; }
  // Whole nodes present in the file.
  uint32_t nodes_on_disk() const { return nodes_on_disk_; }
  // Nodes worth reading: the header's count, bounded by what is on disk.
  uint32_t node_limit() const;

  // Node n as stored; kErrNodeRange when it is not wholly in the file.
  int ReadNode(uint32_t n, uint8_t* images) const { return ReadNodes(n, 1, images); }
  // Nodes first .. first + count - 1 as stored, in one read; kErrNodeRange
  // when they are not all wholly in the file.
  int ReadNodes(uint32_t first, uint32_t count, uint8_t* images) const;
  int WriteAt(uint64_t offset, const void* data, std::size_t size);
  int Truncate(uint64_t size);

 private:
  explicit RawFile(int fd) : fd_(fd) {}

  int fd_;
  uint8_t region_[btree::kHeaderRegionSize] = {};
  btree::HeaderFields fields_;
  uint64_t size_ = 0;
  uint32_t nodes_on_disk_ = 0;
};

// A readable cause for an engine code returned when opening `path`:
// ErrorText(rc), made precise for directories and other non-files.
std::string OpenFailureText(const std::string& path, int rc);

}  // namespace zem::zemdb
