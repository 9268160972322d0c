// On-disk layout of a ZEM database file. The human-readable version of these
// tables, with a worked example, is docs/file-format.md.
//
// File:  [ header region: 8192 bytes ][ node 0 ][ node 1 ] ...
//        node n starts at byte 8192 + 1024 * n.
//
// Integers in the header region and in node headers are stored in the byte
// order of the machine that created the file ("native order"); the byte-order
// word tells a reader which order that was. Key bytes are encoded big-endian
// so that comparing them byte by byte gives their typed order. Record payloads
// and the custom header are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zem::btree {

// ---- File ------------------------------------------------------------------
inline constexpr std::size_t kHeaderRegionSize = 8192;
inline constexpr std::size_t kFileHeaderSize = 2048;  // the part that holds the fixed fields
inline constexpr std::size_t kNodeSize = 1024;
inline constexpr uint64_t NodeOffset(uint32_t n) {
  return kHeaderRegionSize + uint64_t{kNodeSize} * n;
}
// The whole nodes in a file of `file_size` bytes.
inline constexpr uint64_t NodesInFileOfSize(uint64_t file_size) {
  return file_size <= kHeaderRegionSize ? 0 : (file_size - kHeaderRegionSize) / kNodeSize;
}

// ---- Header region ---------------------------------------------------------
// OFFSET  SIZE  DESCRIPTION
//      0   194  custom header (kCustom* below); its first `custom length` bytes count
//    202     1  format selector: 1 = format 1, anything else = format 3
//    238     4  next record number, signed
//    258     4  carried value (kept for the application, not interpreted)
//    262     4  record count, signed: records stored under kKeyRecords
//    266     4  custom-header length, signed, 0..194
//    287   245  key type of key numbers 1..245 (key n at byte 286 + n)
//   2048     8  magic "ZEMKEYF1"
//   2056     4  byte-order word kByteOrderWord, written in native order
//   2060     4  engine format version (kEngineVersion)
//   2064     4  root node number
//   2068     4  node count: nodes 0..count-1 exist in the file
//   2072     4  head of the free-node list, kNoNode when empty
//   2076     4  number of nodes on the free list
//   2080     2  tree height: 1 = the root is a leaf
//   2560  3570  catalog mirror (catalog_mirror.h): a second copy of the catalog rows,
//               little-endian whatever the file's order; all zero = no mirror
//   6130     2  open-for-update marker: kOpenMarker while a writer has the file open
// All other bytes are zero.
inline constexpr std::size_t kHdrCustom = 0;
inline constexpr std::size_t kHdrFormat = 202;
inline constexpr std::size_t kHdrNextRecord = 238;
inline constexpr std::size_t kHdrCarried = 258;
inline constexpr std::size_t kHdrRecordCount = 262;
inline constexpr std::size_t kHdrCustomLength = 266;
inline constexpr std::size_t kHdrKeyTypes = 286;  // + key number (1..245)
inline constexpr int kHeaderKeyTypeCount = 245;
inline constexpr std::size_t kHdrMagic = 2048;
inline constexpr std::size_t kHdrByteOrder = 2056;
inline constexpr std::size_t kHdrEngineVersion = 2060;
inline constexpr std::size_t kHdrRootNode = 2064;
inline constexpr std::size_t kHdrNodeCount = 2068;
inline constexpr std::size_t kHdrFreeHead = 2072;
inline constexpr std::size_t kHdrFreeCount = 2076;
inline constexpr std::size_t kHdrTreeHeight = 2080;
inline constexpr std::size_t kHdrCatalogMirror = 2560;  // up to kHdrOpenMarker; catalog_mirror.h
inline constexpr std::size_t kHdrOpenMarker = 6130;

inline constexpr char kMagic[8] = {'Z', 'E', 'M', 'K', 'E', 'Y', 'F', '1'};
inline constexpr uint32_t kByteOrderWord = 0x04030201;  // low byte 1 when read in native order
inline constexpr uint32_t kEngineVersion = 1;
inline constexpr uint16_t kOpenMarker = 0x5055;  // "UP" in a little-endian file

// True when a byte-order word, read natively, says the file is in this
// machine's order.
inline constexpr bool IsNativeOrder(uint32_t byte_order) { return (byte_order & 0xFF) == 1; }

// ---- Custom header (194 bytes at the start of the file) ---------------------
// OFFSET  SIZE  DESCRIPTION
//      0   152  application data, not interpreted
//    152    31  name of the schema's database file, zero-terminated; 0 = no name
//    168    16  (inside the name field) zeroed when a rebuild carries the header over
//    188     4  signature kCustomSignature, little-endian ("SCHM" in file order)
//    192     2  version kCustomVersion, little-endian
inline constexpr std::size_t kCustomHeaderSize = 194;
inline constexpr std::size_t kCustomName = 152;
inline constexpr std::size_t kCustomNameSize = 31;
inline constexpr std::size_t kCustomSignature = 188;
inline constexpr std::size_t kCustomVersion = 192;
inline constexpr uint32_t kCustomSignatureValue = 0x4D484353;
inline constexpr uint16_t kCustomVersionValue = 0x0300;
inline constexpr std::size_t kCustomZeroedByRebuild = 168;
inline constexpr std::size_t kCustomZeroedByRebuildSize = 16;

// ---- Node (1024 bytes) -------------------------------------------------------
// OFFSET  SIZE  DESCRIPTION
//      0     4  downLink: internal node: leftmost child; leaf and free node: kNoNode
//      4     4  nextLeaf: leaf: next leaf in key order, kNoNode at the end of the chain;
//               free node: next free node
//      8     4  CRC-32C of the 1024 bytes with these four bytes taken as zero
//     12     2  level: 0 leaf, 1.. internal (height above the leaves), kLevelFree free
//     14     2  keyCount: number of entries
//     16     2  bytes of the key area in use
//     18  1006  key area: entries back to back, then zeros
inline constexpr std::size_t kNodeDownLink = 0;
inline constexpr std::size_t kNodeNextLeaf = 4;
inline constexpr std::size_t kNodeChecksum = 8;
inline constexpr std::size_t kNodeChecksumSize = 4;
inline constexpr std::size_t kNodeLevel = 12;
inline constexpr std::size_t kNodeKeyCount = 14;
inline constexpr std::size_t kNodeUsed = 16;
inline constexpr std::size_t kNodeKeyArea = 18;
inline constexpr std::size_t kNodeKeyAreaSize = kNodeSize - kNodeKeyArea;  // 1006
inline constexpr uint16_t kLevelFree = 0xFFFF;
inline constexpr uint32_t kNoNode = 0xFFFFFFFF;
inline constexpr int kMaxKeyCount = 143;   // the largest keyCount a stored node may claim
inline constexpr int kMaxTreeHeight = 32;  // deeper means a damaged file

// In-memory node record: the stored node, then engine bookkeeping.
// OFFSET  SIZE  DESCRIPTION
//      0  1024  the node as stored (or converted to native order)
//   1307     4  nodeNumber: number of the node that was read
inline constexpr std::size_t kNodeRecordSize = 1312;
inline constexpr std::size_t kNodeRecordNumber = 1307;

// ---- Key entry ----------------------------------------------------------------
// OFFSET  SIZE  DESCRIPTION
//      0     1  entryLength: bytes that follow, 1..250
//      1     1  keyNumber, 1..250
//      2     1  flags: bit 7 = last (or only) entry of its record; bits 0-6 = chunk number
//      3     4  recordNumber, signed, file byte order
//      7     1  key length k
//      8     k  key bytes
//    8+k     d  data: d = entryLength - 7 - k; k + d <= 243
// In internal nodes the data is the 4-byte number of the child that holds the
// entries at or above this entry's key (file byte order).
inline constexpr std::size_t kEntryLength = 0;
inline constexpr std::size_t kEntryKeyNumber = 1;
inline constexpr std::size_t kEntryFlags = 2;
inline constexpr std::size_t kEntryRecord = 3;
inline constexpr std::size_t kEntryKeyLength = 7;
inline constexpr std::size_t kEntryKey = 8;
inline constexpr int kMaxEntryLength = 250;
inline constexpr int kMaxKeyPlusData = 243;
inline constexpr int kChildNumberSize = 4;  // the data of an internal node's entry
inline constexpr int kMaxKeyLength = kMaxKeyPlusData - kChildNumberSize;
inline constexpr uint8_t kFlagLast = 0x80;
inline constexpr uint8_t kChunkMask = 0x7F;
inline constexpr int kMaxChunks = 128;
inline constexpr int kMaxRecordSize = kMaxChunks * kMaxKeyPlusData;  // 31104 bytes

// ---- Key numbers ----------------------------------------------------------------
inline constexpr int kFirstUserKey = 1;
inline constexpr int kLastUserKey = 239;
inline constexpr int kKeyCatalogByColumn = 240;   // (table id, column number) -> catalog row
inline constexpr int kKeyCatalogByName = 241;     // (table id, name, column number) -> catalog row
inline constexpr int kKeyReservedDerivedA = 242;  // reserved for derived entries, never written
inline constexpr int kKeyReservedDerivedB = 246;  // the same
inline constexpr int kKeyCatalogRows = 248;       // catalog rows, stored like records
inline constexpr int kKeyRecords = 249;           // records: empty key, payload in chunks
inline constexpr int kMaxKeyNumber = 250;

// A key-241 entry holds at most this many bytes of the name.
inline constexpr std::size_t kCatalogNameKeyBytes = 200;

// True for the key numbers whose entries the engine derives from other entries
// and re-creates when absent; nothing is stored only there.
inline constexpr bool IsDerivedKeyNumber(int key_number) {
  return key_number == kKeyReservedDerivedB ||
         (key_number >= kKeyCatalogByColumn && key_number <= kKeyReservedDerivedA);
}

}  // namespace zem::btree
