/*
 * Runs whole jobs on real database files and checks the return code, the log lines and the files
 * left on disk. A test makes a sample source in the fixture's directory, may damage it or put
 * other files beside it, then calls the fixture's RunJob. That helper writes the shared settings
 * and job paths, runs the job, drains the channel into the test view and gathers the log in
 * lines_, so the view and lines_ mean something only after it. Tests that need paths other than
 * Prepare's call Prepare themselves, change a path and run the job directly. Settings, paths and
 * the cancel event outlive a job, which is why most tests end by checking that they were handed
 * back.
 */
#include "job/job_runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "channel/channel_test_support.h"
#include "channel/log_line_split.h"
#include "channel/progress_commands.h"
#include "job/job_outcome.h"
#include "job/job_test_support.h"
#include "job/salvage_report.h"
#include "job/transfer_stage.h"
#include "platform/btree/coding.h"
#include "platform/btree/database.h"
#include "platform/btree/node.h"
#include "rebuild/rebuild_procedure.h"
#include "rebuild/rebuild_test_support.h"
#include "resources/resource_ids.h"
#include "settings/job_paths.h"
#include "settings/rebuild_settings.h"

namespace zem::job {
namespace {

namespace fs = std::filesystem;
using rebuild::testing::FileBytes;
using namespace settings;
using rebuild::testing::MakeSample;
using rebuild::testing::ReadRecords;
using rebuild::testing::Records;

// The tests fill this by position, so {ACTION_REBUILD, true} means a rebuild with Replace and
// leaves the other three fields true. Four of the fields are bools: changing their order would
// still compile and would quietly turn the cases into different jobs.
struct Options {
  ActionId action = ACTION_REBUILD;
  bool replace = false;
  bool rebuild_nodes = true;
  bool transfer_schema = true;
  bool transfer_records = true;
};

class JobRunnerTest : public channel::testing::ChannelTest {
 protected:
  void SetUp() override {
    ChannelTest::SetUp();
    source_ = (dir_ / "clients.dat").string();
    backup_ = (dir_ / "client01.dat").string();
    destination_ = (dir_ / "out.dat").string();
    // A job's temporary file takes the stem of the file the node stage reads. Without Replace that
    // is the source, giving clients.$$$; under Replace the source has already been renamed to
    // client01.dat, giving client01.$$$.
    temporary_ = (dir_ / "clients.$$$").string();
    backup_temporary_ = (dir_ / "client01.$$$").string();
  }

  // Fills the settings and paths as the configuration dialog would.
  void Prepare(const Options& o) {
    RebuildSettings.Action = o.action;
    RebuildSettings.Replace = o.replace;
    RebuildSettings.RebuildNodes = o.rebuild_nodes;
    RebuildSettings.TransferSchema = o.transfer_schema;
    RebuildSettings.TransferRecords = o.transfer_records;
    SourcePath = source_;
    // Either the destination or the back-up is set and the other is emptied, so no path from an
    // earlier run in the same test stays behind. Under Replace the result takes the source's own
    // name.
    DestinationPath = o.replace ? "" : destination_;
    BackupPath = o.replace ? backup_ : "";
  }

  // Inside the fixture this name hides the job's own RunJob. The log is read after the drain
  // because what the job reports reaches the view through the channel. lines_ is replaced on each
  // run, but the list in the view is not emptied here.
  unsigned RunJob(const Options& o) {
    Prepare(o);
    unsigned rc = testing::RunJobFromSettings();
    channel::testing::DrainAll(view_);
    lines_ = channel::JoinLogEntries(view_.Lines(res::IDC_LOG_LIST));
    return rc;
  }

  // Matches a whole line exactly, wherever it stands in the log. Tests that care about order or
  // know just the start of a line search lines_ themselves.
  bool Logged(const std::string& line) const {
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
  }

  // What every job leaves behind, whatever its outcome.
  void ExpectHandedBack() {
    // Go stays disabled and Configure enabled, in keeping with the job paths being empty: a
    // further job has to be configured first.
    EXPECT_FALSE(view_.IsEnabled(res::IDC_GO));
    EXPECT_FALSE(view_.IsEnabled(res::IDC_CANCEL_JOB));
    EXPECT_TRUE(view_.IsEnabled(res::IDC_CONFIGURE));
    EXPECT_TRUE(view_.IsEnabled(res::IDCANCEL));
    EXPECT_EQ(view_.GetText(res::IDC_STATUS_LABEL1), "");
    // The record stage's counter reset is posted by its handler and may come
    // after the final clear when the whole job was queued before a drain.
    for (int counter : {res::IDC_COUNTER1, res::IDC_COUNTER2}) {
      std::string text = view_.GetText(counter);
      EXPECT_TRUE(text.empty() || text == "       0") << text;
    }
    EXPECT_EQ(view_.GetText(res::IDC_TABLE_GROUP), "");
    EXPECT_TRUE(SourcePath.empty() && DestinationPath.empty() && BackupPath.empty());
    // The event is shared between jobs, so a Cancel meant for this one must not be left set for
    // the next.
    EXPECT_FALSE(channel::CancelEvent.IsSet());
    // Both possible temporary names are checked, so the caller need not say whether the job ran
    // with Replace.
    EXPECT_FALSE(fs::exists(temporary_));
    EXPECT_FALSE(fs::exists(backup_temporary_));
  }

 public:
  // Public because the arrange functions of the failure cases reach these paths through a plain
  // JobRunnerTest&, which protected access would not allow from a test's derived class.
  std::string source_, backup_, destination_, temporary_, backup_temporary_;
  std::vector<std::string> lines_;
};

TEST_F(JobRunnerTest, RebuildWithReplaceKeepsTheOldFileAsBackUp) {
  Records original = MakeSample(source_, 3000, 5);
  // Taken before the job, since Replace renames this very file. The back-up must equal it byte for
  // byte, while the rebuilt source is compared by its records, as a rebuild may lay the nodes out
  // differently.
  std::string old_bytes = FileBytes(source_);
  EXPECT_EQ(RunJob({ACTION_REBUILD, true}), 0u);
  EXPECT_EQ(ReadRecords(source_), original);
  EXPECT_EQ(FileBytes(backup_), old_bytes);
  // The line is checked at its start and its end; what stands between them is left open.
  EXPECT_TRUE(lines_.front().starts_with("Job started ")) << lines_.front();
  EXPECT_TRUE(lines_.front().ends_with(": Rebuild of " + source_ + " in place, back-up " + backup_))
      << lines_.front();
  EXPECT_EQ(lines_[1], "Re-building file " + source_);
  EXPECT_EQ(lines_[2], "Back-up file name -- " + backup_);
  EXPECT_TRUE(Logged("Total of " + std::to_string(original.size()) + " records read, " +
                     std::to_string(original.size()) +
                     " records transferred for whole database..."));
  ExpectHandedBack();
}

TEST_F(JobRunnerTest, SuccessfulJobsWithoutReplace) {
  // source_stays is false where the job moves the source file itself, so that nothing may remain
  // under its name.
  struct Case {
    const char* name;
    Options options;
    bool source_stays;
  };
  // With transfer_records false, the finished file is moved to the destination instead of being
  // read record by record. If rebuild_nodes is false as well, as in the last case, there is no
  // rebuilt file and the source itself is what moves.
  const Case cases[] = {
      {"rebuild and transfer", {ACTION_REBUILD, false, true, true, true}, true},
      {"compact and move", {ACTION_COMPACT, false, true, true, false}, true},
      {"rebuild and move", {ACTION_REBUILD, false, true, true, false}, true},
      {"transfer without rebuild", {ACTION_REBUILD, false, false, true, true}, true},
      {"move the source itself", {ACTION_REBUILD, false, false, true, false}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one directory, so each starts without the files of the one before. Removing
    // a file that does not exist is not an error.
    fs::remove(source_);
    fs::remove(destination_);
    Records original = MakeSample(source_, 800, 4);
    std::string old_bytes = FileBytes(source_);
    EXPECT_EQ(RunJob(c.options), 0u) << ::testing::PrintToString(lines_);
    EXPECT_EQ(ReadRecords(destination_), original);
    if (c.source_stays) {
      EXPECT_EQ(FileBytes(source_), old_bytes);
    } else {
      EXPECT_FALSE(fs::exists(source_));
    }
    ExpectHandedBack();
  }
}

TEST_F(JobRunnerTest, ReplaceWithoutRebuildOrTransferMovesBackAndForth) {
  MakeSample(source_, 100);
  std::string old_bytes = FileBytes(source_);
  EXPECT_EQ(RunJob({ACTION_REBUILD, true, false, false, false}), 0u);
  // The job's own lines, then the result block: the file moved back, so
  // there is no back-up to name.
  ASSERT_GE(lines_.size(), 5u);
  EXPECT_TRUE(lines_.front().starts_with("Job started ")) << lines_.front();
  // The sizes are whole KiB, rounded down by the shift: 10000 bytes would show as 9. Both figures
  // come from old_bytes because the file is only renamed and renamed back.
  EXPECT_EQ(
      std::vector<std::string>(lines_.begin() + 1, lines_.begin() + 5),
      std::vector<std::string>(
          {"Re-building file " + source_, "Back-up file name -- " + backup_, "Result: done.",
           "Result file (" + std::to_string(old_bytes.size() >> 10) + " KiB, the source had " +
               std::to_string(old_bytes.size() >> 10) + " KiB): " + source_}));
  EXPECT_TRUE(lines_.back().starts_with("Elapsed time: ")) << lines_.back();
  // The opening line, the four compared above and the elapsed time make six, so no further line
  // can have slipped in before the last.
  EXPECT_EQ(lines_.size(), 6u) << ::testing::PrintToString(lines_);
  EXPECT_EQ(FileBytes(source_), old_bytes);
  EXPECT_FALSE(fs::exists(backup_));
  ExpectHandedBack();
}

TEST_F(JobRunnerTest, FailuresRecoverAndNeverLoseTheSource) {
  struct Case {
    const char* name;
    Options options;
    // Called after the sample is made and before the files' bytes are noted, so any damage or
    // extra file it makes is part of the state the job must preserve. Null where the sample is
    // used as it is.
    std::function<void(JobRunnerTest&)> arrange;
    std::vector<std::string> expected_lines;  // each must appear, in this order
    bool destination_kept;                    // an existing destination stays byte-for-byte
  };
  // Looks up the root's node number, closes the database, then changes the node in the file
  // directly. The XOR with 0xFF alters the byte whatever it held. A failed ASSERT in here leaves
  // only this lambda, not the test.
  auto corrupt_root = [](JobRunnerTest& t) {
    std::unique_ptr<btree::Database> db;
    ASSERT_EQ(btree::Database::Open(t.source_, false, &db), btree::kOk);
    uint32_t root = db->pager().fields().root;
    db.reset();
    std::vector<uint8_t> node = rebuild::testing::ReadNode(t.source_, root);
    node[600] ^= 0xFF;
    rebuild::testing::WriteNode(t.source_, root, node);
  };
  auto existing_destination = [](JobRunnerTest& t) { std::ofstream(t.destination_) << "mine"; };
  auto taken_backup = [](JobRunnerTest& t) { std::ofstream(t.backup_) << "someone's"; };
  const std::vector<Case> cases = {
      {"back-up name taken",
       {ACTION_REBUILD, true},
       taken_backup,
       {"Error moving file " + source_ + " to " + backup_ + ".", "Error transferring data..."},
       false},
      {"a failed compact leaves an existing destination alone",
       {ACTION_COMPACT, false, true, true, false},
       [&](JobRunnerTest& t) {
         corrupt_root(t);
         existing_destination(t);
       },
       {"Error reading root node", "Error transferring data..."},
       true},
      {"rebuild fails with -10 under Replace",
       {ACTION_COMPACT, true, true, true, true},
       corrupt_root,
       {"Error reading root node",
        "Error code -10, please contact your Marvane Systems Engineer for details.",
        "Error transferring data...",
        "Total of 0 records read, 0 records transferred for whole database..."},
       false},
      {"incorrect action",
       {ActionId(999), true},
       nullptr,
       {"Incorrect action ID 999", "Error transferring data..."},
       false},
      {"merge into a database without the table",
       {ACTION_MERGE, false, true, false, true},
       [](JobRunnerTest& t) {
         // An empty database has no table 'clients', and this case runs with transfer_schema
         // false, so the record transfer finds nowhere to put its records.
         std::unique_ptr<btree::Database> db;
         ASSERT_EQ(btree::Database::Create(t.destination_, btree::CreateOptions{}, &db),
                   btree::kOk);
         ASSERT_EQ(db->Close(), btree::kOk);
       },
       {"Error transferring schema for table 'clients'...", "Transfer interrupted...",
        "Error transferring data..."},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& p : {source_, backup_, destination_, temporary_}) fs::remove(p);
    // Every case expects "Error transferring data...", so lines left from the previous case could
    // satisfy this one by mistake.
    view_.ListClear(res::IDC_LOG_LIST);
    Records original = MakeSample(source_, 500);
    if (c.arrange) c.arrange(*this);
    std::string source_bytes = FileBytes(source_);
    std::string backup_bytes = fs::exists(backup_) ? FileBytes(backup_) : "";
    std::string destination_bytes = fs::exists(destination_) ? FileBytes(destination_) : "";
    EXPECT_NE(RunJob(c.options), 0u);
    // Each search starts just after the previous match: a line found at index 2 makes the next
    // search begin at 3. A missing line leaves the position alone, so the lines after it are still
    // checked.
    std::size_t at = 0;
    for (const std::string& line : c.expected_lines) {
      auto it = std::find(lines_.begin() + long(at), lines_.end(), line);
      EXPECT_NE(it, lines_.end()) << line << " in " << ::testing::PrintToString(lines_);
      if (it != lines_.end()) at = std::size_t(it - lines_.begin()) + 1;
    }
    EXPECT_EQ(FileBytes(source_), source_bytes) << "the source is back under its own name";
    // Empty bytes stand for no back-up before the job. A back-up that was there must be untouched,
    // and otherwise the failed job must not leave one.
    if (!backup_bytes.empty()) {
      EXPECT_EQ(FileBytes(backup_), backup_bytes);
    } else {
      EXPECT_FALSE(fs::exists(backup_));
    }
    if (c.destination_kept) {
      // Without Replace, a destination that is not marked as kept must be gone after the failure.
      // Under Replace no destination path is set, so there is nothing to check.
      EXPECT_EQ(FileBytes(destination_), destination_bytes);
    } else if (!c.options.replace) {
      EXPECT_FALSE(fs::exists(destination_));
    }
    ExpectHandedBack();
  }
}

TEST_F(JobRunnerTest, ARebuiltFileThatDoesNotVerifyIsTransferredInstead) {
  MakeSample(source_, 3000);
  std::vector<uint32_t> internal, leaves;
  rebuild::testing::ClassifyNodes(source_, &internal, &leaves);
  // A leaf that loses its records: the rebuilt file keeps index entries for them.
  for (uint32_t n : leaves) {
    // Empty leaves are passed over, since damaging one would lose no records; the first leaf that
    // has some is changed and the loop ends.
    if (rebuild::testing::RecordsInLeaf(source_, n).empty()) continue;
    std::vector<uint8_t> node = rebuild::testing::ReadNode(source_, n);
    btree::Store16(node.data() + btree::kNodeKeyCount, 200);
    // Sealed again after the edit, so the damage lies in what the node says rather than in its
    // checksum, unlike the spoiled nodes in the other tests.
    btree::SealNode(node.data());
    rebuild::testing::WriteNode(source_, n, node);
    break;
  }
  std::string bytes = FileBytes(source_);
  // These options ask for a move, so the transfer seen in the log comes from the failed
  // verification. The return code is still 0; the loss shows in the outcome's end value.
  EXPECT_EQ(RunJob({ACTION_REBUILD, false, true, true, false}), 0u);
  std::string prefix = "The file " + temporary_ + " does not verify clean";
  EXPECT_TRUE(std::any_of(lines_.begin(), lines_.end(), [&](const std::string& l) {
    return l.rfind(prefix, 0) == 0;
  })) << ::testing::PrintToString(lines_);
  EXPECT_TRUE(Logged("The records of " + temporary_ + " are transferred into " + destination_ +
                     " instead."));
  // The transfer derived every index key anew: the result is sound.
  std::vector<std::string> findings;
  EXPECT_FALSE(ReadRecords(destination_, &findings).empty());
  // The message is evaluated only when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(findings.empty()) << findings.front();
  EXPECT_EQ(testing::LastOutcome().end, JobEnd::kDoneWithLosses);
  EXPECT_EQ(FileBytes(source_), bytes);
  ExpectHandedBack();
}

TEST_F(JobRunnerTest, LeftoversOfAnInterruptedJobAreRemovedAndNamedFirst) {
  Records original = MakeSample(source_, 300);
  // An earlier Replace job killed after its result was in place (client01.dat
  // is its back-up, client01.$$$ its node stage's file) and one killed while
  // copying into the source; beside them, a file of the operator's.
  std::ofstream(backup_) << "an earlier back-up";
  // The second name and the operator's file share the prefix ".clients.dat.copy-" and differ in
  // what follows, so a clean-up that went by the prefix alone would delete the operator's file and
  // fail below.
  const std::vector<std::string> leftovers = {backup_temporary_,
                                              (dir_ / ".clients.dat.copy-Ab3dE9").string()};
  for (const std::string& path : leftovers) std::ofstream(path) << "half written";
  const std::string operators = (dir_ / ".clients.dat.copy-notes.txt").string();
  std::ofstream(operators) << "mine";
  Prepare({ACTION_REBUILD, true});
  // Prepare names client01.dat, which is taken here, so the path is replaced before the run. The
  // fixture's RunJob would call Prepare again and undo this. The leftover client01.$$$ must
  // therefore be found although this job's back-up has another name.
  BackupPath = (dir_ / "client02.dat").string();  // the first free back-up name
  EXPECT_EQ(testing::RunJobFromSettings(), 0u);
  channel::testing::DrainAll(view_);
  lines_ = channel::JoinLogEntries(view_.Lines(res::IDC_LOG_LIST));
  ASSERT_GE(lines_.size(), 2u) << ::testing::PrintToString(lines_);
  // Compared as a set: the two removals must be the first two lines, in either order.
  EXPECT_EQ(std::set<std::string>(lines_.begin(), lines_.begin() + 2),
            std::set<std::string>({"Removed a file left by an interrupted job: " + leftovers[0],
                                   "Removed a file left by an interrupted job: " + leftovers[1]}));
  for (const std::string& path : leftovers) EXPECT_FALSE(fs::exists(path)) << path;
  EXPECT_EQ(FileBytes(operators), "mine");
  EXPECT_EQ(FileBytes(backup_), "an earlier back-up");
  EXPECT_EQ(ReadRecords(source_), original);
  EXPECT_EQ(ReadRecords((dir_ / "client02.dat").string()), original);
  ExpectHandedBack();
}

// Spoils every internal node's key area, leaving the leaves whole: each one
// then fails its checksum. Returns how many there were.
int SpoilInternalNodes(const std::string& path) {
  // Opened for both reading and writing, which keeps the existing content; the nodes are changed
  // in place.
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  std::vector<uint8_t> node(btree::kNodeSize);
  int spoiled = 0;
  // Walks the file node by node from 0 and stops at the first node that cannot be read in full,
  // which is how the end of the file is noticed.
  for (uint32_t n = 0;
       file.seekg(std::streamoff(btree::NodeOffset(n))) &&
       file.read(reinterpret_cast<char*>(node.data()), std::streamsize(node.size()));
       ++n) {
    const uint16_t level = btree::NodeLevel(node.data());
    // Level 0 is a leaf. Leaves and free nodes are neither changed nor counted, so the return
    // value is the number of checksum failures a job should report.
    if (level == 0 || level == btree::kLevelFree) continue;
    node[100] ^= 0x5A;  // two bytes: more than the checksum can put right
    node[200] ^= 0x5A;
    // The read has moved the file position past this node, and a file stream needs a seek between
    // reading and writing. The seek at the top of the loop does the same for the way back.
    file.seekp(std::streamoff(btree::NodeOffset(n)));
    file.write(reinterpret_cast<const char*>(node.data()), std::streamsize(node.size()));
    ++spoiled;
  }
  return spoiled;
}

// Ten lines per kind of node, then one that counts the rest and points to
// the salvage report, which the job writes beside rebuild.log although no
// record was lost, so that the pointer holds.
TEST_F(JobRunnerTest, NodeLinesBeyondTenArePointedToTheSalvageReport) {
  MakeSample(source_, 30000);
  const int spoiled = SpoilInternalNodes(source_);
  // With ten or fewer spoiled nodes there would be no line counting the rest, and the checks below
  // would prove nothing.
  ASSERT_GT(spoiled, 10);
  // Kept outside the fixture's RunJob, so the request is set before the call and put back to its
  // default straight after it.
  testing::ReportWanted() = SalvageReportRequest{"", dir_.string(), ""};
  EXPECT_EQ(RunJob({ACTION_REBUILD, false}), 0u);
  testing::ReportWanted() = SalvageReportRequest{};
  const auto node_lines = std::count_if(lines_.begin(), lines_.end(), [](const std::string& l) {
    return l.starts_with("Node ") && l.ends_with(" failed its checksum.");
  });
  EXPECT_EQ(node_lines, 10);
  // With 12 spoiled nodes, for example, ten get a line of their own and this one says "... and 2
  // more".
  EXPECT_TRUE(Logged("... and " + std::to_string(spoiled - 10) +
                     " more nodes failed their checksum; the salvage report lists every node."))
      << ::testing::PrintToString(lines_);
  const std::string report = testing::LastOutcome().report_path;
  ASSERT_FALSE(report.empty());
  EXPECT_TRUE(Logged("Salvage report: " + report));
  std::ifstream in(report);
  int listed = 0;
  for (std::string line; std::getline(in, line);) {
    listed += line.find("\"kind\":\"node\"") != std::string::npos ? 1 : 0;
  }
  // The report must hold every spoiled node, including the ten already named in the log.
  EXPECT_EQ(listed, spoiled);
}

TEST_F(JobRunnerTest, ReplaceWithoutABackUpNameIsRefused) {
  MakeSample(source_, 50);
  std::string bytes = FileBytes(source_);
  Prepare({ACTION_REBUILD, true});
  // Prepare fills in a back-up name under Replace, so it is cleared afterwards and the job is run
  // without the fixture's RunJob.
  BackupPath.clear();
  // This is -1 as a 16-bit result, zero-extended to unsigned; comparing with -1 itself would fail.
  EXPECT_EQ(testing::RunJobFromSettings(), 0xFFFFu);
  channel::testing::DrainAll(view_);
  EXPECT_EQ(view_.Lines(res::IDC_LOG_LIST).front(),
            "No back-up name for " + source_ + ": the source is left as it is.");
  EXPECT_EQ(FileBytes(source_), bytes);
  ExpectHandedBack();
}

// Presses Cancel, as the operator would, once the rebuild has begun.
int32_t RebuildCancelledAtOnce(btree::EngineContext* context,
                               const rebuild::NodeStageRequest& request,
                               rebuild::NodeStageCounts* counts) {
  // Set before the real procedure starts, so the cancel is already pending when the rebuild begins
  // and the test does not depend on timing.
  channel::CancelEvent.Set();
  return rebuild::RebuildIndexTree(context, request, counts);
}

TEST_F(JobRunnerTest, CancelDuringTheRebuildStageLeavesThingsAsTheyWere) {
  MakeSample(source_, 2000);
  std::string old_bytes = FileBytes(source_);
  SetRebuildFunctionForTesting(&RebuildCancelledAtOnce);
  unsigned rc = RunJob({ACTION_REBUILD, true});
  // The replacement applies to any later job in the process too, so it is withdrawn right after
  // the run.
  SetRebuildFunctionForTesting(nullptr);
  // A cancelled job returns 0 just as a successful one does; the log line and the outcome's end
  // value are what tell them apart.
  EXPECT_EQ(rc, 0u);
  EXPECT_TRUE(Logged("Transfer interrupted..."));
  EXPECT_FALSE(Logged("Error transferring data..."));
  EXPECT_EQ(FileBytes(source_), old_bytes) << "the source is back under its own name";
  EXPECT_FALSE(fs::exists(backup_));
  EXPECT_FALSE(fs::exists(backup_temporary_)) << "the temporary file is removed";
  EXPECT_EQ(testing::LastOutcome().end, JobEnd::kCancelled);
  EXPECT_FALSE(channel::CancelEvent.IsSet());
}

}  // namespace
}  // namespace zem::job
