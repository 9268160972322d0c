#include "app/qt/instance_knocks.h"

#include <gtest/gtest.h>

#include <QTest>
#include <QWidget>
#include <memory>
#include <string>

#include "app/qt/qt_test_support.h"
#include "platform/os/os_test_support.h"

namespace zem::app::qt {
namespace {

using testing::WaitFor;

TEST(InstanceKnocksTest, ASecondStartBringsTheMinimisedWindowToTheFront) {
  // A folder of this test alone, so that a running program is not disturbed.
  os::testing::TestFolder folder;
  const std::string runtime = folder.File("run");
  const std::string name = "zem_app_qt_test_knock";
  std::unique_ptr<InstanceLock> lock;
  ASSERT_EQ(InstanceLock::TryAcquireIn(runtime, name, &lock), InstanceLockStatus::kAcquired);
  QWidget window;
  window.showMinimized();
  QWidget other;  // the window in front until the knock
  other.show();
  other.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
  new InstanceKnocks(*lock, window);

  ASSERT_TRUE(InstanceLock::KnockIn(runtime, name));
  ASSERT_TRUE(WaitFor([&] { return window.isActiveWindow(); }));
  EXPECT_FALSE(window.isMinimized());
  EXPECT_TRUE(window.isVisible());
  EXPECT_FALSE(lock->TakeKnocks()) << "the knock was taken";
}

}  // namespace
}  // namespace zem::app::qt
