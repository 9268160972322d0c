#include "platform/os/cancel_event.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace zem::os {
namespace {

using std::chrono::milliseconds;

TEST(CancelEventTest, StaysSetUntilReset) {
  CancelEvent event;
  EXPECT_FALSE(event.IsSet());
  EXPECT_FALSE(event.Wait(milliseconds(0)));

  event.Set();
  // Manual reset: testing or waiting does not consume the signal.
  EXPECT_TRUE(event.IsSet());
  EXPECT_TRUE(event.Wait(milliseconds(0)));
  EXPECT_TRUE(event.IsSet());

  event.Reset();
  EXPECT_FALSE(event.IsSet());
  EXPECT_FALSE(event.Wait(milliseconds(20)));
}

TEST(CancelEventTest, WaitWakesWhenSetFromAnotherThread) {
  CancelEvent event;
  std::thread setter([&event] {
    std::this_thread::sleep_for(milliseconds(20));
    event.Set();
  });
  // Far longer than the setter needs, so only a missed wake-up fails this.
  EXPECT_TRUE(event.Wait(milliseconds(10000)));
  setter.join();
}

}  // namespace
}  // namespace zem::os
