/*
 * Follows log lines, counters and control texts from the posting call through MainWindowQueue() to
 * where they arrive. Some tests drain the queue into view_ and compare what the controls received;
 * the counter tests take the raw commands instead and compare ids and values. The queue,
 * CancelEvent and the allocation hook are shared by the whole process, so the order of arming,
 * posting and draining matters within a test. The last test adds a second thread and a notifier.
 */
#include "channel/message_channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "channel/channel_test_support.h"
#include "channel/command_queue.h"
#include "channel/progress_commands.h"
#include "platform/os/heap.h"
#include "resources/resource_ids.h"

namespace zem::channel {
namespace {

using res::IDC_COUNTER1;
using res::IDC_LOG_LIST;
using res::IDC_STATUS_LABEL1;
using res::IDC_TABLE_GROUP;
using testing::ChannelTest;
using testing::DrainAll;

// Cycles through 26 characters from `c`, so a lost, repeated or misplaced byte at a cut shows up
// in the comparison: with 'a', byte 127 is 'x'.
std::string Repeat(char c, int count, int start = 0) {
  std::string text;
  for (int i = 0; i < count; ++i) text += static_cast<char>(c + (start + i) % 26);
  return text;
}

// Takes every queued item, which must all be commands, as (id, value) pairs.
std::vector<std::pair<int, std::intptr_t>> TakeCommands() {
  std::vector<std::pair<int, std::intptr_t>> commands;
  for (const PostedItem& item : MainWindowQueue().TakeAll()) {
    // std::get throws on an enable or text item, which fails the test. The value of a CMD_LOG_LINE
    // would be a block that the caller has to free.
    const auto& command = std::get<PostedCommand>(item);
    commands.emplace_back(command.id, command.value);
  }
  return commands;
}

// The compiler cannot check a format behind c_str(); that is what lets a test
// hand a two-conversion format a single value.
const std::string kTwoLinesOneValue = "Source: %s\nStill: %s\n";

// `log` is a function because a variadic call with its arguments cannot be kept as data; one case
// may also make several calls.
struct LogCase {
  const char* name;
  std::function<void()> log;
  std::vector<std::string> lines;  // in the list and, each with "\n", in rebuild.log
};

class LogPrintfTest : public ChannelTest, public ::testing::WithParamInterface<LogCase> {};

TEST_P(LogPrintfTest, PostsOneLinePerPiece) {
  OpenLog();
  GetParam().log();
  DrainAll(view_);
  EXPECT_EQ(view_.Lines(IDC_LOG_LIST), GetParam().lines);
  std::string file;
  for (const std::string& line : GetParam().lines) file += line + "\n";
  EXPECT_EQ(ReadLog(), file);
}

// Spreads over three entries: 127 bytes, then 125 and 48 behind the two-byte indent.
const std::string k300 = Repeat('a', 300);

INSTANTIATE_TEST_SUITE_P(
    Pieces, LogPrintfTest,
    ::testing::Values(
        // The same format on every call: the format text is not consumed.
        LogCase{"LeadingAndTrailingLineFeed",
                [] {
                  LogPrintf("\nBad node: %ld\n", 7L);
                  LogPrintf("\nBad node: %ld\n", 9L);
                  LogPrintf("\nBad node: %ld\n", 12L);
                },
                {"Bad node: 7", "Bad node: 9", "Bad node: 12"}},
        LogCase{"EveryPieceStartsFromTheFirstValue",
                [] { LogPrintf(kTwoLinesOneValue.c_str(), "data.dat"); },
                {"Source: data.dat", "Still: data.dat"}},
        LogCase{"OnlyLineFeeds", [] { LogPrintf("\n\n\n"); }, {}},
        LogCase{"InnerEmptyPiecesAndNoFinalLineFeed",
                [] { LogPrintf("first %d\n\n\nsecond", 1); },
                {"first 1", "second"}},
        LogCase{"LongLineContinuesOnTheNextEntries",
                [] { LogPrintf("%s\n", k300.c_str()); },
                {k300.substr(0, 127), "  " + k300.substr(127, 125), "  " + k300.substr(252)}},
        LogCase{"ExactlyFitting127",
                [] { LogPrintf("%s\n", k300.substr(0, 127).c_str()); },
                {k300.substr(0, 127)}}),
    [](const ::testing::TestParamInfo<LogCase>& info) { return std::string(info.param.name); });

TEST_F(ChannelTest, OnlyLineFeedsTakeNoMemory) {
  // Arm the hook for the next allocation: if LogPrintf took a block, the hook
  // would be spent and the allocation below would succeed.
  os::MemAllocFailAt(1);
  LogPrintf("\n\n\n");
  EXPECT_TRUE(MainWindowQueue().Empty());
  void* block = os::MemAlloc(os::kMemMoveableZeroed, kLineBlockSize);
  EXPECT_EQ(block, nullptr);
  os::MemFree(block);
}

struct OutOfMemoryCase {
  long fail_at;
  std::vector<std::string> lines;
};

class LogPrintfOutOfMemoryTest : public ChannelTest,
                                 public ::testing::WithParamInterface<OutOfMemoryCase> {};

TEST_P(LogPrintfOutOfMemoryTest, DropsTheRestOfTheMessage) {
  // The message needs three blocks, as its empty piece takes none. With 2, "one" is posted, the
  // block for "two" fails and "three" is not tried.
  os::MemAllocFailAt(GetParam().fail_at);
  LogPrintf("one\n\ntwo\nthree\n");
  // With 4 the first message leaves the hook unspent; without this call the block for the next
  // message would be the fourth and fail.
  os::MemAllocFailAt(0);
  LogPrintf("next message\n");  // the job goes on
  DrainAll(view_);
  std::vector<std::string> expected = GetParam().lines;
  expected.push_back("next message");
  EXPECT_EQ(view_.Lines(IDC_LOG_LIST), expected);
  // The fixture checks that every block taken was given back.
}

INSTANTIATE_TEST_SUITE_P(FailAt, LogPrintfOutOfMemoryTest,
                         ::testing::Values(OutOfMemoryCase{1, {}}, OutOfMemoryCase{2, {"one"}},
                                           OutOfMemoryCase{3, {"one", "two"}},
                                           OutOfMemoryCase{4, {"one", "two", "three"}}));

struct ProgressCase {
  std::int32_t current;
  std::int32_t done;
  bool cancelled;
  int result;
  std::vector<std::pair<int, std::intptr_t>> posted;
};

class ReportProgressTest : public ChannelTest,
                           public ::testing::WithParamInterface<ProgressCase> {};

TEST_P(ReportProgressTest, PostsCountersAtEveryFiftiethLeaf) {
  const ProgressCase& c = GetParam();
  if (c.cancelled) CancelEvent.Set();
  EXPECT_EQ(ReportProgress(c.current, c.done), c.result);
  EXPECT_EQ(TakeCommands(), c.posted);
  // Only the job resets the event; ReportProgress just looks.
  EXPECT_EQ(CancelEvent.IsSet(), c.cancelled);
}

// 0 is a multiple of 50 but posts nothing; 49 and 51 lie on either side of the first step. With
// the event set, even 50 posts nothing and the result is 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReportProgressTest,
    ::testing::Values(
        ProgressCase{7, 0, false, 1, {}}, ProgressCase{7, 51, false, 1, {}},
        ProgressCase{7, 49, false, 1, {}},
        ProgressCase{7, 50, false, 1, {{CMD_SET_COUNTER1, 7}, {CMD_SET_COUNTER2, 50}}},
        ProgressCase{4000, 1500, false, 1, {{CMD_SET_COUNTER1, 4000}, {CMD_SET_COUNTER2, 1500}}},
        ProgressCase{7, 50, true, 0, {}}, ProgressCase{7, 0, true, 0, {}}));

// The 32-bit values must be sign-extended to intptr_t: passing through an unsigned 32-bit type
// would turn -5 into 4294967291 on a 64-bit platform.
TEST_F(ChannelTest, CountersCarryNegativeValues) {
  PostCounter1(-5);
  PostCounter2(INT32_MIN);
  const std::vector<std::pair<int, std::intptr_t>> expected = {{CMD_SET_COUNTER1, -5},
                                                               {CMD_SET_COUNTER2, INT32_MIN}};
  EXPECT_EQ(TakeCommands(), expected);
}

// A worker posts lines, counters and control changes while this thread drains
// on every wake-up from the notifier, as the window does. Everything must
// arrive in the order posted, and no wake-up may be lost.
TEST_F(ChannelTest, WorkerPostsArriveInOrder) {
  constexpr int kItems = 2000;
  std::mutex mutex;
  std::condition_variable wake_cv;
  bool wake = false;
  // Runs on the posting thread and must not drain the queue itself, so it only sets a flag and
  // wakes the test's thread.
  MainWindowQueue().SetNotifier([&] {
    {
      std::lock_guard lock(mutex);
      wake = true;
    }
    wake_cv.notify_one();
  });

  std::thread worker([] {
    for (int i = 0; i < kItems; ++i) {
      LogPrintf("line %d\n", i);
      PostCounter1(i);
      if (i % 100 == 0) PostControlText(IDC_TABLE_GROUP, "table " + std::to_string(i));
    }
    // Posted last: because items keep their order, seeing this text means that everything before
    // it was applied.
    PostControlText(IDC_STATUS_LABEL1, "done");
  });

  while (view_.GetText(IDC_STATUS_LABEL1) != "done") {
    {
      std::unique_lock lock(mutex);
      // The flag catches a wake-up that came before the wait began, and the time limit keeps a
      // lost one from blocking the test forever.
      ASSERT_TRUE(wake_cv.wait_for(lock, std::chrono::seconds(20), [&] { return wake; }))
          << "items queued without a wake-up";
      // Cleared before the drain: a post that finds the queue emptied by it sets the flag again,
      // and clearing afterwards could erase that signal.
      wake = false;
    }
    DrainPostedItems(view_, MainWindowQueue());
  }
  worker.join();

  std::vector<std::string> expected;
  for (int i = 0; i < kItems; ++i) {
    const std::string line = "line " + std::to_string(i);
    expected.push_back("add " + std::to_string(IDC_LOG_LIST) + " " + line);
    if (i != 0)
      expected.push_back("top " + std::to_string(IDC_LOG_LIST) + " " +
                         std::to_string(std::min(i, kLogListMaxLines)));
    if (i >= kLogListMaxLines) expected.push_back("delete " + std::to_string(IDC_LOG_LIST) + " 0");
    char counter[16];
    std::snprintf(counter, sizeof counter, "%8d", i);
    expected.push_back("text " + std::to_string(IDC_COUNTER1) + " " + counter);
    if (i % 100 == 0) {
      expected.push_back("text " + std::to_string(IDC_TABLE_GROUP) + " table " + std::to_string(i));
    }
  }
  expected.push_back("text " + std::to_string(IDC_STATUS_LABEL1) + " done");
  EXPECT_EQ(view_.ops(), expected);
  EXPECT_EQ(view_.ListCount(IDC_LOG_LIST), kLogListMaxLines);
}

}  // namespace
}  // namespace zem::channel
