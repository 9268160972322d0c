/*
 * Walks the length-prefixed entries of a leaf, either to list the records and catalog rows it
 * holds or to mark record numbers in a table shared by the whole scan. That table must be reset
 * before the first leaf and is queried after the last, since an index entry may be read before its
 * record.
 */
#include "rebuild/node_stage_counts.h"

#include "platform/btree/file_format.h"
#include "platform/btree/node.h"
#include "rebuild/leaf_reinsert.h"

namespace zem::rebuild {

using namespace btree;

LeafContents ReadLeafContents(const NodeRecord& node) {
  LeafContents out;
  const int count = NodeRecordKeyCount(node);
  std::size_t at = kNodeKeyArea;
  for (int i = 0; i < count && i < kMaxKeyCount; ++i) {
    if (at + kEntryKey > kNodeSize) break;
    const uint8_t* entry = node.bytes + at;
    const std::size_t size = std::size_t(entry[kEntryLength]) + 1;
    // The stored length is one less than the entry's size; zero would leave no room for a key.
    if (entry[kEntryLength] == 0 || at + size > kNodeSize) break;
    ++out.entries;
    const int key_number = entry[kEntryKeyNumber];
    const bool last = (entry[kEntryFlags] & kFlagLast) != 0;
    if (key_number == kKeyRecords && last) out.records.push_back(EntryRecord(entry));
    if (key_number == kKeyCatalogRows) out.catalog_ids.push_back(uint32_t(EntryRecord(entry)));
    at += size;
  }
  return out;
}

void RecordPresence::Reset(std::size_t limit) {
  limit_ = limit;
  // Rounds up: a limit of 9 takes 3 bytes, covering numbers 0 to 8.
  state_.assign((limit + 3) / 4, 0);
  untracked_ = false;
}

void RecordPresence::NoteLeaf(const NodeRecord& node) {
  const int count = NodeRecordKeyCount(node);
  std::size_t at = kNodeKeyArea;
  for (int i = 0; i < count && i < kMaxKeyCount; ++i) {
    if (at + kEntryKey > kNodeSize) break;
    const uint8_t* entry = node.bytes + at;
    const std::size_t size = std::size_t(entry[kEntryLength]) + 1;
    if (entry[kEntryLength] == 0 || at + size > kNodeSize) break;
    at += size;
    const int key_number = entry[kEntryKeyNumber];
    uint8_t mark = 0;
    if (key_number == kKeyRecords) {
      mark = kHeld;
    } else if (key_number >= 1 && key_number < kKeyCatalogByColumn) {
      mark = kNamed;
    } else {
      continue;
    }
    const int32_t record = EntryRecord(entry);
    // Such a number would index outside state_; one is enough to make the final answer true.
    if (record <= 0 || std::size_t(record) >= limit_) {
      untracked_ = true;
      continue;
    }
    // Record 6 named by an index sets 0x20 in byte 1. OR keeps earlier marks, so leaf order and
    // duplicates don't matter.
    state_[std::size_t(record) / 4] |= uint8_t(mark << (std::size_t(record) % 4 * 2));
  }
}

bool RecordPresence::IndexMayNameMissingRecord() const {
  if (untracked_) return true;
  // Two bits a number: kHeld low, kNamed high.
  for (uint8_t state : state_) {
    // The shift lines both marks up: 0x20 gives named 0x10, held 0, so a record is missing; 0x30
    // gives 0x10 for both.
    const unsigned held = state & 0x55u, named = (state >> 1) & 0x55u;
    if ((named & ~held) != 0) return true;
  }
  return false;
}

}  // namespace zem::rebuild
