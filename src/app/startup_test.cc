/*
 * Runs RunStartup against a scripted platform, without a window, a real lock or a message loop.
 * Each step adds its name to a list and returns a result preset by the test, so a case can make
 * one step fail and see where start-up stops. Message boxes go to a recorder instead of the screen
 * and are checked separately from the steps. A last test covers the process-wide CancelEvent,
 * which start-up has to clear.
 */
#include "app/startup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/app_test_support.h"
#include "channel/message_channel.h"

namespace zem::app {
namespace {

// Records the steps start-up takes.
class ScriptedPlatform : public StartupPlatform {
 public:
  int CheckLocation() override {
    steps.push_back("location");
    return location;
  }
  // Adds no step, so the expected lists stay the same whether or not a box is shown.
  os::MessageBoxes& Boxes() override { return boxes; }
  InstanceLockStatus AcquireInstanceLock(std::string* reason) override {
    steps.push_back("lock");
    // The reason is written only for kUnavailable, as the StartupPlatform contract promises it for
    // that result alone.
    if (lock == InstanceLockStatus::kUnavailable) *reason = lock_reason;
    return lock;
  }
  void WakeRunningInstance() override { steps.push_back("wake"); }
  int LoadSettings() override {
    steps.push_back("settings");
    return settings;
  }
  bool CreateMainWindow() override {
    steps.push_back("window");
    return window;
  }
  int RunMessageLoop() override {
    steps.push_back("loop");
    return 0;
  }

  // The defaults let start-up run through to the loop; a test changes only what it needs.
  int location = 1;
  InstanceLockStatus lock = InstanceLockStatus::kAcquired;
  std::string lock_reason = "The folder /tmp/zemrebuild-0 belongs to user 65534, not to user 0.";
  int settings = 1;
  bool window = true;
  testing::RecordingBoxes boxes;
  std::vector<std::string> steps;
};

TEST(StartupTest, StepsAndEarlyEnds) {
  struct Case {
    const char* name;
    int location;
    InstanceLockStatus lock;
    int settings;
    bool window;
    std::vector<std::string> steps;
    int exit_code;
  };
  // Exit codes alone can't tell the cases apart: kExitAlreadyRunning equals the normal 0, and
  // kExitRefused equals kExitFailed (1). The step lists show which way start-up went.
  const Case kCases[] = {
      {"normal",
       1,
       InstanceLockStatus::kAcquired,
       1,
       true,
       {"location", "lock", "settings", "window", "loop"},
       0},
      {"wrong_location", 0, InstanceLockStatus::kAcquired, 1, true, {"location"}, kExitRefused},
      {"second_instance",
       1,
       InstanceLockStatus::kHeldElsewhere,
       1,
       true,
       {"location", "lock", "wake"},
       kExitAlreadyRunning},
      {"no_lock_possible",
       1,
       InstanceLockStatus::kUnavailable,
       1,
       true,
       {"location", "lock", "settings", "window", "loop"},
       0},
      {"settings_unusable",
       1,
       InstanceLockStatus::kAcquired,
       0,
       true,
       {"location", "lock", "settings"},
       kExitFailed},
      {"no_window",
       1,
       InstanceLockStatus::kAcquired,
       1,
       false,
       {"location", "lock", "settings", "window"},
       kExitFailed},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new platform for each case, so that steps and boxes start empty.
    ScriptedPlatform platform;
    platform.location = c.location;
    platform.lock = c.lock;
    platform.settings = c.settings;
    platform.window = c.window;
    EXPECT_EQ(RunStartup(platform), c.exit_code);
    EXPECT_EQ(platform.steps, c.steps);
    if (c.location == 0) {
      // ASSERT, because shown[0] below needs an element; a failure here ends the whole test,
      // including the remaining cases.
      ASSERT_EQ(platform.boxes.shown.size(), 1u);
      EXPECT_EQ(platform.boxes.shown[0].caption, "Rebuild");
      EXPECT_EQ(platform.boxes.shown[0].text,
                "Program must be run from console/managers directory.");
      EXPECT_EQ(platform.boxes.shown[0].icon, os::MessageIcon::kError);
      EXPECT_EQ(platform.boxes.shown[0].buttons, os::MessageButtons::kOk);
    } else if (c.lock == InstanceLockStatus::kUnavailable) {
      // The program starts all the same, and says why there is no lock.
      ASSERT_EQ(platform.boxes.shown.size(), 1u);
      EXPECT_EQ(platform.boxes.shown[0].caption, "Rebuild");
      EXPECT_EQ(platform.boxes.shown[0].text,
                "The program runs without its single-instance lock: another start opens another "
                "window instead of bringing this one to the front.\n\n" +
                    platform.lock_reason);
      EXPECT_EQ(platform.boxes.shown[0].icon, os::MessageIcon::kWarning);
      EXPECT_EQ(platform.boxes.shown[0].buttons, os::MessageButtons::kOk);
    } else {
      EXPECT_TRUE(platform.boxes.shown.empty());
    }
  }
}

TEST(StartupTest, StartsWithCancelEventClear) {
  // Set beforehand, so that the check fails if RunStartup leaves the event alone. The reset comes
  // after the lock step, which the default platform passes.
  channel::CancelEvent.Set();
  ScriptedPlatform platform;
  RunStartup(platform);
  EXPECT_FALSE(channel::CancelEvent.IsSet());
}

}  // namespace
}  // namespace zem::app
