// A Rebuild of a damaged file through the whole job: the salvage report
// marks the doubtful records whose indexed values the source's sound index
// entries confirm (they stay doubtful), tells an index entry whose record
// number was damaged from a lost record, and still names every record that is
// really lost.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "channel/channel_test_support.h"
#include "job/job_outcome.h"
#include "job/job_runner.h"
#include "job/job_test_support.h"
#include "job/salvage_report.h"
#include "platform/btree/coding.h"
#include "platform/btree/file_format.h"
#include "platform/btree/node.h"
#include "rebuild/rebuild_test_support.h"
#include "settings/job_paths.h"
#include "settings/rebuild_settings.h"

namespace zem::job {
namespace {

using nlohmann::json;
using rebuild::testing::ClassifyNodes;
using rebuild::testing::MakeSample;
using rebuild::testing::ReadNode;
using rebuild::testing::WriteNode;
using Node = std::vector<uint8_t>;

// The leaves whose entries all have key numbers first..last, in node order.
std::vector<uint32_t> LeavesOfKeys(const std::string& path, int first, int last) {
  std::vector<uint32_t> internal, leaves, out;
  ClassifyNodes(path, &internal, &leaves);
  for (uint32_t n : leaves) {
    const Node node = ReadNode(path, n);
    btree::NodeLayout layout;
    if (!layout.Parse(node.data()) || layout.count() == 0) continue;
    bool all = true;
    for (int i = 0; i < layout.count() && all; ++i) {
      const int key = layout.entry(node.data(), i)[btree::kEntryKeyNumber];
      all = key >= first && key <= last;
    }
    if (all) out.push_back(n);
  }
  return out;
}

// Offsets of the leaf's entries and their record numbers.
struct LeafEntry {
  std::size_t offset;
  int32_t record;
};
std::vector<LeafEntry> EntriesOf(const Node& node) {
  btree::NodeLayout layout;
  EXPECT_TRUE(layout.Parse(node.data()));
  std::vector<LeafEntry> out;
  for (int i = 0; i < layout.count(); ++i) {
    out.push_back({layout.offset(i), btree::EntryRecord(layout.entry(node.data(), i))});
  }
  return out;
}

// A record payload of the sample table (MakeSample): table id (4), column
// count (2), id (4), then the name as a 2-byte length and its bytes.
constexpr std::size_t kNameFirstByte = 4 + 2 + 4 + 2;

std::vector<json> ReadLines(const std::string& path) {
  std::vector<json> lines;
  std::ifstream in(path);
  std::string text;
  while (std::getline(in, text)) lines.push_back(json::parse(text));
  return lines;
}

class DoubtEvidenceTest : public channel::testing::ChannelTest {
 protected:
  void SetUp() override {
    ChannelTest::SetUp();
    source_ = (dir_ / "clients.dat").string();
    destination_ = (dir_ / "out.dat").string();
    report_ = (dir_ / "report.jsonl").string();
  }
  void TearDown() override {
    testing::ReportWanted() = SalvageReportRequest{};
    ChannelTest::TearDown();
  }

  // A rebuild into a new file with a report; the report's lines.
  std::vector<json> Rebuild() {
    using namespace settings;
    RebuildSettings.Action = ACTION_REBUILD;
    RebuildSettings.Replace = false;
    RebuildSettings.RebuildNodes = true;
    RebuildSettings.TransferSchema = 1;
    RebuildSettings.TransferRecords = true;
    SourcePath = source_;
    DestinationPath = destination_;
    BackupPath = "";
    testing::ReportWanted() = SalvageReportRequest{report_, "", ""};
    channel::CancelEvent.Reset();
    EXPECT_EQ(testing::RunJobFromSettings(), 0u);
    channel::testing::DrainAll(view_);
    return ReadLines(report_);
  }

  std::string source_, destination_, report_;
};

// What one damage must leave in the report.
struct Expected {
  std::set<int32_t> doubtful;               // record lines of kind "doubtful"
  std::set<int32_t> lost;                   // record lines of kind "lost"
  int32_t keys_confirmed = 0;               // doubtful lines with keys_confirmed
  std::vector<json> damaged_index_entries;  // the lines, in order
};

TEST_F(DoubtEvidenceTest, SoundIndexEntriesNarrowTheDoubtAndTellDamagedEntriesFromLosses) {
  struct Case {
    const char* name;
    // Damages the source (made by MakeSample) and says what the report must hold.
    std::function<Expected(const std::string& path)> damage;
  };
  auto leaf_of_records = [](const std::string& path) {
    const std::vector<uint32_t> leaves = LeavesOfKeys(path, btree::kKeyRecords, btree::kKeyRecords);
    EXPECT_GT(leaves.size(), 4u);
    return leaves[leaves.size() / 2];
  };
  const Case cases[] = {
      {"two flipped bytes in the indexed names of two records",
       [&](const std::string& path) {
         const uint32_t leaf = leaf_of_records(path);
         Node node = ReadNode(path, leaf);
         const std::vector<LeafEntry> entries = EntriesOf(node);
         Expected e;
         for (const LeafEntry& entry : entries) e.doubtful.insert(entry.record);
         for (std::size_t i : {std::size_t(1), entries.size() - 2}) {
           node[entries[i].offset + btree::kEntryKey + kNameFirstByte] ^= 0x01;
         }
         WriteNode(path, leaf, node);
         e.keys_confirmed = int32_t(entries.size()) - 2;
         return e;
       }},
      {"two flipped bytes in a leaf's free space, one in an index leaf's",
       [&](const std::string& path) {
         const uint32_t leaf = leaf_of_records(path);
         Node node = ReadNode(path, leaf);
         const std::vector<LeafEntry> entries = EntriesOf(node);
         EXPECT_LT(btree::NodeUsed(node.data()) + 2, btree::kNodeKeyAreaSize);
         node[btree::kNodeSize - 1] ^= 0x40;
         node[btree::kNodeSize - 2] ^= 0x04;
         WriteNode(path, leaf, node);
         // A leaf with index entries of these records: its one damaged byte
         // is put right, so its entries count as sound.
         for (uint32_t n : LeavesOfKeys(path, btree::kFirstUserKey, btree::kLastUserKey)) {
           Node index = ReadNode(path, n);
           bool names = false;
           for (const LeafEntry& i : EntriesOf(index)) {
             for (const LeafEntry& r : entries) names = names || i.record == r.record;
           }
           if (!names || btree::NodeUsed(index.data()) == btree::kNodeKeyAreaSize) continue;
           index[btree::kNodeSize - 1] ^= 0x01;
           WriteNode(path, n, index);
           break;
         }
         Expected e;
         for (const LeafEntry& entry : entries) e.doubtful.insert(entry.record);
         e.keys_confirmed = int32_t(entries.size());
         return e;
       }},
      {"an index entry's record number damaged to a huge number",
       [&](const std::string& path) {
         const std::vector<uint32_t> leaves =
             LeavesOfKeys(path, btree::kFirstUserKey, btree::kLastUserKey);
         EXPECT_FALSE(leaves.empty());
         const uint32_t leaf = leaves[leaves.size() / 2];
         Node node = ReadNode(path, leaf);
         const std::size_t at = EntriesOf(node)[3].offset;
         btree::Store32(node.data() + at + btree::kEntryRecord, 4'219'360);
         WriteNode(path, leaf, node);
         Expected e;
         e.damaged_index_entries = {json{{"kind", "damaged-index-entry"},
                                         {"record", 4'219'360},
                                         {"table", "clients"},
                                         {"key_number", node[at + btree::kEntryKeyNumber]},
                                         {"node", leaf}}};
         return e;
       }},
      {"a zeroed leaf whose records sound index entries name",
       [&](const std::string& path) {
         const uint32_t leaf = leaf_of_records(path);
         Expected e;
         for (const LeafEntry& entry : EntriesOf(ReadNode(path, leaf))) e.lost.insert(entry.record);
         WriteNode(path, leaf, Node(btree::kNodeSize, 0));
         return e;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& p : {source_, destination_, report_}) std::filesystem::remove(p);
    MakeSample(source_, 3000);
    const Expected expected = c.damage(source_);
    const std::vector<json> lines = Rebuild();
    ASSERT_FALSE(lines.empty());

    std::set<int32_t> doubtful, lost;
    std::vector<json> damaged;
    for (const json& line : lines) {
      const std::string kind = line.at("kind");
      if (kind == "doubtful") {
        EXPECT_EQ(line.at("reason"), "checksum") << line.dump();
        doubtful.insert(line.at("record").get<int32_t>());
      } else if (kind == "lost") {
        EXPECT_EQ(line.at("reason"), "no-chunks") << line.dump();
        lost.insert(line.at("record").get<int32_t>());
      } else if (kind == "damaged-index-entry") {
        damaged.push_back(line);
      }
    }
    EXPECT_EQ(doubtful, expected.doubtful);
    EXPECT_EQ(lost, expected.lost);
    EXPECT_EQ(damaged, expected.damaged_index_entries);

    const json& totals = lines.back();
    ASSERT_EQ(totals.at("kind"), "totals");
    EXPECT_EQ(totals.at("end"), "done-with-losses");
    EXPECT_EQ(totals.at("doubtful_records"), expected.doubtful.size());
    EXPECT_EQ(totals.at("lost_records"), expected.lost.size());
    EXPECT_EQ(totals.at("keys_confirmed_records"), expected.keys_confirmed);
    EXPECT_EQ(totals.at("damaged_index_entries"), expected.damaged_index_entries.size());
    const SalvageSummary& salvage = testing::LastOutcome().salvage;
    EXPECT_EQ(salvage.keys_confirmed, expected.keys_confirmed);
    EXPECT_EQ(salvage.doubtful, int32_t(expected.doubtful.size()));
  }
}

}  // namespace
}  // namespace zem::job
