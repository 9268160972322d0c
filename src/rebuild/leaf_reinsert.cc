#include "rebuild/leaf_reinsert.h"

#include <cstring>

#include "platform/btree/engine_api.h"
#include "platform/btree/engine_file.h"
#include "platform/btree/error_codes.h"
#include "platform/btree/file_format.h"
#include "platform/btree/node.h"

namespace zem::rebuild {

using namespace btree;

extern "C" int32_t rbd_addall(NodeRecord* node, DbControlBlock* database, int32_t* highestRecord,
                              int32_t* recordTotal) {
  const int count = NodeRecordKeyCount(*node);
  if (count < 0 || count > kMaxKeyCount) return kRebuildBadLayout;

  uint8_t key_buffer[256];
  uint8_t data_buffer[256];
  int32_t result = 0;
  std::size_t at = kNodeKeyArea;
  for (int i = 0; i < count; ++i) {
    // An entry must start and end inside the stored node: the bytes after it
    // are bookkeeping, never key or data.
    const uint8_t* entry = node->bytes + at;
    if (at >= kNodeSize || at + std::size_t(entry[kEntryLength]) + 1 > kNodeSize) {
      result = kRebuildBadLayout;
      break;
    }
    database->keyNumber = entry[kEntryKeyNumber];
    if (database->keyNumber < 1 || database->keyNumber > kMaxKeyNumber) {
      result = kRebuildBadLayout;
      break;
    }
    if (entry[kEntryLength] == 0 || entry[kEntryLength] > kMaxEntryLength) {
      result = kRebuildBadLayout;
      break;
    }
    cikeycpy(database, database->keyNumber, key_buffer, entry + kEntryKeyLength);
    int32_t stored = int32_t(Load32(entry + kEntryRecord));
    database->recordNumber = finteltol(stored, database->byteOrder);
    const uint8_t flags = entry[kEntryFlags];
    database->keyFlags = flags;
    database->dataLength = goodata(database, entry);
    if (database->dataLength < 0 || database->dataLength > kMaxKeyPlusData ||
        ((flags & kFlagLast) == 0 && database->dataLength != kMaxKeyPlusData)) {
      result = kRebuildBadLayout;
      break;
    }
    if (database->dataLength != 0) {
      std::memcpy(data_buffer, gtdataptr(database, entry), std::size_t(database->dataLength));
      database->dataAddress = data_buffer;
    } else {
      database->dataAddress = nullptr;
    }
    database->keyAddress = key_buffer;
    database->keyByteOrder = database->byteOrder;

    if (!IsDerivedKeyNumber(database->keyNumber)) {
      // In native order the stored entry is the entry addkey would build.
      int code = IsNativeOrder(database->byteOrder) ? addentry(database, entry)
                                                    : addkey(database, kAddKeyMode);
      result = code;
      if (code != kOk && code != kErrDuplicateKey) break;
      if (database->recordNumber > *highestRecord) *highestRecord = database->recordNumber;
      if (database->keyNumber == kKeyRecords && (flags & kFlagLast) != 0 && code == kOk) {
        ++*recordTotal;
      }
    }
    at += std::size_t(entry[kEntryLength]) + 1;
    if (at > kNodeSize || (at == kNodeSize && i + 1 < count)) {
      result = kRebuildBadLayout;
      break;
    }
  }
  return result == kErrDuplicateKey ? 0 : result;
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
