// Jobs on damaged files and in awkward places: every record that survives
// comes back, every loss is counted, and no job that lost or doubted data
// ends as done.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "channel/channel_test_support.h"
#include "job/job_outcome.h"
#include "job/job_runner.h"
#include "job/job_test_support.h"
#include "platform/btree/coding.h"
#include "platform/btree/database.h"
#include "platform/btree/file_format.h"
#include "platform/btree/node.h"
#include "platform/os/file_ops.h"
#include "rebuild/rebuild_test_support.h"
#include "resources/resource_ids.h"
#include "settings/job_paths.h"
#include "settings/rebuild_settings.h"

namespace zem::job {
namespace {

namespace fs = std::filesystem;
using rebuild::testing::FileBytes;
using namespace settings;
using rebuild::testing::ClassifyNodes;
using rebuild::testing::MakeSample;
using rebuild::testing::ReadNode;
using rebuild::testing::ReadRecords;
using rebuild::testing::Records;
using rebuild::testing::RecordsInLeaf;
using rebuild::testing::WriteNode;

// A leaf in the middle of the file that holds record entries.
uint32_t RecordLeaf(const std::string& path) {
  std::vector<uint32_t> internal, leaves;
  ClassifyNodes(path, &internal, &leaves);
  // The search starts at the middle leaf and runs towards the end, so with 9 leaves it tries
  // indexes 4 to 8. Leaves without records, such as those holding only index entries, are passed
  // over. If the second half has none, the result is kNoNode.
  for (std::size_t i = leaves.size() / 2; i < leaves.size(); ++i) {
    if (!RecordsInLeaf(path, leaves[i]).empty()) return leaves[i];
  }
  return btree::kNoNode;
}

// A file of one table without a unique index: a merge would add its records
// a second time.
Records MakeLog(const std::string& path, int n) {
  using namespace btree;
  std::unique_ptr<Database> db;
  EXPECT_EQ(Database::Create(path, CreateOptions{}, &db), kOk);
  Table t;
  t.name = "events";
  t.columns = {{"at", kKeyInt32}, {"what", kKeyText}};
  // The index allows duplicates, which is what lets a merge insert the same rows again instead of
  // updating them.
  t.indexes = {{1, {0}, false}};
  EXPECT_EQ(db->CreateTable(&t), kOk);
  Records records;
  for (int i = 0; i < n; ++i) {
    Record r;
    r.table_id = t.id;
    // The indexed value repeats every seven records: events 0, 7 and 14 all get 0. The text stays
    // distinct, so records can still be told apart.
    r.values = {int64_t(i % 7), "event " + std::to_string(i)};
    // Insert fills in r.number, which is then the key in the map. The copy must therefore be
    // stored after the call, not before.
    EXPECT_EQ(db->Insert(t.id, r.values, &r.number), kOk);
    records[r.number] = r;
  }
  EXPECT_EQ(db->Close(), kOk);
  return records;
}

// The leaf that holds the catalog rows (key 248).
uint32_t CatalogLeaf(const std::string& path) {
  std::vector<uint32_t> internal, leaves;
  ClassifyNodes(path, &internal, &leaves);
  for (uint32_t n : leaves) {
    std::vector<uint8_t> node = ReadNode(path, n);
    btree::NodeLayout layout;
    // A leaf whose layout does not parse is skipped, so the search also gets past nodes it cannot
    // read.
    if (!layout.Parse(node.data())) continue;
    for (int i = 0; i < layout.count(); ++i) {
      // One catalog entry is enough: the first leaf that has one is returned, even if other kinds
      // of entries share it. That is why a caller that destroys this leaf also has to count the
      // records in it.
      if (layout.entry(node.data(), i)[btree::kEntryKeyNumber] == btree::kKeyCatalogRows) return n;
    }
  }
  return btree::kNoNode;
}

// Fixture that runs one job at a time on files in the test's folder. A test makes and damages
// source_, calls Run, then checks the outcome, the files and the log lines that Run left in
// lines_. Settings, paths, the cancel event and the test hooks are shared by the whole process, so
// Run sets what it needs and TearDown takes the hooks out again.
class JobDataSafetyTest : public channel::testing::ChannelTest {
 protected:
  void SetUp() override {
    ChannelTest::SetUp();
    source_ = (dir_ / "clients.dat").string();
    backup_ = (dir_ / "client01.dat").string();
    destination_ = (dir_ / "out.dat").string();
    // This must stay the name TemporaryNameOf gives for source_: "clients.dat" loses its extension
    // and gets "$$$". The tests look here for a leftover temporary file and build a collision with
    // it.
    temporary_ = (dir_ / "clients.$$$").string();
  }
  void TearDown() override {
    // Both hooks outlive a test. The test with the throwing stage leaves its function installed
    // and relies on this line, as does any test that stops early.
    SetRebuildFunctionForTesting(nullptr);
    os::SetFolderSyncFailureForTesting(false);
    ChannelTest::TearDown();
  }

  // Runs a job on the fixture's paths and returns its result code. With replace the destination is
  // left empty and the back-up name is given, without it the other way round. The code alone does
  // not tell a full success from one with losses; for that, tests read LastOutcome().end.
  unsigned Run(ActionId action, bool replace, bool transfer, bool rebuild_nodes = true) {
    RebuildSettings.Action = action;
    RebuildSettings.Replace = replace;
    RebuildSettings.RebuildNodes = rebuild_nodes;
    RebuildSettings.TransferSchema = 1;
    RebuildSettings.TransferRecords = transfer;
    SourcePath = source_;
    DestinationPath = replace ? "" : destination_;
    BackupPath = replace ? backup_ : "";
    // Clears a cancel left by an earlier run. For the same reason a test that wants a cancel
    // pending at the start cannot go through Run and has to write the settings itself.
    channel::CancelEvent.Reset();
    unsigned rc = testing::RunJobFromSettings();
    // The job's messages are drained into the view first; the log list read on the next line would
    // otherwise miss lines still waiting in the channel.
    channel::testing::DrainAll(view_);
    lines_ = view_.Lines(res::IDC_LOG_LIST);
    return rc;
  }

  bool LoggedStart(const std::string& prefix) const {
    for (const std::string& l : lines_) {
      // rfind with position 0 can match only at the start of the line, so this is a prefix test.
      // Text further along a line does not count.
      if (l.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }

  std::string source_, backup_, destination_, temporary_;
  std::vector<std::string> lines_;
};

TEST_F(JobDataSafetyTest, ASoundFileEndsDone) {
  for (ActionId action : {ACTION_REBUILD, ACTION_COMPACT}) {
    SCOPED_TRACE(action);
    // Both actions use the same names, so the files of the first pass are removed; otherwise the
    // second would start with a destination already present.
    fs::remove(source_);
    fs::remove(destination_);
    Records original = MakeSample(source_, 2000, 4);
    EXPECT_EQ(Run(action, false, action == ACTION_REBUILD), 0u);
    EXPECT_EQ(testing::LastOutcome().end, JobEnd::kDone) << ::testing::PrintToString(lines_);
    EXPECT_EQ(testing::LastOutcome().node_stage.found_records, int32_t(original.size()));
    EXPECT_FALSE(LoggedStart("Finished with losses"));
    EXPECT_EQ(ReadRecords(destination_), original);
  }
}

// Each damage leaves a result with every record that survived, and the job
// says what it lost.
TEST_F(JobDataSafetyTest, DamageEndsDoneWithLossesAndNamesTheLoss) {
  // One kind of damage and the job to run on it. `damage` also sets `line` to the start of the log
  // line that must report it, which can include the number of the node it picked.
  struct Case {
    const char* name;
    ActionId action;
    bool transfer;
    // Damages the source; returns the records the result can no longer hold.
    std::function<std::vector<int32_t>(const std::string&, std::string* line)> damage;
  };
  auto flip_data_byte = [](const std::string& path, std::string* line) {
    uint32_t leaf = RecordLeaf(path);
    std::vector<uint8_t> node = ReadNode(path, leaf);
    // Inside the first entry's bytes, not resealed; two bytes, as one alone
    // the checksum names and the node stage puts right.
    node[btree::kNodeKeyArea + 40] ^= 0x01;
    node[btree::kNodeKeyArea + 41] ^= 0x01;
    WriteNode(path, leaf, node);
    *line = "Node " + std::to_string(leaf) + " failed its checksum";
    return std::vector<int32_t>{};  // the records are taken, but doubtful
  };
  auto cut_inside_a_node = [](const std::string& path, std::string* line) {
    std::vector<uint32_t> internal, leaves;
    ClassifyNodes(path, &internal, &leaves);
    uint32_t last = leaves.back();
    // The record numbers are read before the cut, since afterwards the leaf can no longer be read
    // whole. The same order holds in break_a_leaf.
    std::vector<int32_t> lost = RecordsInLeaf(path, last);
    EXPECT_EQ(::truncate(path.c_str(), off_t(btree::NodeOffset(last) + 500)), 0);
    *line = "WARNING: record count in output file set to";
    return lost;
  };
  auto break_a_leaf = [](const std::string& path, std::string* line) {
    uint32_t leaf = RecordLeaf(path);
    std::vector<int32_t> lost = RecordsInLeaf(path, leaf);
    std::vector<uint8_t> node = ReadNode(path, leaf);
    btree::Store16(node.data() + btree::kNodeKeyCount, 200);  // more than a node holds
    // Resealing makes the checksum match the altered node, so the impossible key count is what
    // gives the leaf away and not a checksum error. flip_data_byte leaves this step out on
    // purpose.
    btree::SealNode(node.data());
    WriteNode(path, leaf, node);
    *line = "Bad node: " + std::to_string(leaf);
    return lost;
  };
  const Case cases[] = {
      {"rebuild, two flipped data bytes", ACTION_REBUILD, true, flip_data_byte},
      {"rebuild, file cut inside a node", ACTION_REBUILD, true, cut_inside_a_node},
      {"rebuild, a broken leaf", ACTION_REBUILD, true, break_a_leaf},
      // The compacted file holds index entries of the lost records: it is
      // transferred instead of being moved into place.
      {"compact, a broken leaf", ACTION_COMPACT, false, break_a_leaf},
      {"compact, two flipped data bytes", ACTION_COMPACT, false, flip_data_byte},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& p : {source_, destination_, temporary_}) fs::remove(p);
    Records original = MakeSample(source_, 3000);
    std::string line;
    std::vector<int32_t> lost = c.damage(source_, &line);
    // Taken after the damage: the job must leave the source exactly as damaged, not as first made.
    std::string damaged = FileBytes(source_);

    EXPECT_EQ(Run(c.action, false, c.transfer), 0u) << ::testing::PrintToString(lines_);
    const JobOutcome& o = testing::LastOutcome();
    EXPECT_EQ(o.end, JobEnd::kDoneWithLosses);
    EXPECT_TRUE(LoggedStart(line)) << line << " in " << ::testing::PrintToString(lines_);
    EXPECT_TRUE(LoggedStart("Finished with losses: ")) << ::testing::PrintToString(lines_);
    // `original` must still be complete here, because the header counts the records from before
    // the damage. The lost ones are erased only after these two checks.
    EXPECT_EQ(o.node_stage.header_records, int32_t(original.size()));
    EXPECT_EQ(o.node_stage.missing_records(), int32_t(lost.size()));

    for (int32_t n : lost) original.erase(n);
    std::vector<std::string> findings;
    Records result = ReadRecords(destination_, &findings);
    // The message is evaluated only when the expectation fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(findings.empty()) << findings.front();
    // The expected line tells the kinds of damage apart: "Node 12 failed its checksum" starts with
    // "Node ", while "Bad node: 12" and the record count warning do not.
    if (line.rfind("Node ", 0) == 0) {
      // The flipped bytes changed a value: every record is there, one differs.
      EXPECT_EQ(result.size(), original.size());
      EXPECT_EQ(o.node_stage.checksum_nodes.size(), 1u);
      EXPECT_GT(o.node_stage.doubtful_records, 0);
    } else {
      EXPECT_EQ(result, original);
    }
    EXPECT_EQ(FileBytes(source_), damaged) << "the source is only read";
    EXPECT_FALSE(fs::exists(temporary_));
  }
}

TEST_F(JobDataSafetyTest, ADestroyedCatalogLeafIsRestoredFromTheMirror) {
  Records original = MakeSample(source_, 3000);
  uint32_t leaf = CatalogLeaf(source_);
  ASSERT_NE(leaf, btree::kNoNode);
  std::vector<int32_t> lost = RecordsInLeaf(source_, leaf);
  // Overwrites the whole node, checksum and key count included, so nothing in the leaf can be used
  // and the table description has to come from elsewhere.
  WriteNode(source_, leaf, std::vector<uint8_t>(btree::kNodeSize, 0xA5));

  EXPECT_EQ(Run(ACTION_REBUILD, true, true), 0u) << ::testing::PrintToString(lines_);
  EXPECT_TRUE(LoggedStart("Description of table 1 restored from the catalog mirror."))
      << ::testing::PrintToString(lines_);
  // Only the records that lay in the destroyed leaf itself are gone.
  for (int32_t n : lost) original.erase(n);
  // With replace the result takes the source's name, so the rebuilt records are read from source_.
  EXPECT_EQ(ReadRecords(source_), original);
  const JobOutcome& o = testing::LastOutcome();
  EXPECT_EQ(o.node_stage.missing_records(), int32_t(lost.size()));
  // The leaf may have held catalog rows and no records. Then nothing is lost and the job ends as
  // done, although a description had to be restored.
  EXPECT_EQ(o.end, lost.empty() ? JobEnd::kDone : JobEnd::kDoneWithLosses);
}

TEST_F(JobDataSafetyTest, RecordsWithoutAnyTableDescriptionFailTheJobAndKeepTheRebuiltFile) {
  MakeSample(source_, 3000);
  WriteNode(source_, CatalogLeaf(source_), std::vector<uint8_t>(btree::kNodeSize, 0xA5));
  rebuild::testing::PatchBytes(source_, off_t(btree::kHdrCatalogMirror),
                               std::string(64, '\x5a').data(), 64);  // the mirror too
  std::string bytes = FileBytes(source_);

  EXPECT_NE(Run(ACTION_REBUILD, true, true), 0u);
  EXPECT_TRUE(LoggedStart("No table description survived: ")) << ::testing::PrintToString(lines_);
  const JobOutcome& o = testing::LastOutcome();
  EXPECT_EQ(o.end, JobEnd::kFailed);
  EXPECT_EQ(FileBytes(source_), bytes) << "the source is back, untouched";
  EXPECT_FALSE(fs::exists(backup_));
  // An assertion, because the next check needs a real path to look for.
  ASSERT_FALSE(o.kept_file.empty());
  EXPECT_TRUE(fs::exists(o.kept_file)) << "kept for an expert";
  EXPECT_GT(o.node_stage.found_records, 0);
}

TEST_F(JobDataSafetyTest, AConfirmedReplaceReplacesTheDestination) {
  for (ActionId action : {ACTION_REBUILD, ACTION_COMPACT}) {
    SCOPED_TRACE(action);
    for (const std::string& p : {source_, destination_}) fs::remove(p);
    // The table has no unique index, so a job that merged by mistake would show up as 240 records
    // instead of 120.
    Records original = MakeLog(source_, 120);
    fs::copy_file(source_, destination_);  // the operator agreed to replace it
    EXPECT_EQ(Run(action, false, action == ACTION_REBUILD), 0u) << ::testing::PrintToString(lines_);
    EXPECT_EQ(ReadRecords(destination_), original) << "no record added a second time";
    EXPECT_EQ(testing::LastOutcome().end, JobEnd::kDone);
  }
}

TEST_F(JobDataSafetyTest, AMergeStillMerges) {
  Records original = MakeLog(source_, 30);
  fs::copy_file(source_, destination_);
  EXPECT_EQ(Run(ACTION_MERGE, false, true, false), 0u) << ::testing::PrintToString(lines_);
  // Every record is inserted again for want of a unique index: 30 in the source and 30 in its copy
  // give 60.
  EXPECT_EQ(ReadRecords(destination_).size(), 2 * original.size());
}

TEST_F(JobDataSafetyTest, ACancelAskedForBeforeTheJobStartsIsNotLost) {
  MakeSample(source_, 300);
  std::string bytes = FileBytes(source_);
  RebuildSettings.Action = ACTION_REBUILD;
  RebuildSettings.Replace = 1;
  RebuildSettings.RebuildNodes = 1;
  RebuildSettings.TransferRecords = 1;
  SourcePath = source_;
  DestinationPath.clear();
  BackupPath = backup_;
  // Set before the job starts, so a job that cleared the event on its way in would run to the end
  // and change the source.
  channel::CancelEvent.Set();
  testing::RunJobFromSettings();
  EXPECT_EQ(testing::LastOutcome().end, JobEnd::kCancelled);
  EXPECT_FALSE(channel::CancelEvent.IsSet()) << "the job clears the cancel at its end";
  EXPECT_EQ(FileBytes(source_), bytes);
}

// Stands in for the node stage. It has the stage's signature and leaves only by the exception, so
// it needs no return value.
int32_t Throws(btree::EngineContext*, const rebuild::NodeStageRequest&, rebuild::NodeStageCounts*) {
  throw std::runtime_error("injected");
}

TEST_F(JobDataSafetyTest, AnExceptionInAStageFailsTheJobAndMovesTheBackUpBack) {
  MakeSample(source_, 300);
  std::string bytes = FileBytes(source_);
  SetRebuildFunctionForTesting(&Throws);
  EXPECT_NE(Run(ACTION_REBUILD, true, true), 0u);
  EXPECT_TRUE(LoggedStart("The job stopped on an unexpected error (injected)."))
      << ::testing::PrintToString(lines_);
  EXPECT_EQ(testing::LastOutcome().end, JobEnd::kFailed);
  EXPECT_EQ(FileBytes(source_), bytes);
  EXPECT_FALSE(fs::exists(backup_));
  // The controls must be usable again after the exception too, not just after a normal end.
  EXPECT_TRUE(view_.IsEnabled(res::IDC_CONFIGURE));
}

TEST_F(JobDataSafetyTest, AFailedFolderSyncAfterAMoveDeletesNothing) {
  // Without a rebuild or a transfer the job moves the source itself: the
  // destination is then the only copy of the data.
  Records original = MakeSample(source_, 200);
  os::SetFolderSyncFailureForTesting(true);
  // All three switches are off, which makes the job a plain move. The failed sync must end in a
  // warning and result code 0, with the data at the destination.
  EXPECT_EQ(Run(ACTION_REBUILD, false, false, false), 0u) << ::testing::PrintToString(lines_);
  os::SetFolderSyncFailureForTesting(false);
  EXPECT_TRUE(LoggedStart("Warning: ")) << ::testing::PrintToString(lines_);
  EXPECT_EQ(ReadRecords(destination_), original);
  EXPECT_FALSE(fs::exists(source_));
}

TEST_F(JobDataSafetyTest, TemporaryNameCollisionsAreRefusedBeforeAnythingIsTouched) {
  struct Case {
    const char* name;
    std::string source;
    std::string destination;
    bool replace;
    std::string backup;
  };
  // A name that already ends in "$$$" is its own temporary name: stripping and appending the
  // extension gives "x.$$$" again. The back-up "x01.$$$" collides in the same way, because with
  // replace the node stage works on the back-up.
  const std::string dollar = (dir_ / "x.$$$").string();
  const Case cases[] = {
      {"the source is named like its temporary file", dollar, destination_, false, ""},
      {"the back-up is named like its temporary file", dollar, "", true,
       (dir_ / "x01.$$$").string()},
      {"the destination is named like the temporary file", source_, temporary_, false, ""},
  };
  // The loop overwrites the members that Run reads, so their first values are kept here and put
  // back at the start of each case.
  const std::string fixture_source = source_, fixture_destination = destination_;
  const std::string fixture_backup = backup_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    source_ = fixture_source;
    destination_ = fixture_destination;
    backup_ = c.backup.empty() ? fixture_backup : c.backup;
    for (const std::string& p : {source_, destination_, temporary_, dollar, backup_}) fs::remove(p);
    MakeSample(c.source, 100);
    // Only the last case gets a destination file of its own. It lies at the temporary name, where
    // the job would delete it if the collision went unnoticed.
    if (!c.destination.empty() && c.destination != destination_) MakeSample(c.destination, 10);
    std::string source_bytes = FileBytes(c.source);
    std::string destination_bytes = c.destination.empty() ? "" : FileBytes(c.destination);
    source_ = c.source;
    destination_ = c.destination.empty() ? destination_ : c.destination;
    EXPECT_NE(Run(ACTION_REBUILD, c.replace, true), 0u);
    EXPECT_TRUE(LoggedStart("The temporary file ")) << ::testing::PrintToString(lines_);
    EXPECT_EQ(FileBytes(c.source), source_bytes);
    if (!c.destination.empty()) {
      EXPECT_EQ(FileBytes(c.destination), destination_bytes);
    }
    // No back-up means that the refusal came before the source was moved to its new name.
    EXPECT_FALSE(fs::exists(backup_));
  }
}

}  // namespace
}  // namespace zem::job
