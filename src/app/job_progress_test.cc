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

using std::chrono::seconds;
const JobProgress::Clock::time_point t0{};

// A rebuild with its transfer: the percentage and the time left run over
// the whole job, and the title returns at its end.
TEST(JobProgressTest, RebuildShowsTheWholeJob) {
  JobProgress progress;
  progress.Start("Rebuild a.dat -> b.dat", {true, 1000, false, true}, t0);
  const std::string t = "Rebuild a.dat -> b.dat - ";
  struct Step {
    int id;
    std::intptr_t value;
    int at_second;
    std::optional<std::string> title;
  };
  const Step steps[] = {
      {channel::CMD_SET_COUNTER1, 10, 0, std::nullopt},  // no stage yet
      {channel::CMD_NODE_PHASE, 0, 0, std::nullopt},
      {channel::CMD_SET_COUNTER1, 500, 10, t + "22%, 34 s left"},  // half the nodes: 45% / 2
      {channel::CMD_SET_COUNTER2, 50, 10, std::nullopt},           // leaves: not the scale here
      {channel::CMD_SET_COUNTER1, 1000, 20, t + "45%, 24 s left"},
      {channel::CMD_SCHEMA_PHASE, 0, 20, std::nullopt},  // the transfer starts where nodes end
      {channel::CMD_RECORD_SCALE, 4000, 20, std::nullopt},
      {channel::CMD_RECORD_PHASE, 0, 20, std::nullopt},
      {channel::CMD_SET_COUNTER1, 2000, 25, t + "62%, 15 s left"},  // 45% + 35% / 2
      {channel::CMD_FINISH_STEP, 1, 30, t + "80%, 8 s left"},
      {channel::CMD_FINISH_STEP, 3, 36, t + "92%, 3 s left"},
      {channel::CMD_FINISH_STEP, 4, 38, t + "99%, 0 s left"},
      {kCmdJobFinished, 0, 39, "Rebuild a.dat -> b.dat"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.id);
    EXPECT_EQ(progress.OnCommand(step.id, step.value, t0 + seconds(step.at_second)), step.title);
  }
}

TEST(JobProgressTest, EachPlanScalesItsOwnStages) {
  struct Case {
    const char* name;
    JobPlan plan;
    int id;
    std::intptr_t value;
    std::string want;  // after the title
  };
  const Case cases[] = {
      // A merge is all transfer and finishing.
      {"merge half way", {false, 0, false, true}, channel::CMD_SET_COUNTER1, 500, "30%"},
      // A compact counts the leaves it has done, not the node it reads.
      {"compact by leaves", {true, 100, true, true}, channel::CMD_SET_COUNTER2, 50, "22%"},
      {"compact node number", {true, 100, true, true}, channel::CMD_SET_COUNTER1, 90, ""},
      // Without a transfer the node stage is nearly all of the job.
      {"nodes only", {true, 100, false, false}, channel::CMD_SET_COUNTER1, 50, "47%"},
      // A node beyond the count found at Go! holds the stage at its end.
      {"past the count", {true, 100, false, true}, channel::CMD_SET_COUNTER1, 150, "45%"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JobProgress progress;
    progress.Start("T", c.plan, t0);
    if (c.plan.node_stage) {
      progress.OnCommand(channel::CMD_NODE_PHASE, 0, t0);
    } else {
      progress.OnCommand(channel::CMD_SCHEMA_PHASE, 0, t0);
      progress.OnCommand(channel::CMD_RECORD_SCALE, 1000, t0);
      progress.OnCommand(channel::CMD_RECORD_PHASE, 0, t0);
    }
    const auto title = progress.OnCommand(c.id, c.value, t0);
    EXPECT_EQ(title.value_or("T"), c.want.empty() ? "T" : "T - " + c.want);
  }
}

TEST(JobProgressTest, UnknownScalesShowNoPercentageButTheJobEndStillRestoresTheTitle) {
  JobProgress progress;
  progress.Start("Compact a.dat", {true, 0, true, false}, t0);
  progress.OnCommand(channel::CMD_NODE_PHASE, 0, t0);
  EXPECT_EQ(progress.OnCommand(channel::CMD_SET_COUNTER2, 5, t0), std::nullopt);
  EXPECT_EQ(progress.OnCommand(channel::CMD_RECORD_PHASE, 0, t0), std::nullopt);
  EXPECT_EQ(progress.OnCommand(channel::CMD_SET_COUNTER1, 5, t0), std::nullopt)
      << "no record scale was posted";
  EXPECT_EQ(progress.OnCommand(channel::CMD_FINISH_STEP, 2, t0), "Compact a.dat - 97%");
  EXPECT_EQ(progress.OnCommand(channel::CMD_CLEAR_STATUS, 0, t0), "Compact a.dat");
}

}  // namespace
}  // namespace zem::app
