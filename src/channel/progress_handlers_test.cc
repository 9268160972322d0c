/*
 * Exercises the receiving end against the fixture's in-memory view, mostly by posting through the
 * normal sending functions, draining, and comparing control texts, list lines or recorded
 * operations. DrainAll repeats until a drain finds nothing, so items posted by the handlers
 * themselves, such as counter resets and the close report, are applied before the checks. Where
 * HandleProgressCommand is called directly, the test can also see what happens before a drain. The
 * log file tests write to a real rebuild.log, or to /dev/full to make the close fail.
 */
#include "channel/progress_handlers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "channel/channel_test_support.h"
#include "channel/message_channel.h"
#include "channel/progress_commands.h"
#include "resources/resource_ids.h"

namespace zem::channel {
namespace {

using res::IDC_CANCEL_JOB;
using res::IDC_COUNTER1;
using res::IDC_COUNTER2;
using res::IDC_GO;
using res::IDC_LOG_LIST;
using res::IDC_STATUS_LABEL1;
using res::IDC_STATUS_LABEL2;
using res::IDC_TABLE_GROUP;
using testing::ChannelTest;
using testing::DrainAll;

// Builds an entry as the view records it: verb, control id and argument, with a space between
// them. An empty argument leaves the second space at the end, as in the enable and disable
// entries.
std::string Op(const char* what, int id, const std::string& argument) {
  return std::string(what) + " " + std::to_string(id) + " " + argument;
}

// The list holds `lines_before` lines when one more arrives.
struct ScrollCase {
  int lines_before;
  std::vector<std::string> ops;
};

class LogLineScrollTest : public ChannelTest, public ::testing::WithParamInterface<ScrollCase> {};

TEST_P(LogLineScrollTest, ScrollsToTheNewLineAndKeepsTheNewest600) {
  for (int i = 0; i < GetParam().lines_before; ++i) view_.ListAdd(IDC_LOG_LIST, "old");
  // Forgets the adds that filled the list, so only what the new line causes is compared.
  view_.ClearOps();
  LogPrintf("new\n");
  DrainAll(view_);
  EXPECT_EQ(view_.ops(), GetParam().ops);
  EXPECT_EQ(view_.Lines(IDC_LOG_LIST).back(), "new");
}

// An empty list gets no scroll. With 599 lines the new one is the 600th and nothing is dropped;
// with 600 it has index 600, is scrolled to first, and then the line at index 0 goes.
INSTANTIATE_TEST_SUITE_P(
    ListSizes, LogLineScrollTest,
    ::testing::Values(ScrollCase{0, {Op("add", IDC_LOG_LIST, "new")}},
                      ScrollCase{1, {Op("add", IDC_LOG_LIST, "new"), Op("top", IDC_LOG_LIST, "1")}},
                      ScrollCase{599,
                                 {Op("add", IDC_LOG_LIST, "new"), Op("top", IDC_LOG_LIST, "599")}},
                      ScrollCase{600,
                                 {Op("add", IDC_LOG_LIST, "new"), Op("top", IDC_LOG_LIST, "600"),
                                  Op("delete", IDC_LOG_LIST, "0")}}));

TEST_F(ChannelTest, ListKeepsTheNewest600AndTheFileEveryLine) {
  OpenLog();
  std::string file;
  for (int i = 1; i <= 601; ++i) {
    LogPrintf("line %d\n", i);
    file += "line " + std::to_string(i) + "\n";
  }
  DrainAll(view_);
  const std::vector<std::string> lines = view_.Lines(IDC_LOG_LIST);
  ASSERT_EQ(lines.size(), 600u);
  EXPECT_EQ(lines.front(), "line 2");
  EXPECT_EQ(lines.back(), "line 601");
  EXPECT_EQ(ReadLog(), file);
}

TEST_F(ChannelTest, NothingToDoChangesNothing) {
  view_.ListAdd(IDC_LOG_LIST, "kept");
  view_.ClearOps();
  // The result tells whether the id is a progress command, not whether there was anything to do,
  // so an ignored null block still gives true.
  EXPECT_TRUE(HandleProgressCommand(view_, CMD_LOG_LINE, 0));
  EXPECT_TRUE(HandleProgressCommand(view_, CMD_CLOSE_LOG, 0));  // no LogFile open
  EXPECT_FALSE(HandleProgressCommand(view_, IDC_GO, 0));        // not a progress command
  EXPECT_TRUE(view_.ops().empty());
  EXPECT_TRUE(MainWindowQueue().Empty());
  EXPECT_EQ(LogFile.load(), nullptr);
}

TEST_F(ChannelTest, CloseLogSeparatesJobsAndReportsInTheListOnly) {
  OpenLog();
  LogPrintf("first\n");
  LogPrintf("last line\n");
  PostCommand(CMD_CLOSE_LOG);
  // The close report is posted while the close is being handled, so a single drain would leave it
  // in the queue.
  DrainAll(view_);

  EXPECT_EQ(LogFile.load(), nullptr);
  // Four line feeds follow "last line": its own and the three written by the close. The report is
  // not in the file because LogFile is already null when its line is handled.
  EXPECT_EQ(ReadLog(), "first\nlast line\n\n\n\n");
  const std::vector<std::string> expected = {"first", "last line",
                                             "The log file was closed successfully"};
  EXPECT_EQ(view_.Lines(IDC_LOG_LIST), expected);

  // The next job appends after the three empty lines.
  OpenLog();
  LogPrintf("second job\n");
  PostCommand(CMD_CLOSE_LOG);
  DrainAll(view_);
  // OpenLog opens in append mode, so the first job's text stays in front.
  EXPECT_EQ(ReadLog(), "first\nlast line\n\n\n\nsecond job\n\n\n\n");
}

TEST_F(ChannelTest, FailedCloseIsReportedAndForgetsTheFile) {
  // Writes to /dev/full fail with "no space", so the close cannot flush.
  std::FILE* full = std::fopen("/dev/full", "w");
  if (full == nullptr) GTEST_SKIP() << "/dev/full is not available";
  // From here on the stream belongs to the channel: the close handler closes it, or the fixture's
  // reset if the test stops earlier, so the test must not call fclose itself.
  LogFile = full;
  LogPrintf("written nowhere\n");
  PostCommand(CMD_CLOSE_LOG);
  DrainAll(view_);
  // fclose gives up the stream even when it reports an error, so a pointer kept for a second try
  // would be invalid.
  EXPECT_EQ(LogFile.load(), nullptr);
  const std::vector<std::string> expected = {"written nowhere", "The log file was not closed"};
  EXPECT_EQ(view_.Lines(IDC_LOG_LIST), expected);
}

struct CounterCase {
  std::int32_t value;
  const char* text;
};

class CounterTest : public ChannelTest, public ::testing::WithParamInterface<CounterCase> {};

TEST_P(CounterTest, ShowsTheValueRightAlignedIn8) {
  PostCounter1(GetParam().value);
  PostCounter2(GetParam().value);
  DrainAll(view_);
  EXPECT_EQ(view_.GetText(IDC_COUNTER1), GetParam().text);
  EXPECT_EQ(view_.GetText(IDC_COUNTER2), GetParam().text);
}

// The width of 8 pads but does not cut: 1234 gets four leading spaces, 12345678 fills the field
// exactly, and 123456789 and the smallest 32-bit value run past it in full.
INSTANTIATE_TEST_SUITE_P(Values, CounterTest,
                         ::testing::Values(CounterCase{1234, "    1234"},
                                           CounterCase{-5, "      -5"}, CounterCase{0, "       0"},
                                           CounterCase{12345678, "12345678"},
                                           CounterCase{123456789, "123456789"},
                                           CounterCase{INT32_MIN, "-2147483648"}));

struct StageCase {
  const char* name;
  int command;
  // "old" here means that the command must leave the table title as it was.
  const char* group;
  const char* label1;
  const char* label2;
  // Expected in both counters after the drain; "       0" is a zero padded to 8 characters.
  const char* counters;
  bool counters_posted;  // reset through the queue rather than set at once
};

class StageTest : public ChannelTest, public ::testing::WithParamInterface<StageCase> {};

TEST_P(StageTest, SetsTheStatusArea) {
  const StageCase& c = GetParam();
  for (int id :
       {IDC_TABLE_GROUP, IDC_STATUS_LABEL1, IDC_STATUS_LABEL2, IDC_COUNTER1, IDC_COUNTER2}) {
    // No stage command writes this text, so finding it later proves that a control was left alone.
    view_.SetText(id, "old");
  }
  // Called directly rather than posted, so that the state between the handler and the next drain
  // can be seen.
  EXPECT_TRUE(HandleProgressCommand(view_, c.command, 0));
  // The node and record stages only queue their zeros; the old numbers stay visible until the
  // drain below.
  if (c.counters_posted) {
    EXPECT_EQ(view_.GetText(IDC_COUNTER1), "old");
    EXPECT_EQ(view_.GetText(IDC_COUNTER2), "old");
  }
  DrainAll(view_);
  EXPECT_EQ(view_.GetText(IDC_TABLE_GROUP), c.group);
  EXPECT_EQ(view_.GetText(IDC_STATUS_LABEL1), c.label1);
  EXPECT_EQ(view_.GetText(IDC_STATUS_LABEL2), c.label2);
  EXPECT_EQ(view_.GetText(IDC_COUNTER1), c.counters);
  EXPECT_EQ(view_.GetText(IDC_COUNTER2), c.counters);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, StageTest,
    ::testing::Values(StageCase{"Node", CMD_NODE_PHASE, "old", "Transferring node",
                                "Nodes transferred", "       0", true},
                      StageCase{"Schema", CMD_SCHEMA_PHASE, "old", "Transferring schema...", "", "",
                                false},
                      StageCase{"Record", CMD_RECORD_PHASE, "old", "Records read",
                                "Records transferred", "       0", true},
                      StageCase{"Clear", CMD_CLEAR_STATUS, "", "", "", "", false}),
    [](const ::testing::TestParamInfo<StageCase>& info) { return std::string(info.param.name); });

// The first drain takes the phase, 20 and 19 together. The phase handler posts its two zeros
// behind them, and the second drain applies these last. Zeros set at once by the handler would be
// overwritten by 20 and 19.
TEST_F(ChannelTest, CounterResetArrivesAfterCountersAlreadyQueued) {
  PostCommand(CMD_RECORD_PHASE);
  PostCounter1(20);
  PostCounter2(19);
  DrainAll(view_);
  EXPECT_EQ(view_.GetText(IDC_COUNTER1), "       0");
  EXPECT_EQ(view_.GetText(IDC_COUNTER2), "       0");
}

// Enable, text and command items share one queue, so the counter lands between the two changes of
// IDC_CANCEL_JOB. Separate queues for each kind could not keep that order.
TEST_F(ChannelTest, ControlChangesAreAppliedInOrderWithCommands) {
  PostEnableControl(IDC_GO, false);
  PostEnableControl(IDC_CANCEL_JOB, true);
  PostControlText(IDC_TABLE_GROUP, "Customers");
  PostCounter1(3);
  PostEnableControl(IDC_CANCEL_JOB, false);
  DrainAll(view_);
  const std::vector<std::string> expected = {
      Op("disable", IDC_GO, ""), Op("enable", IDC_CANCEL_JOB, ""),
      Op("text", IDC_TABLE_GROUP, "Customers"), Op("text", IDC_COUNTER1, "       3"),
      Op("disable", IDC_CANCEL_JOB, "")};
  EXPECT_EQ(view_.ops(), expected);
}

TEST_F(ChannelTest, DrainHandsCommandsToTheWindowsDispatcher) {
  std::vector<std::pair<int, std::intptr_t>> seen;
  PostCounter1(8);
  PostEnableControl(IDC_GO, false);
  PostCommand(CMD_CLEAR_STATUS);
  // The count of 3 covers the enable item too, although the sink receives only the two commands.
  EXPECT_EQ(
      DrainPostedItems(view_, MainWindowQueue(),
                       [&seen](int id, std::intptr_t value) { seen.emplace_back(id, value); }),
      3u);
  const std::vector<std::pair<int, std::intptr_t>> expected = {{CMD_SET_COUNTER1, 8},
                                                               {CMD_CLEAR_STATUS, 0}};
  EXPECT_EQ(seen, expected);
  // Had HandleProgressCommand run as well, the counter and the emptied labels would be recorded
  // here; a sink replaces it and does not add to it.
  EXPECT_EQ(view_.ops(), std::vector<std::string>{Op("disable", IDC_GO, "")});
}

TEST_F(ChannelTest, DiscardFreesQueuedLines) {
  LogPrintf("one\ntwo\n");
  // Its value is a number, not an address, so the discard must drop this command without freeing
  // anything.
  PostCounter1(1);
  DiscardPostedItems(MainWindowQueue());
  EXPECT_TRUE(MainWindowQueue().Empty());
  // Compared here because the fixture's own reset discards the queue before it counts, and would
  // hide lines left behind.
  EXPECT_EQ(os::MemAllocOutstanding(), blocks_before_);
  EXPECT_TRUE(view_.ops().empty());
}

}  // namespace
}  // namespace zem::channel
