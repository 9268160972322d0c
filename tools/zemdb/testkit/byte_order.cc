#include "tools/zemdb/testkit/byte_order.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/btree/coding.h"
#include "platform/btree/crc32c.h"
#include "platform/btree/error_codes.h"
#include "platform/btree/file_format.h"
#include "platform/os/file_io.h"

namespace zem::zemdb {
namespace {

using namespace btree;

// Integers in the file, read and written in a given order.
uint32_t Get32(const uint8_t* p, FileByteOrder order) {
  return order == FileByteOrder::kBig ? LoadBE32(p) : LoadLE32(p);
}
uint16_t Get16(const uint8_t* p, FileByteOrder order) {
  return order == FileByteOrder::kBig ? LoadBE16(p) : LoadLE16(p);
}
void Put32(uint8_t* p, uint32_t v, FileByteOrder order) {
  order == FileByteOrder::kBig ? StoreBE32(p, v) : StoreLE32(p, v);
}
void Put16(uint8_t* p, uint16_t v, FileByteOrder order) {
  order == FileByteOrder::kBig ? StoreBE16(p, v) : StoreLE16(p, v);
}
void Move32(uint8_t* p, FileByteOrder from, FileByteOrder to) { Put32(p, Get32(p, from), to); }
void Move16(uint8_t* p, FileByteOrder from, FileByteOrder to) { Put16(p, Get16(p, from), to); }

// The integer fields of the header region, by width (docs/file-format.md).
constexpr std::size_t kHeader32[] = {
    kHdrNextRecord,    kHdrCarried,  kHdrRecordCount, kHdrCustomLength, kHdrByteOrder,
    kHdrEngineVersion, kHdrRootNode, kHdrNodeCount,   kHdrFreeHead,     kHdrFreeCount};
constexpr std::size_t kHeader16[] = {kHdrTreeHeight, kHdrOpenMarker};

// Rewrites one stored node from `from` to `to` and seals it for `to`.
void ConvertNode(uint8_t* n, FileByteOrder from, FileByteOrder to) {
  const uint16_t level = Get16(n + kNodeLevel, from);
  const bool internal = level != 0 && level != kLevelFree;
  Move32(n + kNodeDownLink, from, to);
  Move32(n + kNodeNextLeaf, from, to);
  Move16(n + kNodeLevel, from, to);
  Move16(n + kNodeKeyCount, from, to);
  Move16(n + kNodeUsed, from, to);
  // Entries back to back from the key area's start, up to the zero bytes
  // that follow the last one; a length that would leave the node, or is too
  // short for the fixed fields, ends the walk (nothing a writer leaves).
  for (std::size_t at = kNodeKeyArea; at < kNodeSize;) {
    uint8_t* e = n + at;
    const std::size_t length = e[kEntryLength];
    if (length == 0 || at + length + 1 > kNodeSize || length + 1 < kEntryKey) break;
    Move32(e + kEntryRecord, from, to);
    const std::size_t key_length = e[kEntryKeyLength];
    if (internal && key_length + kEntryKey + kChildNumberSize == length + 1) {
      Move32(e + kEntryKey + key_length, from, to);  // the separator's child number
    }
    at += length + 1;
  }
  // CRC-32C of the 1024 bytes with the checksum field as zero, stored in `to`.
  std::memset(n + kNodeChecksum, 0, kNodeChecksumSize);
  Put32(n + kNodeChecksum, Crc32c(n, kNodeSize), to);
}

int WriteFully(int fd, const uint8_t* data, std::size_t size, uint64_t offset) {
  if (os::WriteAt(fd, data, size, offset)) return kOk;
  return errno == ENOSPC || errno == EDQUOT ? kErrDiskFull : kErrIo;
}

int ReadFully(int fd, uint8_t* data, std::size_t size, uint64_t offset) {
  std::size_t got = 0;
  if (!os::ReadAt(fd, data, size, offset, &got)) return kErrIo;
  return got == size ? kOk : kErrCorrupt;  // shorter than fstat said: changed under us
}

// The order told by a byte-order word as stored (4 bytes at kHdrByteOrder).
int OrderOfWord(const uint8_t* word, FileByteOrder* order) {
  if (LoadLE32(word) == kByteOrderWord) {
    *order = FileByteOrder::kLittle;
  } else if (LoadBE32(word) == kByteOrderWord) {
    *order = FileByteOrder::kBig;
  } else {
    return kErrCorrupt;
  }
  return kOk;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) os::CloseFile(fd);
  }
};

int Fail(int rc, const std::string& what, std::string* error) {
  *error = what + ": " + ErrorText(rc);
  return rc;
}

int Sync(int fd) { return os::SyncFileData(fd) ? kOk : kErrIo; }

}  // namespace

FileByteOrder NativeByteOrder() {
  return std::endian::native == std::endian::big ? FileByteOrder::kBig : FileByteOrder::kLittle;
}

std::optional<FileByteOrder> ParseByteOrder(std::string_view text) {
  if (text == "little") return FileByteOrder::kLittle;
  if (text == "big") return FileByteOrder::kBig;
  return std::nullopt;
}

const char* ByteOrderName(FileByteOrder order) {
  return order == FileByteOrder::kBig ? "big" : "little";
}

int FileByteOrderOf(const std::string& path, FileByteOrder* order) {
  Fd f;
  f.fd = os::OpenFile(path, O_RDONLY);
  if (f.fd < 0) return errno == ENOENT ? kErrNoFile : kErrIo;
  uint8_t head[kHdrByteOrder + 4];
  if (ReadFully(f.fd, head, sizeof(head), 0) != kOk) return kErrNotDatabase;
  if (std::memcmp(head + kHdrMagic, kMagic, sizeof(kMagic)) != 0) return kErrNotDatabase;
  return OrderOfWord(head + kHdrByteOrder, order);
}

int ConvertByteOrder(const std::string& path, FileByteOrder to, std::string* error) {
  Fd f;
  f.fd = os::OpenFile(path, O_RDWR);
  if (f.fd < 0) return Fail(errno == ENOENT ? kErrNoFile : kErrIo, "open", error);
  if (::flock(f.fd, LOCK_EX | LOCK_NB) != 0) return Fail(kErrInUse, "lock", error);
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return Fail(kErrIo, "stat", error);
  if (!S_ISREG(st.st_mode) || uint64_t(st.st_size) < kHeaderRegionSize) {
    return Fail(kErrNotDatabase, "header", error);
  }
  std::vector<uint8_t> region(kHeaderRegionSize);
  int rc = ReadFully(f.fd, region.data(), kHeaderRegionSize, 0);
  if (rc != kOk) return Fail(rc, "read header", error);
  if (std::memcmp(region.data() + kHdrMagic, kMagic, sizeof(kMagic)) != 0) {
    return Fail(kErrNotDatabase, "header", error);
  }
  FileByteOrder from;
  rc = OrderOfWord(region.data() + kHdrByteOrder, &from);
  if (rc != kOk) return Fail(rc, "byte-order word", error);
  if (from == to) return kOk;

  // 1. The marker, in the file's present order, before any node changes.
  const uint16_t marker = Get16(region.data() + kHdrOpenMarker, from);
  uint8_t set[2];
  Put16(set, kOpenMarker, from);
  rc = WriteFully(f.fd, set, 2, kHdrOpenMarker);
  if (rc == kOk) rc = Sync(f.fd);
  if (rc != kOk) return Fail(rc, "mark header", error);

  // 2. Every node physically in the file, a run at a time.
  const uint64_t nodes = (uint64_t(st.st_size) - kHeaderRegionSize) / kNodeSize;
  constexpr uint64_t kRun = 256;
  std::vector<uint8_t> run(kRun * kNodeSize);
  for (uint64_t first = 0; first < nodes; first += kRun) {
    const uint64_t count = std::min(kRun, nodes - first);
    const uint64_t offset = kHeaderRegionSize + first * kNodeSize;
    rc = ReadFully(f.fd, run.data(), count * kNodeSize, offset);
    if (rc != kOk) return Fail(rc, "read node " + std::to_string(first), error);
    for (uint64_t i = 0; i < count; ++i) ConvertNode(run.data() + i * kNodeSize, from, to);
    rc = WriteFully(f.fd, run.data(), count * kNodeSize, offset);
    if (rc != kOk) return Fail(rc, "write node " + std::to_string(first), error);
  }
  rc = Sync(f.fd);
  if (rc != kOk) return Fail(rc, "sync nodes", error);

  // 3. The header's integer fields, the marker back to what it was.
  for (std::size_t at : kHeader32) Move32(region.data() + at, from, to);
  for (std::size_t at : kHeader16) Move16(region.data() + at, from, to);
  Put16(region.data() + kHdrOpenMarker, marker, to);
  rc = WriteFully(f.fd, region.data(), kHeaderRegionSize, 0);
  if (rc == kOk) rc = Sync(f.fd);
  if (rc != kOk) return Fail(rc, "write header", error);
  return kOk;
}

}  // namespace zem::zemdb
