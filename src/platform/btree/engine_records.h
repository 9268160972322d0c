// Records that the engine's callers allocate and read directly: the control
// block of an open file, the in-memory node record, the engine context, and
// the key-definition formats.
//
// Records that hold addresses (DbControlBlock, KeyDescriptor) keep their
// fields in their documented order with native pointers; records without
// addresses (NodeRecord, KeySegment) keep their exact byte offsets. See
// docs/file-format.md, "Platform note".
#pragma once

#include <cstdint>

#include "platform/btree/coding.h"
#include "platform/btree/file_format.h"

namespace zem::btree {

struct EngineFile;  // the engine's private state of an open file

// One entry of a composite key's segment array: 11 bytes.
// OFFSET  SIZE  DESCRIPTION
//      0     1  engine key type of the segment; kKeyTypeEndOfSegments ends the array
//      1     4  position of the segment, unsigned, little-endian
//      5     1  zero
//      6     1  flag
//      7     4  zero
struct KeySegment {
  uint8_t bytes[11];
};
static_assert(sizeof(KeySegment) == 11);
inline void SetSegmentType(KeySegment& s, uint8_t type) { s.bytes[0] = type; }
inline void SetSegmentPosition(KeySegment& s, uint32_t pos) { StoreLE32(s.bytes + 1, pos); }
inline void SetSegmentFlag(KeySegment& s, uint8_t flag) { s.bytes[6] = flag; }

// One key definition handed to bcreate: key number (0 ends a list), engine
// key type, and the segment array of a composite key (null otherwise).
struct KeyDescriptor {
  uint8_t keyNumber;
  uint8_t keyType;
  KeySegment* segments;
};

// The control block of one open database file. Zero-fill it before _bopen or
// bcreate; after mclose its fields stay readable.
struct DbControlBlock {
  // The key that addkey is to add.
  int32_t keyNumber;
  const uint8_t* keyAddress;   // key length byte, then the key bytes
  int32_t recordNumber;        // native order
  const uint8_t* dataAddress;  // null when the key has no data
  int32_t dataLength;          // 0..243
  // The file.
  uint32_t byteOrder;  // byte-order word as read natively; low byte 1 = native file
  uint32_t rootNode;
  int32_t nextRecord;
  int32_t carriedValue;
  int32_t recordCount;
  int32_t customLength;  // 0..194
  uint8_t customHeader[kCustomHeaderSize];
  KeySegment* keySegments[256];  // per key number; owned by the caller
  int32_t newFileFlag;           // set on a new file before its first csetfile
  uint32_t keyFlags;             // flags byte of the key that addkey is to add
  uint32_t keyByteOrder;
  // Engine-owned from open/create until close.
  EngineFile* engine;
};

// The in-memory node: the stored 1024 bytes, then bookkeeping.
struct NodeRecord {
  uint8_t bytes[kNodeRecordSize];
};
inline uint32_t NodeRecordDownLink(const NodeRecord& r) { return Load32(r.bytes + kNodeDownLink); }
inline uint32_t NodeRecordNextLeaf(const NodeRecord& r) { return Load32(r.bytes + kNodeNextLeaf); }
inline uint16_t NodeRecordLevel(const NodeRecord& r) { return Load16(r.bytes + kNodeLevel); }
inline int16_t NodeRecordKeyCount(const NodeRecord& r) {
  return int16_t(Load16(r.bytes + kNodeKeyCount));
}
inline int32_t NodeRecordNumber(const NodeRecord& r) {
  return int32_t(Load32(r.bytes + kNodeRecordNumber));
}

// The engine context of a job: filled by DBInit, released by DBDone.
using EngineContext = uint32_t;

// Engine key types: the byte in the file header per key number, and the type
// of each segment of a composite key. Key bytes of every type compare as
// unsigned bytes; see key_codec.h for the encodings.
enum KeyType : uint8_t {
  kKeyText = 0,  // bytes; in a composite key ended by a zero byte
  kKeyDate = 1,  // days since 1970-01-01, signed 32-bit
  kKeyInt32 = 2,
  kKeyUInt32 = 4,
  kKeyInt16 = 5,
  kKeyFloat64 = 6,
  kKeyInt64 = 7,
  kKeyComposite = 8,  // concatenation of its segments
  kKeyUInt16 = 10,
  kKeyTextNoCase = 11,  // text folded to upper case
  kKeyTypeEndOfSegments = 31,
};

}  // namespace zem::btree
