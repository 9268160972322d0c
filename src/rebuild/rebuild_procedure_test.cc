/*
 * Runs the rebuild and the compact on small databases made on the spot and checks result codes,
 * log lines, counts and the records in the new file. MakeSample returns the records to expect
 * back; a test then damages the source with raw node or byte writes where its case needs that,
 * calls Run and reads the temporary file again through ReadRecords. lines_ mirrors the log list,
 * which grows from run to run until ListClear empties it, while node_stage_ describes the last run
 * alone. A test with several runs has to allow for that when it looks for a line.
 */
#include "rebuild/rebuild_procedure.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "channel/channel_test_support.h"
#include "platform/btree/coding.h"
#include "platform/btree/engine_api.h"
#include "platform/btree/file_format.h"
#include "platform/os/heap.h"
#include "rebuild/node_stage_counts.h"
#include "rebuild/rebuild_run_test_support.h"
#include "rebuild/rebuild_test_support.h"
#include "resources/resource_ids.h"

namespace zem::rebuild {
namespace {

using namespace testing;
namespace fs = std::filesystem;

using RebuildProcedureTest = RebuildRunTest;

// Overwrites every byte of each internal node, so no path from the root to a leaf survives. A
// plain rebuild reads the nodes in file order and needs only the leaves, so all records must come
// back and none of the overwritten nodes may be logged as bad.
TEST_F(RebuildProcedureTest, DestroyedInternalNodesLoseNoRecord) {
  Records original = MakeSample(source_, 5000, 0, "VARMEND.DAT");
  std::vector<uint32_t> internal, leaves;
  ClassifyNodes(source_, &internal, &leaves);
  ASSERT_FALSE(internal.empty());
  for (uint32_t n : internal) WriteNode(source_, n, std::vector<uint8_t>(btree::kNodeSize, 0xA5));

  ASSERT_EQ(Run(false), 0);
  EXPECT_TRUE(Logged("Rebuilding the leaf nodes"));
  EXPECT_EQ(CountLines("Bad node"), 0);
  std::vector<std::string> findings;
  EXPECT_EQ(ReadRecords(temporary_, &findings), original);
  EXPECT_EQ(findings, std::vector<std::string>{});

  // The header passes over: custom header with 168..183 zero, key types,
  // next record number and the record count found.
  std::vector<uint8_t> a(btree::kFileHeaderSize), b(btree::kFileHeaderSize);
  std::ifstream(source_, std::ios::binary).read(reinterpret_cast<char*>(a.data()), a.size());
  std::ifstream(temporary_, std::ios::binary).read(reinterpret_cast<char*>(b.data()), b.size());
  for (std::size_t i = 0; i < btree::kCustomHeaderSize; ++i) {
    EXPECT_EQ(b[i], i >= 168 && i < 184 ? 0 : a[i]) << "custom header byte " << i;
  }
  // The end is exclusive: 245 bytes, 287 to 531, are compared.
  EXPECT_TRUE(std::equal(a.begin() + 287, a.begin() + 532, b.begin() + 287)) << "key types";
  EXPECT_EQ(btree::Load32(&b[238]), btree::Load32(&a[238]));
  EXPECT_EQ(int32_t(btree::Load32(&b[262])), int32_t(original.size()));
  EXPECT_TRUE(fs::exists(source_)) << "the source is only read";
}

TEST_F(RebuildProcedureTest, ABadLeafIsReportedAndTheRestRecovered) {
  Records original = MakeSample(source_, 3000);
  std::vector<uint32_t> internal, leaves;
  ClassifyNodes(source_, &internal, &leaves);
  uint32_t bad = btree::kNoNode;
  std::vector<int32_t> lost;
  // A leaf may hold index entries alone, so the search starts at the middle leaf and stops at the
  // first one with record entries. The numbers in lost are taken before the damage, while the node
  // can still be parsed.
  for (std::size_t i = leaves.size() / 2; i < leaves.size() && lost.empty(); ++i) {
    bad = leaves[i];
    lost = RecordsInLeaf(source_, bad);
  }
  ASSERT_FALSE(lost.empty());
  std::vector<uint8_t> node = ReadNode(source_, bad);
  // More entries than a node can hold, in two damaged bytes: more than the
  // checksum can name.
  btree::Store16(node.data() + btree::kNodeKeyCount, 0x1C8);
  // SealNode is not called, so the stored checksum still belongs to the old bytes and the run sees
  // the mismatch.
  WriteNode(source_, bad, node);

  ASSERT_EQ(Run(false), 0);
  // The log is compared as a whole, so an extra line or another order fails too. If the leaf held
  // 20 of the 3000 records, the last line would give 2980 and the old value 3000.
  EXPECT_EQ(lines_,
            std::vector<std::string>(
                {"Can't receive filename from the header.", "Using the file name: clients.dat.",
                 "Rebuilding the leaf nodes",
                 "Node " + std::to_string(bad) + " failed its checksum: its " +
                     std::to_string(lost.size()) + " records are taken as read and may be wrong.",
                 "Bad node: " + std::to_string(bad),
                 "WARNING: record count in output file set to " +
                     std::to_string(original.size() - lost.size()) + ", old value " +
                     std::to_string(original.size())}));
  // The erase must come after the log check, which needs the full count. From here on original
  // holds the survivors only, and the source's count is original.size() + lost.size().
  for (int32_t n : lost) original.erase(n);
  EXPECT_EQ(ReadRecords(temporary_), original);
  // The counts the job judges the run by.
  const NodeStageCounts& counts = node_stage_;
  EXPECT_EQ(counts.header_records, int32_t(original.size() + lost.size()));
  EXPECT_EQ(counts.found_records, int32_t(original.size()));
  EXPECT_EQ(counts.bad_nodes, std::vector<int32_t>{int32_t(bad)});
  EXPECT_EQ(counts.checksum_nodes, std::vector<int32_t>{int32_t(bad)});
  EXPECT_EQ(counts.doubtful_records, int32_t(lost.size()));
  EXPECT_TRUE(counts.lossy());
}

// One damaged byte is named by the checksum: the node is put right and
// counts as sound, wherever the byte lies.
TEST_F(RebuildProcedureTest, OneDamagedByteIsPutRight) {
  Records original = MakeSample(source_, 3000);
  std::vector<uint32_t> internal, leaves;
  ClassifyNodes(source_, &internal, &leaves);
  const uint32_t leaf = leaves[leaves.size() / 2];
  const std::size_t offsets[] = {btree::kNodeKeyCount, btree::kNodeKeyArea + 3, 600,
                                 btree::kNodeChecksum + 1};
  for (std::size_t offset : offsets) {
    SCOPED_TRACE(offset);
    // Without this, a pass that wrote nothing could be judged by the file of the pass before.
    std::filesystem::remove(temporary_);
    const std::vector<uint8_t> sound = ReadNode(source_, leaf);
    std::vector<uint8_t> node = sound;
    // XOR with a value other than zero changes the byte whatever it held, so each pass has exactly
    // one damaged byte.
    node[offset] ^= 0x24;
    WriteNode(source_, leaf, node);
    ASSERT_EQ(Run(false), 0);
    const std::string head = "Node " + std::to_string(leaf) + " failed its checksum: ";
    // The same leaf is damaged in each pass, so its line prefix piles up in lines_: the second
    // pass would count 2 there. Only this run's lines are counted.
    EXPECT_EQ(CountRunLines(head), 1);
    EXPECT_TRUE(Logged(
        head + (offset == btree::kNodeChecksum + 1
                    ? std::string("the damage lay in the checksum itself.")
                    : "its byte " + std::to_string(offset) + " was damaged and is put right.")));
    EXPECT_EQ(ReadRecords(temporary_), original);
    EXPECT_EQ(node_stage_.byte_repaired_nodes, std::vector<int32_t>{int32_t(leaf)});
    EXPECT_FALSE(node_stage_.lossy());
    // Puts the leaf back for the next pass; two damaged bytes in one node would be a different
    // case.
    WriteNode(source_, leaf, sound);
  }
}

// A stale copy of a leaf past the tree's last node (as a crash can leave
// one): its entries are found twice and count once.
TEST_F(RebuildProcedureTest, ALeafFoundTwiceCountsItsRecordsOnce) {
  Records original = MakeSample(source_, 3000);
  std::vector<uint32_t> internal, leaves;
  ClassifyNodes(source_, &internal, &leaves);
  uint32_t copy_at = 0;
  // ReadNode returns an empty vector past the end of the file, so copy_at ends as the number of
  // whole nodes: with nodes 0 to 9 readable it is 10, and writing there extends the file by one
  // node.
  for (uint32_t n = 0; !ReadNode(source_, n).empty(); ++n) copy_at = n + 1;
  uint32_t leaf = btree::kNoNode;
  for (uint32_t n : leaves) {
    if (!RecordsInLeaf(source_, n).empty()) leaf = n;
  }
  ASSERT_NE(leaf, btree::kNoNode);
  // The bytes are copied with their checksum, so the copy looks as sound as the leaf itself.
  WriteNode(source_, copy_at, ReadNode(source_, leaf));

  ASSERT_EQ(Run(false), 0);
  EXPECT_EQ(CountLines("WARNING: record count"), 0) << ::testing::PrintToString(lines_);
  EXPECT_EQ(node_stage_.found_records, int32_t(original.size()));
  std::vector<std::string> findings;
  EXPECT_EQ(ReadRecords(temporary_, &findings), original);
  // The message is built only when the check fails, so front() is not reached on an empty list.
  EXPECT_TRUE(findings.empty()) << findings.front();
}

// With delete_every 3, the records whose number divides by 3 are deleted, which leaves 4000 of
// 6000 for the packed file.
TEST_F(RebuildProcedureTest, CompactPacksAFileWithDeletions) {
  Records original = MakeSample(source_, 6000, 3);  // a third deleted
  ASSERT_EQ(Run(true), 0);
  EXPECT_TRUE(Logged("Packing data at the leaf nodes"));
  std::vector<std::string> findings;
  EXPECT_EQ(ReadRecords(temporary_, &findings), original);
  EXPECT_EQ(findings, std::vector<std::string>{});
  EXPECT_LT(fs::file_size(temporary_), fs::file_size(source_) * 3 / 4);
}

TEST_F(RebuildProcedureTest, CompactEndsACyclicLeafChain) {
  MakeSample(source_, 3000);
  std::vector<uint32_t> internal, leaves;
  ClassifyNodes(source_, &internal, &leaves);
  // Walk the chain from the leftmost leaf and point its fourth leaf back at the second.
  std::vector<uint32_t> chain;
  for (uint32_t n = leaves[0]; n != btree::kNoNode && chain.size() < 4;) {
    chain.push_back(n);
    n = btree::NodeNextLeaf(ReadNode(source_, n).data());
  }
  // The leftmost leaf is the one no other leaf names.
  std::vector<uint8_t> node = ReadNode(source_, chain[3]);
  // The chain now runs 0, 1, 2, 3, 1 and so on, counted by position in chain, and a walk that only
  // waits for kNoNode would not end.
  btree::SetNodeNextLeaf(node.data(), chain[1]);
  // The new checksum keeps the node sound, so the link is the only thing wrong with it.
  btree::SealNode(node.data());
  WriteNode(source_, chain[3], node);
  ASSERT_EQ(Run(true), 0);
  EXPECT_EQ(CountLines("Leaf chain cut at node"), 1);
}

TEST_F(RebuildProcedureTest, FailureTable) {
  MakeSample(source_, 200);
  std::string not_a_database = (dir_ / "junk.dat").string();
  std::ofstream(not_a_database) << std::string(9000, 'j');
  // A file of another version of the application: its signature holds
  // another value (an all-zero one is damage, which a rebuild restores).
  std::string other_version = (dir_ / "other_version.dat").string();
  MakeSample(other_version, 10);
  const uint8_t signature[6] = {'S', 'C', 'H', 'M', 0x00, 0x02};
  PatchBytes(other_version, 188, signature, 6);
  std::string blocked = (dir_ / "blocked.dat").string();
  MakeSample(blocked, 10);
  // The folder holds another folder, so a plain remove cannot clear the name either.
  fs::create_directories(dir_ / "blocked.$$$" / "inside");

  struct Case {
    const char* name;
    std::string path;
    bool compact;
    int32_t result;
    std::string line;  // expected among the log lines, "" = no line at all
  };
  const Case cases[] = {
      {"missing source", (dir_ / "none.dat").string(), false, -10, ""},
      {"a folder is no source", dir_.string(), false, -10, ""},
      {"temporary name taken by a folder", blocked, false, -11,
       "Can't use file name " + (dir_ / "blocked.$$$").string() + "."},
      {"not a database", not_a_database, false, btree::kErrNotDatabase,
       "Error " + std::to_string(btree::kErrNotDatabase) + " opening database " + not_a_database +
           "."},
      {"another version", other_version, false, -1, "Invalid database version."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Otherwise a line of an earlier case could satisfy Logged, and the cases that expect no line
    // would fail.
    view_.ListClear(res::IDC_LOG_LIST);
    EXPECT_EQ(Run(c.compact, c.path), c.result);
    if (c.line.empty()) {
      EXPECT_EQ(lines_, std::vector<std::string>{});
    } else {
      EXPECT_TRUE(Logged(c.line)) << ::testing::PrintToString(lines_);
    }
  }
  // These calls bypass Run, which supplies a context itself and replaces an empty path with
  // source_.
  btree::EngineContext context = 1;
  EXPECT_EQ(rbd_rebuild(nullptr, source_.c_str(), 0), -2);
  EXPECT_EQ(rbd_rebuild(&context, nullptr, 0), -2);
  EXPECT_EQ(rbd_rebuild(&context, "", 0), -2);
}

TEST_F(RebuildProcedureTest, CompactWithAnUnreadableRoot) {
  MakeSample(source_, 2000);
  std::unique_ptr<btree::Database> db;
  ASSERT_EQ(btree::Database::Open(source_, false, &db), btree::kOk);
  uint32_t root = db->pager().fields().root;
  // The database is released before its file is changed underneath it.
  db.reset();
  std::vector<uint8_t> node = ReadNode(source_, root);
  node[500] ^= 0xFF;  // checksum no longer matches
  WriteNode(source_, root, node);
  EXPECT_EQ(Run(true), -10);
  EXPECT_TRUE(Logged("Error reading root node"));
  EXPECT_EQ(Run(false), 0) << "a rebuild does not need the root";
}

// The highest record is 99, so the next number must be at least 100: 50 is raised with a warning,
// 100 fits, and 120 is kept silently. A wrong count of 5 is replaced by the 99 records found.
TEST_F(RebuildProcedureTest, HeaderWarnings) {
  struct Case {
    int32_t next_record;
    int32_t record_count;
    std::vector<std::string> warnings;
    int32_t new_next;
  };
  // 99 records numbered 1..99.
  const Case cases[] = {
      {50, 99, {"WARNING: next record number in output file set to 100"}, 100},
      {100, 99, {}, 100},
      {120, 5, {"WARNING: record count in output file set to 99, old value 5"}, 120},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.next_record);
    // Each case starts from a new file, so patched header values do not carry over.
    fs::remove(source_);
    view_.ListClear(res::IDC_LOG_LIST);
    MakeSample(source_, 99);
    PatchBytes(source_, 238, &c.next_record, 4);
    PatchBytes(source_, 262, &c.record_count, 4);
    ASSERT_EQ(Run(false), 0);
    std::vector<std::string> warnings;
    for (const std::string& l : lines_) {
      // Searching backwards from position 0 can match only at the start of the line.
      if (l.rfind("WARNING", 0) == 0) warnings.push_back(l);
    }
    EXPECT_EQ(warnings, c.warnings);
    std::unique_ptr<btree::Database> db;
    ASSERT_EQ(btree::Database::Open(temporary_, false, &db), btree::kOk);
    EXPECT_EQ(db->next_record(), c.new_next);
    EXPECT_EQ(db->record_count(), 99);
  }
}

TEST_F(RebuildProcedureTest, CancelEndsWithZeroAndClosesBothFiles) {
  MakeSample(source_, 500);
  channel::CancelEvent.Set();
  EXPECT_EQ(Run(false), 0);
  // The event outlives the run and would cancel the next one as well.
  channel::CancelEvent.Reset();
  EXPECT_EQ(CountLines("WARNING"), 0);
  EXPECT_TRUE(fs::exists(temporary_)) << "the caller deletes it";
  std::unique_ptr<btree::Database> db;
  EXPECT_EQ(btree::Database::Open(source_, true, &db), btree::kOk) << "source closed";
  db.reset();
  EXPECT_EQ(btree::Database::Open(temporary_, true, &db), btree::kOk) << "new file closed";
}

TEST_F(RebuildProcedureTest, EveryAllocationFailureIsReportedAndNothingLeaks) {
  MakeSample(source_, 300);
  for (long n = 1; n <= 40; ++n) {
    SCOPED_TRACE(n);
    view_.ListClear(res::IDC_LOG_LIST);
    // Taken before the failure is armed; the same number must be outstanding after the run,
    // whether it failed or not.
    long before = os::MemAllocOutstanding();
    os::MemAllocFailAt(n);
    int32_t rc = Run(false);
    os::MemAllocFailAt(0);
    EXPECT_TRUE(rc == 0 || rc == -34 || rc == -1) << rc;
    // A result of 0 is accepted too, and then no message is required. A failed run must report the
    // shortage exactly once, which holds only because the list is cleared in each round.
    if (rc != 0) {
      EXPECT_EQ(CountLines("Out of memory."), 1);
    }
    EXPECT_EQ(os::MemAllocOutstanding(), before);
  }
}

}  // namespace
}  // namespace zem::rebuild
