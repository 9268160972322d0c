/*
 * Opens a database file, checks its type, size and magic, and then reads, writes or truncates it
 * by raw offsets. Open fills the header fields and the node count, and later node reads are
 * checked against that count. Node images come back in stored byte order, and DecodeRawNode turns
 * one into native values.
 */
#include "tools/zemdb/rawfile/raw_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/btree/coding.h"
#include "platform/btree/engine_api.h"
#include "platform/btree/error_codes.h"
#include "platform/btree/node.h"
#include "platform/os/file_io.h"

namespace zem::zemdb {

using namespace btree;

RawNode DecodeRawNode(const uint8_t* image, bool native) {
  // The engine's own conversion of a node header to native order.
  const uint32_t byte_order = native ? kByteOrderWord : Swap32(kByteOrderWord);
  // Converts a copy, because the checksum below is checked on the image as stored, in its own byte
  // order.
  NodeRecord record{};
  std::memcpy(record.bytes, image, kNodeSize);
  nodetonative(&record, byte_order);
  RawNode node;
  node.down_link = NodeDownLink(record.bytes);
  node.next_leaf = NodeNextLeaf(record.bytes);
  node.level = NodeLevel(record.bytes);
  node.key_count = NodeKeyCount(record.bytes);
  node.used = NodeUsed(record.bytes);
  node.checksum_ok = NodeChecksumOk(image, byte_order);
  return node;
}

int RawFile::Open(const std::string& path, bool writable, std::unique_ptr<RawFile>* out) {
  int fd = os::OpenFile(path, writable ? O_RDWR : O_RDONLY);
  if (fd < 0) return errno == ENOENT ? kErrNoFile : kErrIo;
  // From here the RawFile owns fd, so each early return closes it; *out is set only on success.
  std::unique_ptr<RawFile> file(new RawFile(fd));
  struct stat st {};
  if (::fstat(fd, &st) != 0) return kErrIo;
  if (!S_ISREG(st.st_mode)) return kErrNotDatabase;
  file->size_ = uint64_t(st.st_size);
  if (file->size_ < kHeaderRegionSize) return kErrNotDatabase;
  std::size_t got = 0;
  if (!os::ReadAt(fd, file->region_, kHeaderRegionSize, 0, &got) || got != kHeaderRegionSize) {
    return kErrIo;
  }
  if (!HasMagic(file->region_)) return kErrNotDatabase;
  file->fields_ = DecodeHeader(file->region_);
  // The cap makes the narrowing to 32 bits lossless and keeps kNoNode from counting as a node
  // number.
  file->nodes_on_disk_ =
      uint32_t(std::min<uint64_t>((file->size_ - kHeaderRegionSize) / kNodeSize, kNoNode - 1));
  *out = std::move(file);
  return kOk;
}

RawFile::~RawFile() { os::CloseFile(fd_); }

// A header that claims 100 nodes in a file holding 60 gives 60.
uint32_t RawFile::node_limit() const { return std::min(fields_.node_count, nodes_on_disk_); }

int RawFile::ReadNodes(uint32_t first, uint32_t count, uint8_t* images) const {
  // Subtracting avoids the overflow that first + count could have. With 10 nodes on disk, first 8
  // and count 3 fail because 3 is more than 2.
  if (first >= nodes_on_disk_ || count > nodes_on_disk_ - first) return kErrNodeRange;
  const std::size_t size = std::size_t(count) * kNodeSize;
  std::size_t got = 0;
  if (!os::ReadAt(fd_, images, size, NodeOffset(first), &got)) return kErrIo;
  return got == size ? kOk : kErrNodeRange;
}

int RawFile::WriteAt(uint64_t offset, const void* data, std::size_t size) {
  return os::WriteAt(fd_, data, size, offset) ? kOk : kErrIo;
}

// The header fields stay as Open read them; only the size and the on-disk node count follow the
// new length.
int RawFile::Truncate(uint64_t size) {
  if (::ftruncate(fd_, off_t(size)) != 0) return kErrIo;
  size_ = size;
  nodes_on_disk_ = uint32_t(NodesInFileOfSize(size));
  return kOk;
}

std::string OpenFailureText(const std::string& path, int rc) {
  std::error_code ec;
  auto status = std::filesystem::status(path, ec);
  if (!ec && std::filesystem::is_directory(status)) return "is a directory";
  if (!ec && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
    return "not a regular file";
  }
  // The second test of ec covers file_size itself, which can fail after status succeeded.
  if (rc == kErrNotDatabase && !ec && std::filesystem::file_size(path, ec) < kHeaderRegionSize &&
      !ec) {
    return "not a database file (shorter than its header)";
  }
  return ErrorText(rc);
}

}  // namespace zem::zemdb
