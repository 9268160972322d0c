/*
 * Checks the transfer stage against a scripted copy that stands in for the copy library, so each
 * test decides which reports arrive and in what order. A test fills `script`; Run() calls
 * RunTransferStage, which reaches ScriptedCopy through the replaced copy function, and that plays
 * each report to the block's callback. The tests then compare log lines and texts shown in the
 * view, TransferCounters, the callback's answers and the cancel event.
 */
#include "job/transfer_stage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "channel/channel_test_support.h"
#include "resources/resource_ids.h"
#include "settings/job_paths.h"
#include "settings/rebuild_settings.h"
#include "settings/settings_test_support.h"

namespace zem::job {
namespace {

using namespace dbcopy;

// One report the scripted copy makes, and what the callback answered.
struct Report {
  uint32_t phase;
  std::string table;
  uint16_t status = 0;
};

// Globals, because CopyFunction is a plain function pointer and can carry no state of its own.
std::vector<Report> script;
std::vector<int> answers;
std::vector<uint16_t> status_after;
uint32_t options_seen = 0;
int scripted_result = 0;

// Plays the whole script even when the callback answers 0, so tests can see how it treats reports
// after a cancel. RunTransferStage zeroed the block, so fields not set here, such as Replaced and
// Unplaced, stay 0.
int ScriptedCopy(CopyControlBlock* block) {
  options_seen = block->Options;
  for (const Report& r : script) {
    block->Phase = r.phase;
    block->TableName = r.table.c_str();
    block->Status = r.status;
    answers.push_back(block->Callback(block));
    status_after.push_back(block->Status);
  }
  return scripted_result;
}

std::vector<Report> Records(const std::string& table, int n, uint16_t status = 0) {
  return std::vector<Report>(n, Report{COPY_PHASE_RECORD, table, status});
}

class TransferStageTest : public channel::testing::ChannelTest {
 protected:
  void SetUp() override {
    ChannelTest::SetUp();
    settings::testing::ResetGlobals();
    script.clear();
    answers.clear();
    status_after.clear();
    scripted_result = 0;
    // RunTransferStage does not reset the counters; without this, totals and CurrentTable of an
    // earlier test would carry over.
    TransferCounters = TransferCountersRecord{};
    SetCopyFunctionForTesting(&ScriptedCopy);
    settings::RebuildSettings.TransferSchema = 1;
  }
  void TearDown() override {
    SetCopyFunctionForTesting(nullptr);
    settings::testing::ResetGlobals();
    ChannelTest::TearDown();
  }
  void Add(std::vector<Report> reports) {
    script.insert(script.end(), reports.begin(), reports.end());
  }
  uint16_t Run() {
    uint16_t rc = RunTransferStage("source.$$$", "destination.dat");
    channel::testing::DrainAll(view_);
    return rc;
  }
  std::vector<std::string> Lines() { return view_.Lines(res::IDC_LOG_LIST); }
  // The counter texts shown, in order.
  std::vector<std::string> CounterTexts() {
    std::vector<std::string> out;
    for (const std::string& op : view_.ops()) {
      // Both prefixes are 11 characters long, so substr(11) leaves the number with its padding.
      if (op.rfind("text 20004 ", 0) == 0 || op.rfind("text 20005 ", 0) == 0)
        out.push_back(op.substr(11));
    }
    return out;
  }
  int Posted(const std::string& op) {
    return int(std::count(view_.ops().begin(), view_.ops().end(), op));
  }
};

// 45 records pass the multiples 20 and 40 but end short of 60, so the last five show up only in
// the total. The script has no COPY_PHASE_FINISH report; the total comes from the CloseLastTable
// call after the copy returns.
TEST_F(TransferStageTest, OneTableOfFortyFiveRecords) {
  Add({{COPY_PHASE_INIT, ""}, {COPY_PHASE_SCHEMA, "clients"}});
  Add(Records("clients", 45));
  Add({{COPY_PHASE_CLEANUP, ""}});
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(Lines(), std::vector<std::string>({
                         "Source and destination files are sucessfully initialized...",
                         "Schema for table 'clients' transferred.",
                         "Transferring records for table 'clients'...",
                         "Total of 45 records read, 45 records transferred for table 'clients'...",
                     }));
  // The schema stage empties the counters; the 21st and 41st reports post 20
  // and 40; the record stage's zeros were posted by its handler, so they come
  // after everything the copy had queued before.
  EXPECT_EQ(CounterTexts(), std::vector<std::string>({"", "", "      20", "      20", "      40",
                                                      "      40", "       0", "       0"}));
  EXPECT_EQ(TransferCounters.TotalRead, 45);
  EXPECT_EQ(TransferCounters.TotalSkipped, 0);
  EXPECT_EQ(options_seen, 0x1Fu);
  EXPECT_EQ(Posted("text 1013 clients"), 1);
}

// A skipped record counts as read too: A has 3 read and 1 skipped, B has 4 read and 3 skipped,
// hence 7 and 4 in all. Status 9 matches none of the named errors and gets the general line.
TEST_F(TransferStageTest, TwoTablesAndSkippedRecords) {
  Add(Records("A", 2));
  Add({{COPY_PHASE_RECORD, "A", COPY_ERR_ADD}});
  Add({{COPY_PHASE_RECORD, "B", 9}});  // a later table's first report fails: skipped in B
  Add(Records("B", 1));
  Add({{COPY_PHASE_RECORD, "B", COPY_ERR_READ}, {COPY_PHASE_RECORD, "B", COPY_ERR_UPDATE}});
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(Lines(), std::vector<std::string>({
                         "Transferring records for table 'A'...",
                         "Error adding record. Record skipped...",
                         "Total of 3 records read, 2 records transferred for table 'A'...",
                         "Transferring records for table 'B'...",
                         "Bad record skipped...",
                         "Error reading record. Record skipped...",
                         "Error updating record. Record skipped...",
                         "Total of 4 records read, 1 records transferred for table 'B'...",
                     }));
  EXPECT_EQ(TransferCounters.TotalRead, 7);
  EXPECT_EQ(TransferCounters.TotalSkipped, 4);
  for (uint16_t s : status_after) EXPECT_EQ(s, 0) << "skipped reports are cleared";
  EXPECT_EQ(std::count(answers.begin(), answers.end(), 0), 0);
  // The record stage's labels arrive once.
  EXPECT_EQ(Posted("text 20002 Records read"), 1);
}

TEST_F(TransferStageTest, StopsAndCancels) {
  struct Case {
    const char* name;
    std::vector<Report> reports;
    bool cancels;
    std::vector<int> answers;
    std::vector<std::string> lines;
  };
  // The failing schema report itself is answered 1, but it sets CancelEvent; the record after it
  // gets 0 and starts no table, so no total is logged. Clean-up is exempt from the cancel and gets
  // 1.
  std::vector<Report> failing_schema = {
      {COPY_PHASE_SCHEMA, "A", 3}, {COPY_PHASE_RECORD, "A"}, {COPY_PHASE_CLEANUP, "", 1}};
  std::vector<Report> first_record_fails = {{COPY_PHASE_RECORD, "A", COPY_ERR_READ},
                                            {COPY_PHASE_CLEANUP, ""}};
  std::vector<Report> open_errors = {{COPY_PHASE_INIT, "", COPY_ERR_SOURCE_OPEN},
                                     {COPY_PHASE_INIT, "", COPY_ERR_DEST_OPEN},
                                     {COPY_PHASE_INIT, "", 77}};
  const Case cases[] = {
      {"failing schema cancels the job",
       failing_schema,
       true,
       {1, 0, 1},
       {"Error transferring schema for table 'A'...", "Error during clean up..."}},
      {"a failed first record is skipped, not a cancel",
       first_record_fails,
       false,
       {1, 1},
       {"Transferring records for table 'A'...", "Error reading record. Record skipped...",
        "Total of 1 records read, 0 records transferred for table 'A'..."}},
      {"open errors name the job's paths",
       open_errors,
       false,
       {1, 1, 1},
       {"Error opening source file /data/src.dat...",
        "Error opening destination file /data/dst.dat...", "Error during initialization..."}},
  };
  // The open errors print these settings, not the file names Run() hands to the stage.
  settings::SourcePath = "/data/src.dat";
  settings::DestinationPath = "/data/dst.dat";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script = c.reports;
    answers.clear();
    // The first case leaves the event set; the next one would then get 0 for its record.
    channel::CancelEvent.Reset();
    view_.ListClear(res::IDC_LOG_LIST);
    // The second case leaves CurrentTable at 'A'; carried into the third, it would add a total
    // line which that case does not expect.
    TransferCounters = TransferCountersRecord{};
    Run();
    EXPECT_EQ(answers, c.answers);
    EXPECT_EQ(Lines(), c.lines);
    EXPECT_EQ(channel::CancelEvent.IsSet(), c.cancels);
  }
}

// The cancel precedes the first report, so CurrentTable stays empty and closing the last table
// logs nothing.
TEST_F(TransferStageTest, CancelDuringRecordsStopsCountingButNotCleanUp) {
  channel::CancelEvent.Set();
  Add(Records("A", 2));
  Add({{COPY_PHASE_CLEANUP, ""}});
  Run();
  EXPECT_EQ(answers, std::vector<int>({0, 0, 1}));
  EXPECT_EQ(TransferCounters.TotalRead, 0);
  EXPECT_EQ(Lines(), std::vector<std::string>{});
}

TEST_F(TransferStageTest, MergeLeavesTheSchemaAlone) {
  settings::RebuildSettings.TransferSchema = 0;
  // Needs more than 16 bits to show the cut: the cast to uint16_t drops 0x10000 and leaves 0x0086.
  scripted_result = 0x10086;
  EXPECT_EQ(Run(), 0x0086) << "the low 16 bits of the library's result";
  // TransferSchema 0 adds kCopyNoSchema to the default options: 0x1F, as in the first test,
  // becomes 0x5F.
  EXPECT_EQ(options_seen, 0x5Fu);
  settings::RebuildSettings.TransferSchema = 1;
}

}  // namespace
}  // namespace zem::job
