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

}  // namespace zem::rebuild
