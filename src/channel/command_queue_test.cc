/*
 * Checks the queue alone, on one thread and without a window: items come out oldest first with
 * kind and values intact, and the notifier runs only for a post that finds the queue empty.
 */
#include "channel/command_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace zem::channel {
namespace {

TEST(CommandQueueTest, KeepsOrderAndKindOfItems) {
  CommandQueue queue;
  queue.Post(PostedCommand{20001, -7});
  queue.Post(PostedEnable{40000, false});
  queue.Post(PostedText{1013, "Customers"});
  queue.Post(PostedCommand{35006, 42});

  std::deque<PostedItem> items = queue.TakeAll();
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(std::get<PostedCommand>(items[0]).id, 20001);
  EXPECT_EQ(std::get<PostedCommand>(items[0]).value, -7);
  EXPECT_EQ(std::get<PostedEnable>(items[1]).control_id, 40000);
  EXPECT_FALSE(std::get<PostedEnable>(items[1]).enabled);
  EXPECT_EQ(std::get<PostedText>(items[2]).control_id, 1013);
  EXPECT_EQ(std::get<PostedText>(items[2]).text, "Customers");
  EXPECT_EQ(std::get<PostedCommand>(items[3]).value, 42);
  EXPECT_TRUE(queue.Empty());
  // TakeAll swaps the contents out, so a second call right after it yields an empty deque rather
  // than the same items.
  EXPECT_TRUE(queue.TakeAll().empty());
}

TEST(CommandQueueTest, NotifiesOnlyWhenTheQueueStopsBeingEmpty) {
  CommandQueue queue;
  int wake_ups = 0;
  queue.SetNotifier([&wake_ups] { ++wake_ups; });

  queue.Post(PostedCommand{1, 0});
  queue.Post(PostedCommand{2, 0});
  queue.Post(PostedText{3, "x"});
  EXPECT_EQ(wake_ups, 1);

  // Taking the items empties the queue, so the next post wakes the receiver again and wake_ups
  // goes from 1 to 2.
  queue.TakeAll();
  queue.Post(PostedCommand{4, 0});
  EXPECT_EQ(wake_ups, 2);

  queue.TakeAll();
  queue.SetNotifier({});
  queue.Post(PostedCommand{5, 0});
  EXPECT_EQ(wake_ups, 2);
}

}  // namespace
}  // namespace zem::channel
