// A rebuild that finds one record in two leaves with different bytes: a
// validly sealed stale copy of a live leaf on a node that a crash left
// marked as a leaf instead of free.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "channel/channel_test_support.h"
#include "platform/btree/database.h"
#include "platform/btree/engine_api.h"
#include "platform/btree/file_format.h"
#include "platform/btree/node.h"
#include "rebuild/node_stage_counts.h"
#include "rebuild/rebuild_procedure.h"
#include "rebuild/rebuild_run_test_support.h"
#include "rebuild/rebuild_test_support.h"
#include "resources/resource_ids.h"

namespace zem::rebuild {
namespace {

using namespace testing;
using btree::kNoNode;

using LeafVersionsTest = RebuildRunTest;

// The entry of a record held whole (one chunk) in a node image; empty when
// there is none.
std::vector<uint8_t> RecordEntry(const std::vector<uint8_t>& node, int32_t record) {
  btree::NodeLayout layout;
  if (!layout.Parse(node.data())) return {};
  for (int i = 0; i < layout.count(); ++i) {
    const uint8_t* e = layout.entry(node.data(), i);
    if (e[btree::kEntryKeyNumber] == btree::kKeyRecords && btree::EntryRecord(e) == record &&
        btree::EntryFlags(e) == btree::kFlagLast) {
      return std::vector<uint8_t>(e, e + btree::EntrySize(e));
    }
  }
  return {};
}

// The internal node that names `child` as one of its children.
uint32_t ParentOf(const std::string& path, const std::vector<uint32_t>& internal, uint32_t child) {
  for (uint32_t n : internal) {
    std::vector<uint8_t> node = ReadNode(path, n);
    btree::NodeLayout layout;
    if (!layout.Parse(node.data())) continue;
    if (btree::NodeDownLink(node.data()) == child) return n;
    for (int i = 0; i < layout.count(); ++i) {
      if (btree::EntryChild(layout.entry(node.data(), i)) == child) return n;
    }
  }
  return kNoNode;
}

// The source's tree leads to the live leaf; a sealed copy of it, one record
// changed, lies on a lower node that was free. Where the tree can tell, the
// live version is kept; where it cannot, the copy found first. Either way
// the record is doubtful and the other version's bytes are handed over. An
// unchanged copy is only a duplicate.
TEST_F(LeafVersionsTest, TwoVersionsOfARecordAreSettledAndReported) {
  enum class Damage { kNone, kInternalNodesDestroyed, kLevelOutOfStep };
  struct Case {
    const char* name;
    bool change;  // the copy holds one record in another version
    Damage damage;
    bool live_kept;
  };
  const Case cases[] = {
      {"a sound tree keeps the live version", true, Damage::kNone, true},
      {"destroyed internal nodes: the copy found first is kept", true,
       Damage::kInternalNodesDestroyed, false},
      {"a sealed parent with a level out of step: the copy found first is kept", true,
       Damage::kLevelOutOfStep, false},
      {"an unchanged copy is a duplicate", false, Damage::kNone, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(source_);
    std::filesystem::remove(temporary_);
    Records original = MakeSample(source_, 3000);
    {
      // Records 1..400 deleted: their leaves, early in the file, go free.
      std::unique_ptr<btree::Database> db;
      ASSERT_EQ(btree::Database::Open(source_, true, &db), btree::kOk);
      for (int32_t n = 1; n <= 400; ++n) {
        ASSERT_EQ(db->Delete(n), btree::kOk);
        original.erase(n);
      }
      ASSERT_EQ(db->Close(), btree::kOk);
    }
    std::vector<uint32_t> internal, leaves;
    ClassifyNodes(source_, &internal, &leaves);
    uint32_t free_node = kNoNode;
    for (uint32_t n = 0; free_node == kNoNode && !ReadNode(source_, n).empty(); ++n) {
      if (btree::NodeLevel(ReadNode(source_, n).data()) == btree::kLevelFree) free_node = n;
    }
    uint32_t live = kNoNode;
    for (uint32_t n : leaves) {
      if (!RecordsInLeaf(source_, n).empty()) live = n;
    }
    ASSERT_NE(free_node, kNoNode);
    ASSERT_NE(live, kNoNode);
    ASSERT_LT(free_node, live) << "the copy must come first in file order";

    const std::vector<uint8_t> live_image = ReadNode(source_, live);
    std::vector<uint8_t> copy = live_image;
    const int32_t record = RecordsInLeaf(source_, live).front();
    std::vector<uint8_t> live_entry = RecordEntry(live_image, record);
    ASSERT_FALSE(live_entry.empty());
    Records stale = original;
    if (c.change) {
      btree::NodeLayout layout;
      ASSERT_TRUE(layout.Parse(copy.data()));
      for (int i = 0; i < layout.count(); ++i) {
        uint8_t* e = copy.data() + layout.offset(i);
        if (e[btree::kEntryKeyNumber] != btree::kKeyRecords || btree::EntryRecord(e) != record)
          continue;
        // The last byte of the record is the last letter of its notes.
        e[btree::EntrySize(e) - 1] = 'Z';
      }
      std::get<std::string>(stale[record].values[3]).back() = 'Z';
    }
    btree::SealNode(copy.data());
    WriteNode(source_, free_node, copy);
    const std::vector<uint8_t> copy_entry = RecordEntry(copy, record);

    if (c.damage == Damage::kInternalNodesDestroyed) {
      for (uint32_t n : internal)
        WriteNode(source_, n, std::vector<uint8_t>(btree::kNodeSize, 0xA5));
    } else if (c.damage == Damage::kLevelOutOfStep) {
      const uint32_t parent = ParentOf(source_, internal, live);
      ASSERT_NE(parent, kNoNode);
      std::vector<uint8_t> node = ReadNode(source_, parent);
      btree::SetNodeLevel(node.data(), uint16_t(btree::NodeLevel(node.data()) + 1));
      btree::SealNode(node.data());
      WriteNode(source_, parent, node);
    }

    ASSERT_EQ(Run(), 0);
    const Records expected = c.live_kept ? original : stale;
    EXPECT_EQ(ReadRecords(temporary_), expected);
    EXPECT_EQ(node_stage_.found_records, int32_t(original.size()));
    EXPECT_EQ(CountRunLines("WARNING: record count"), 0) << ::testing::PrintToString(run_lines_);
    if (!c.change) {
      EXPECT_TRUE(node_stage_.conflicts.empty());
      EXPECT_EQ(node_stage_.doubtful_records, 0);
      EXPECT_FALSE(node_stage_.lossy());
      EXPECT_EQ(CountRunLines("Record "), 0);
      continue;
    }
    const uint32_t kept = c.live_kept ? live : free_node;
    const uint32_t other = c.live_kept ? free_node : live;
    ASSERT_EQ(node_stage_.conflicts.size(), 1u);
    const EntryConflict& conflict = node_stage_.conflicts.front();
    EXPECT_EQ(conflict.record, record);
    EXPECT_EQ(conflict.key_number, btree::kKeyRecords);
    EXPECT_EQ(conflict.kept_node, int32_t(kept));
    EXPECT_EQ(conflict.other_node, int32_t(other));
    EXPECT_EQ(conflict.by_tree, c.live_kept);
    EXPECT_EQ(conflict.other_entries, c.live_kept ? copy_entry : live_entry);
    EXPECT_EQ(node_stage_.doubtful_records, 1);
    EXPECT_TRUE(node_stage_.lossy());
    EXPECT_EQ(CountRunLines("Record " + std::to_string(record) +
                            ": two leaves hold different versions (nodes " +
                            std::to_string(free_node) + " and " + std::to_string(live) +
                            "); the one in node " + std::to_string(kept) + " is kept."),
              1)
        << ::testing::PrintToString(run_lines_);
  }
}

}  // namespace
}  // namespace zem::rebuild
