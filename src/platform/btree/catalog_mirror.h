// The catalog mirror: a second copy of the catalog rows (key kKeyCatalogRows,
// one row per table) in the engine area of the header region, so that no
// single damaged node takes every table description with it. The header
// region is not a node: a leaf destroyed by damage or a crash leaves the
// mirror, and a damaged header leaves the leaves.
//
// Layout, at these offsets of the 8192-byte header region. Every integer is
// LITTLE-ENDIAN, whatever the file's byte order: the mirror reads the same on
// every machine, foreign-order files included, without the byte-order word.
//
// OFFSET  SIZE  DESCRIPTION
//   2560     4  block length L: bytes of the block at 2572; 0 = no mirror
//               (then generation and checksum are 0 too, and the whole area)
//   2564     4  generation: raised every time the mirror is written for a
//               changed catalog (1 for the first)
//   2568     4  CRC-32C (crc32c.h) of bytes 2560..2567 (length, generation)
//               followed by the L block bytes
//   2572     L  block:
//                 2  row count n
//                 n rows, table ids strictly rising:
//                   4  table id (the row's record number under key 248)
//                   2  row length r
//                   r  the catalog row, byte for byte the payload stored
//                      under key 248 (payload.h)
// 2572+L  ....  zero up to 6129
//   6130        (the open-for-update marker, file_format.h: not the mirror's)
//
// The block must end before the marker: L <= kMirrorMaxBlock = 3558 bytes.
// Each row takes 6 bytes plus its length. A catalog that does not fit has no
// mirror (the area is all zero). Typical fit: a table of ten columns with
// ten-letter names and three indexes is a row of about 170 bytes, so about 20
// such tables fit; the six-column `clients` table of the tests (79 bytes)
// fits 41 times. A zero length means "no mirror": files written before the
// mirror existed hold zeros here and keep working.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/btree/file_format.h"

namespace zem::btree {

inline constexpr std::size_t kMirrorLength = kHdrCatalogMirror;                // 2560
inline constexpr std::size_t kMirrorGeneration = kHdrCatalogMirror + 4;        // 2564
inline constexpr std::size_t kMirrorCrc = kHdrCatalogMirror + 8;               // 2568
inline constexpr std::size_t kMirrorBlock = kHdrCatalogMirror + 12;            // 2572
inline constexpr std::size_t kMirrorAreaEnd = kHdrOpenMarker;                  // 6130, exclusive
inline constexpr std::size_t kMirrorMaxBlock = kMirrorAreaEnd - kMirrorBlock;  // 3558
inline constexpr std::size_t kMirrorRowOverhead = 6;  // table id + row length

struct CatalogMirror {
  uint32_t generation = 0;
  // (table id, catalog row bytes); any order for WriteCatalogMirror, rising
  // ids from ReadCatalogMirror.
  std::vector<std::pair<uint32_t, std::string>> rows;
};

enum class MirrorState {
  kAbsent,   // length, generation and checksum 0 (no mirror: an older file,
             // or a catalog too large)
  kDamaged,  // a length, checksum or layout that does not hold (also a zero
             // length beside a non-zero generation or checksum)
  kValid,
};

// Reads the mirror of a header region (8192 bytes). Bounded: never reads
// outside 2560..6129, whatever the stored length says. `why`, when given,
// receives a short reason for kDamaged.
MirrorState InspectCatalogMirror(const uint8_t* region, CatalogMirror* out,
                                 std::string* why = nullptr);

// The mirror when present and intact; nullopt when absent or damaged.
std::optional<CatalogMirror> ReadCatalogMirror(const uint8_t* region);

// Block bytes the rows take (2 + per row 6 + its length).
std::size_t CatalogMirrorBlockSize(const CatalogMirror& mirror);

// Writes the mirror into a header region: the area 2560..6129 is rewritten
// completely (zeros after the block). Returns false, with the whole area
// zeroed (= no mirror), when the rows do not fit (block above 3558 bytes,
// a row above 65535 bytes) or two rows share a table id.
bool WriteCatalogMirror(uint8_t* region, const CatalogMirror& mirror);

// Zeroes the mirror area: no mirror.
void ClearCatalogMirror(uint8_t* region);

// The generation field as stored, unchecked (0 when absent): a writer raises
// it even when the rest of the mirror is damaged.
uint32_t StoredMirrorGeneration(const uint8_t* region);

}  // namespace zem::btree
