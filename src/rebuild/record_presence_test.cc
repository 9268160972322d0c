// RecordPresence: an index entry that names a record of which no leaf holds
// a chunk, for record numbers on every side of the packing of its states.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/btree/node.h"
#include "rebuild/node_stage_counts.h"

namespace zem::rebuild {
namespace {

// A leaf holding, for each number, a record chunk (held) or an index entry
// of key 1 (named).
btree::NodeRecord Leaf(const std::vector<int32_t>& held, const std::vector<int32_t>& named) {
  btree::NodeRecord node;
  std::memset(node.bytes, 0, sizeof(node.bytes));
  btree::InitNode(node.bytes, 0);
  btree::NodeLayout layout;
  EXPECT_TRUE(layout.Parse(node.bytes));
  uint8_t entry[btree::kEntryBuffer];
  const uint8_t data[4] = {1, 0, 0, 0};
  const uint8_t key[1] = {'k'};
  for (int32_t number : named) {
    const int size = btree::BuildEntry(entry, btree::EntryKey{1, key, 1, number, 0}, 0, data, 4);
    layout.Insert(node.bytes, layout.count(), entry, size);
  }
  for (int32_t number : held) {
    const int size =
        btree::BuildEntry(entry, btree::EntryKey{btree::kKeyRecords, nullptr, 0, number, 0},
                          btree::kFlagLast, data, 4);
    layout.Insert(node.bytes, layout.count(), entry, size);
  }
  return node;
}

TEST(RecordPresenceTest, AnIndexEntryWithoutItsRecordIsToldWhereverItsNumberFalls) {
  struct Case {
    const char* what;
    std::vector<int32_t> held, named;
    bool missing;
  };
  const std::vector<Case> cases = {
      {"every named record held", {1, 2, 3, 4, 5, 8, 9}, {1, 2, 3, 4, 5, 8, 9}, false},
      {"held without an index entry", {1, 2, 3, 4, 5, 6, 7}, {2, 5}, false},
      {"the first of four named alone", {2, 3, 4, 5, 6, 7}, {4, 5, 8}, true},
      {"the last of four named alone", {4, 5, 6, 8}, {4, 7}, true},
      {"the last tracked number named alone", {1, 2}, {1, 2, 9}, true},
      {"a number past the tracked ones named", {1}, {1, 10}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordPresence presence;
    presence.Reset(10);  // numbers 1 to 9
    presence.NoteLeaf(Leaf(c.held, {}));
    presence.NoteLeaf(Leaf({}, c.named));
    EXPECT_EQ(presence.IndexMayNameMissingRecord(), c.missing);
  }
}

}  // namespace
}  // namespace zem::rebuild
