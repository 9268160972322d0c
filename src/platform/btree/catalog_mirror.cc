/*
 * Keeps a second copy of the catalog rows as one checksummed block inside the header region and
 * reads it back. Writing clears the area, refuses rows that cannot be stored, sorts the rest by
 * table id, lays down the block and then seals it with length, generation and checksum. Reading
 * checks in a fixed order: the length range, then the checksum, then a bounded walk over the rows.
 * No state is kept between calls; everything lives in the caller's region.
 */
#include "platform/btree/catalog_mirror.h"

#include <algorithm>
#include <cstring>

#include "platform/btree/coding.h"
#include "platform/btree/crc32c.h"

namespace zem::btree {
namespace {

// CRC-32C of the length and generation fields, then the block.
uint32_t MirrorCrc(const uint8_t* region, std::size_t block_length) {
  // The 8 bytes stop just before the checksum field, which cannot cover itself. The caller must
  // have bounded block_length already.
  uint32_t crc = Crc32c(region + kMirrorLength, 8);
  return Crc32c(region + kMirrorBlock, block_length, crc);
}

MirrorState Damaged(std::string* why, const char* reason) {
  if (why != nullptr) *why = reason;
  return MirrorState::kDamaged;
}

}  // namespace

MirrorState InspectCatalogMirror(const uint8_t* region, CatalogMirror* out, std::string* why) {
  // Emptied first and filled only after the last check, so a refused mirror never hands out some
  // of its rows.
  if (out != nullptr) *out = CatalogMirror{};
  const uint32_t length = LoadLE32(region + kMirrorLength);
  if (length == 0) {
    // Writers zero the whole area when there is no mirror; set fields beside
    // a zero length are a damaged length, not an absent mirror.
    if (LoadLE32(region + kMirrorGeneration) == 0 && LoadLE32(region + kMirrorCrc) == 0) {
      return MirrorState::kAbsent;
    }
    return Damaged(why, "zero block length beside a generation or checksum");
  }
  // Must come before the checksum, which reads as many bytes as the length says. The minimum of 2
  // is the row count alone, an empty catalog.
  if (length < 2 || length > kMirrorMaxBlock) return Damaged(why, "block length out of range");
  if (LoadLE32(region + kMirrorCrc) != MirrorCrc(region, length)) {
    return Damaged(why, "checksum mismatch");
  }
  // The checksum holds: the layout must too (a writer fault otherwise).
  CatalogMirror m;
  m.generation = LoadLE32(region + kMirrorGeneration);
  const uint8_t* block = region + kMirrorBlock;
  const std::size_t count = LoadLE16(block);
  std::size_t at = 2;
  for (std::size_t i = 0; i < count; ++i) {
    // Comparing what is left, not a sum, cannot wrap: `at` starts at 2 and never passes `length`.
    if (length - at < kMirrorRowOverhead) return Damaged(why, "row past the end of the block");
    const uint32_t id = LoadLE32(block + at);
    const std::size_t row_length = LoadLE16(block + at + 4);
    at += kMirrorRowOverhead;
    if (length - at < row_length) return Damaged(why, "row past the end of the block");
    // Strictly rising also rules out one table id appearing twice.
    if (!m.rows.empty() && id <= m.rows.back().first) return Damaged(why, "table ids not rising");
    m.rows.emplace_back(id, std::string(reinterpret_cast<const char*>(block + at), row_length));
    at += row_length;
  }
  if (at != length) return Damaged(why, "bytes after the last row");
  if (out != nullptr) *out = std::move(m);
  return MirrorState::kValid;
}

std::optional<CatalogMirror> ReadCatalogMirror(const uint8_t* region) {
  CatalogMirror m;
  if (InspectCatalogMirror(region, &m) != MirrorState::kValid) return std::nullopt;
  return m;
}

std::size_t CatalogMirrorBlockSize(const CatalogMirror& mirror) {
  std::size_t size = 2;
  for (const auto& row : mirror.rows) size += kMirrorRowOverhead + row.second.size();
  return size;
}

void ClearCatalogMirror(uint8_t* region) {
  std::memset(region + kMirrorLength, 0, kMirrorAreaEnd - kMirrorLength);
}

bool WriteCatalogMirror(uint8_t* region, const CatalogMirror& mirror) {
  // Clearing before any check makes every refusal below leave no mirror. It also wipes the stored
  // generation, so a caller that wants to raise it must read it beforehand.
  ClearCatalogMirror(region);
  // Sorting pointers leaves the caller's rows in their order and copies no row bytes.
  std::vector<const std::pair<uint32_t, std::string>*> rows;
  rows.reserve(mirror.rows.size());
  for (const auto& row : mirror.rows) {
    if (row.second.size() > 0xFFFF) return false;
    rows.push_back(&row);
  }
  std::sort(rows.begin(), rows.end(), [](auto* a, auto* b) { return a->first < b->first; });
  // After the sort equal ids are neighbours, so one pass finds them.
  for (std::size_t i = 1; i < rows.size(); ++i) {
    if (rows[i]->first == rows[i - 1]->first) return false;
  }
  const std::size_t length = CatalogMirrorBlockSize(mirror);
  if (length > kMirrorMaxBlock) return false;  // also bounds the row count below 0xFFFF

  uint8_t* block = region + kMirrorBlock;
  StoreLE16(block, uint16_t(rows.size()));
  std::size_t at = 2;
  for (const auto* row : rows) {
    StoreLE32(block + at, row->first);
    StoreLE16(block + at + 4, uint16_t(row->second.size()));
    at += kMirrorRowOverhead;
    std::memcpy(block + at, row->second.data(), row->second.size());
    at += row->second.size();
  }
  StoreLE32(region + kMirrorLength, uint32_t(length));
  StoreLE32(region + kMirrorGeneration, mirror.generation);
  // Has to be last: the checksum is taken over the length and generation as they stand in the
  // region.
  StoreLE32(region + kMirrorCrc, MirrorCrc(region, length));
  return true;
}

uint32_t StoredMirrorGeneration(const uint8_t* region) {
  return LoadLE32(region + kMirrorGeneration);
}

}  // namespace zem::btree
