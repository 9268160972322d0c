#include "rebuild/leaf_reinsert.h"

#include <algorithm>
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
int32_t CheckEntry(const uint8_t* node, std::size_t at) {
  // An entry must start and end inside the stored node: the bytes after it
  // are bookkeeping, never key or data.
  const uint8_t* entry = node + at;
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
  if (const int32_t bad = CheckEntry(node.bytes, at); bad != 0) return bad;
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

bool TakesWholeInOrder(const uint8_t* node, LeafSpan* span) {
  *span = LeafSpan{};
  const auto count = int16_t(Load16(node + kNodeKeyCount));
  if (count < 0 || count > kMaxKeyCount) return false;
  std::size_t at = kNodeKeyArea;
  for (int i = 0; i < count; ++i) {
    if (CheckEntry(node, at) != 0) return false;
    const uint8_t* entry = node + at;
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

namespace {

// The leaf's entries as runs between the derived ones, which are passed
// over: the engine's code, the counts kept as rbd_addall keeps them.
// *refused tells a leaf that does not follow the entries taken before (or a
// file not written in key order): nothing was taken then.
int AddRuns(const NodeRecord& node, DbControlBlock* database, int32_t* highestRecord,
            int32_t* recordTotal, bool* refused) {
  const int count = NodeRecordKeyCount(node);
  int32_t highest = *highestRecord;
  int32_t total = 0;
  bool first_run = true;
  std::size_t start = kNodeKeyArea, at = kNodeKeyArea;
  int in_run = 0;
  const uint8_t* last = nullptr;
  auto put = [&]() {
    if (in_run == 0) return int(kOk);
    const int rc = addrun(database, node.bytes + start, at - start, in_run, last);
    *refused = first_run && (rc == kErrDuplicateKey || rc == kErrBadArgument);
    first_run = false;
    in_run = 0;
    return rc;
  };
  for (int i = 0; i <= count; ++i) {
    const uint8_t* entry = node.bytes + at;
    if (i == count || IsDerivedKeyNumber(entry[kEntryKeyNumber])) {
      if (const int rc = put(); rc != kOk) return rc;
      if (i == count) break;
      at += std::size_t(EntrySize(entry));
      start = at;
      continue;
    }
    highest = std::max(highest, EntryRecord(entry));
    if (entry[kEntryKeyNumber] == kKeyRecords && (EntryFlags(entry) & kFlagLast) != 0) ++total;
    last = entry;
    ++in_run;
    at += std::size_t(EntrySize(entry));
  }
  *highestRecord = highest;
  *recordTotal += total;
  return kOk;
}

}  // namespace

bool AddLeafAsRuns(const NodeRecord& node, DbControlBlock* database, int32_t* highestRecord,
                   int32_t* recordTotal, int32_t* code) {
  *code = 0;
  LeafSpan span;
  if (!IsNativeOrder(database->byteOrder) || !TakesWholeInOrder(node.bytes, &span)) return false;
  bool refused = false;
  *code = AddRuns(node, database, highestRecord, recordTotal, &refused);
  if (refused) *code = 0;
  return !refused;
}

int32_t AddLeafInKeyOrder(NodeRecord* node, DbControlBlock* database, int32_t* highestRecord,
                          int32_t* recordTotal) {
  int32_t code = 0;
  // A leaf out of step with the one before: each entry is settled alone.
  if (!AddLeafAsRuns(*node, database, highestRecord, recordTotal, &code)) {
    return rbd_addall(node, database, highestRecord, recordTotal);
  }
  return code;
}

extern "C" int32_t readwrt2(DbControlBlock* database) {
  // Preset so that a read that succeeds without filling the buffer compares as marked.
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
