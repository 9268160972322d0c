/*
 * Checks the progress text and the node count as plain functions, then drives JobProgress through
 * the command sequences of a job. The tests pass their own time points, so elapsed times are exact
 * and nothing waits. Each expected value is either the full new title or nullopt for no change.
 */
#include "app/job_progress.h"

#include <gtest/gtest.h>

#include "app/window_messages.h"
#include "channel/progress_commands.h"

namespace zem::app {
namespace {

TEST(ProgressTextTest, PercentAndTimeLeft) {
  struct Case {
    std::int64_t done, total;
    double elapsed;
    const char* want;
  };
  // The time left is elapsed * (total - done) / done. For 1 of 1000 after 5 s that is 4995 s,
  // which is 83 whole minutes or 1 h 23 min.
  const Case kCases[] = {
      {0, 1000, 0, "0%"},
      {0, 1000, 30, "0%"},      // no rate yet
      {250, 1000, 0.5, "25%"},  // too early for a rate
      {250, 1000, 10, "25%, 30 s left"},
      {100, 1000, 20, "10%, 3 min 00 s left"},
      {1, 1000, 5, "0%, 1 h 23 min left"},
      {999, 1000, 999, "99%, 1 s left"},
      {1000, 1000, 40, "100%, 0 s left"},
      {1200, 1000, 40, "100%, 0 s left"},  // a node beyond the count found at Go!
      {-3, 1000, 40, "0%"},
      {5, 0, 40, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(ProgressText(c.done, c.total, c.elapsed), c.want);
  }
}

TEST(ProgressTextTest, NodeCountOfSize) {
  EXPECT_EQ(NodeCountOfSize(0), 0);
  // The header region takes 8192 bytes and a node 1024, so a bare header has no nodes and the odd
  // 100 bytes below add none.
  EXPECT_EQ(NodeCountOfSize(8192), 0);
  EXPECT_EQ(NodeCountOfSize(8192 + 1024), 1);
  EXPECT_EQ(NodeCountOfSize(8192 + 1024 * 3 + 100), 3);
}

TEST(JobProgressTest, NodeStageShowsScaleAfterTitleThenTitleReturns) {
  using std::chrono::seconds;
  const JobProgress::Clock::time_point t0{};
  JobProgress progress;
  progress.Start("Rebuild a.dat -> b.dat", 1000);
  EXPECT_EQ(progress.OnCommand(channel::CMD_SET_COUNTER1, 10, t0), std::nullopt)
      << "no scale before the node stage";
  EXPECT_EQ(progress.OnCommand(channel::CMD_NODE_PHASE, 0, t0), std::nullopt);
  EXPECT_EQ(progress.OnCommand(channel::CMD_SET_COUNTER1, 0, t0), "Rebuild a.dat -> b.dat - 0%");
  EXPECT_EQ(progress.OnCommand(channel::CMD_SET_COUNTER1, 0, t0), std::nullopt) << "unchanged";
  // The second counter never changes the title, even though time has passed.
  EXPECT_EQ(progress.OnCommand(channel::CMD_SET_COUNTER2, 50, t0 + seconds(10)), std::nullopt);
  EXPECT_EQ(progress.OnCommand(channel::CMD_SET_COUNTER1, 250, t0 + seconds(10)),
            "Rebuild a.dat -> b.dat - 25%, 30 s left");
  EXPECT_EQ(progress.OnCommand(channel::CMD_RECORD_PHASE, 0, t0 + seconds(40)),
            "Rebuild a.dat -> b.dat");
  EXPECT_EQ(progress.OnCommand(channel::CMD_SET_COUNTER1, 20, t0 + seconds(41)), std::nullopt)
      << "the record stage's counters are no node numbers";
  // CMD_RECORD_PHASE has already restored the title, so the job's end has nothing left to change.
  EXPECT_EQ(progress.OnCommand(kCmdJobFinished, 0, t0 + seconds(50)), std::nullopt);
}

TEST(JobProgressTest, EveryEndOfTheNodeStageRestoresTheTitle) {
  for (int end : {channel::CMD_SCHEMA_PHASE, channel::CMD_RECORD_PHASE, channel::CMD_CLEAR_STATUS,
                  kCmdJobFinished}) {
    SCOPED_TRACE(end);
    JobProgress progress;
    progress.Start("Merge a.dat -> b.dat", 10);
    // The same time point here and at the counter gives 0 s elapsed, so the title has a percentage
    // but no time left.
    progress.OnCommand(channel::CMD_NODE_PHASE, 0, {});
    EXPECT_EQ(progress.OnCommand(channel::CMD_SET_COUNTER1, 5, {}), "Merge a.dat -> b.dat - 50%");
    EXPECT_EQ(progress.OnCommand(end, 0, {}), "Merge a.dat -> b.dat");
  }
}

TEST(JobProgressTest, UnknownNodeCountShowsNoScale) {
  JobProgress progress;
  progress.Start("Compact a.dat", 0);
  progress.OnCommand(channel::CMD_NODE_PHASE, 0, {});
  // A count of 0 keeps the node stage off, so the base title stays and CMD_CLEAR_STATUS has
  // nothing to restore.
  EXPECT_EQ(progress.OnCommand(channel::CMD_SET_COUNTER1, 5, {}), std::nullopt);
  EXPECT_EQ(progress.OnCommand(channel::CMD_CLEAR_STATUS, 0, {}), std::nullopt);
}

}  // namespace
}  // namespace zem::app
