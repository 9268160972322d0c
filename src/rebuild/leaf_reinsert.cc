#include "rebuild/leaf_reinsert.h"

#include <cstring>

#include "platform/btree/engine_api.h"
#include "platform/btree/engine_file.h"
#include "platform/btree/error_codes.h"
#include "platform/btree/file_format.h"
#include "platform/btree/node.h"

namespace zem::rebuild {

using namespace btree;

namespace {

// Fills the control block's key, data, record number and flags from the
// entry at byte `at` of `node`, copying key and data into the buffers:
// kRebuildBadLayout when the entry does not lie whole inside the node or a
// field is out of range, else 0.
// kRebuildBadLayout when the entry at byte `at` of `node` does not lie whole
// inside the node or a field is out of range, else 0.
int32_t CheckEntry(const NodeRecord& node, std::size_t at) {
  // An entry must start and end inside the stored node: the bytes after it
  // are bookkeeping, never key or data.
  const uint8_t* entry = node.bytes + at;
  if (at >= kNodeSize || at + std::size_t(entry[kEntryLength]) + 1 > kNodeSize) {
    return kRebuildBadLayout;
  }
  const int key_number = entry[kEntryKeyNumber];
  if (key_number < 1 || key_number > kMaxKeyNumber) return kRebuildBadLayout;
  if (entry[kEntryLength] == 0 || entry[kEntryLength] > kMaxEntryLength) return kRebuildBadLayout;
  const int data_length = EntryDataLength(entry);
  if (data_length < 0 || data_length > kMaxKeyPlusData ||
      ((entry[kEntryFlags] & kFlagLast) == 0 && data_length != kMaxKeyPlusData)) {
    return kRebuildBadLayout;
  }
  return 0;
}

int32_t LoadEntry(const NodeRecord& node, std::size_t at, DbControlBlock* database,
                  uint8_t* key_buffer, uint8_t* data_buffer) {
  if (const int32_t bad = CheckEntry(node, at); bad != 0) return bad;
  const uint8_t* entry = node.bytes + at;
  database->keyNumber = entry[kEntryKeyNumber];
  cikeycpy(database, database->keyNumber, key_buffer, entry + kEntryKeyLength);
  int32_t stored = int32_t(Load32(entry + kEntryRecord));
  database->recordNumber = finteltol(stored, database->byteOrder);
  const uint8_t flags = entry[kEntryFlags];
  database->keyFlags = flags;
  database->dataLength = goodata(database, entry);
  if (database->dataLength != 0) {
    std::memcpy(data_buffer, gtdataptr(database, entry), std::size_t(database->dataLength));
    database->dataAddress = data_buffer;
  } else {
    database->dataAddress = nullptr;
  }
  database->keyAddress = key_buffer;
  database->keyByteOrder = database->byteOrder;
  return 0;
}

// Adds the loaded entry, stored as `entry`, to the new file (derived keys
// are made again there, so they are passed over) and counts it: the
// engine's code.
int AddLoadedEntry(DbControlBlock* database, const uint8_t* entry, int32_t* highestRecord,
                   int32_t* recordTotal) {
  if (IsDerivedKeyNumber(database->keyNumber)) return kOk;
  // In native order the stored entry is the entry addkey would build.
  const int code = IsNativeOrder(database->byteOrder) ? addentry(database, entry)
                                                      : addkey(database, kAddKeyMode);
  if (code != kOk && code != kErrDuplicateKey) return code;
  if (database->recordNumber > *highestRecord) *highestRecord = database->recordNumber;
  if (database->keyNumber == kKeyRecords && (database->keyFlags & kFlagLast) != 0 && code == kOk) {
    ++*recordTotal;
  }
  return code;
}

}  // namespace

extern "C" int32_t rbd_addall(NodeRecord* node, DbControlBlock* database, int32_t* highestRecord,
                              int32_t* recordTotal) {
  const int count = NodeRecordKeyCount(*node);
  if (count < 0 || count > kMaxKeyCount) return kRebuildBadLayout;

  uint8_t key_buffer[256];
  uint8_t data_buffer[256];
  int32_t result = 0;
  std::size_t at = kNodeKeyArea;
  for (int i = 0; i < count; ++i) {
    result = LoadEntry(*node, at, database, key_buffer, data_buffer);
    if (result != 0) break;
    // A duplicate is no failure: the entry is in the new file already.
    result = AddLoadedEntry(database, node->bytes + at, highestRecord, recordTotal);
    if (result != kOk && result != kErrDuplicateKey) break;
    at += std::size_t(node->bytes[at + kEntryLength]) + 1;
    if (at > kNodeSize || (at == kNodeSize && i + 1 < count)) {
      result = kRebuildBadLayout;
      break;
    }
  }
  return result == kErrDuplicateKey ? 0 : result;
}

bool TakesWholeInOrder(const NodeRecord& node, LeafSpan* span) {
  *span = LeafSpan{};
  const int count = NodeRecordKeyCount(node);
  if (count < 0 || count > kMaxKeyCount) return false;
  std::size_t at = kNodeKeyArea;
  for (int i = 0; i < count; ++i) {
    if (CheckEntry(node, at) != 0) return false;
    const uint8_t* entry = node.bytes + at;
    const EntryKey key = KeyOfEntry(entry);
    // What addentry would refuse for its size, the derived keys excepted
    // (they are passed over).
    if (!IsDerivedKeyNumber(key.key_number) &&
        (key.key_length > kMaxKeyLength ||
         key.key_length + EntryDataLength(entry) > kMaxKeyPlusData)) {
      return false;
    }
    if (span->last != nullptr && CompareKeys(KeyOfEntry(span->last), key) >= 0) return false;
    if (span->first == nullptr) span->first = entry;
    span->last = entry;
    at += std::size_t(entry[kEntryLength]) + 1;
    if (at > kNodeSize || (at == kNodeSize && i + 1 < count)) return false;
  }
  return true;
}

extern "C" int32_t readwrt2(DbControlBlock* database) {
  uint16_t buffer = kOpenMarker;
  if (fileSeek(database, long(kHdrOpenMarker), 0, 0) != kOk) return kMarkerSeekFailed;
  int r = ciread(database, &buffer, 2);
  int16_t word = inteltos(int16_t(buffer), database->byteOrder);
  if (r == kOk && word == int16_t(kOpenMarker)) return kMarkerFound;
  return r;
}

uint32_t SourceLeafFor(DbControlBlock* source, const uint8_t* entry) {
  if (source == nullptr || source->engine == nullptr || entry == nullptr) return kNoNode;
  uint32_t leaf = kNoNode;
  return source->engine->tree.FindLeaf(KeyOfEntry(entry), &leaf) == kOk ? leaf : kNoNode;
}

}  // namespace zem::rebuild
