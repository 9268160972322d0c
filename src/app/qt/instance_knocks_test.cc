#include "app/qt/instance_knocks.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QTest>
#include <QWidget>
#include <memory>
#include <string>

#include "app/qt/qt_test_support.h"

namespace zem::app::qt {
namespace {

using testing::WaitFor;

TEST(InstanceKnocksTest, ASecondStartBringsTheMinimisedWindowToTheFront) {
  // A name of this test process alone, so that a running program is not disturbed.
  const std::string name = "zem_app_qt_test_knock_" + std::to_string(::getpid());
  std::unique_ptr<InstanceLock> lock;
  ASSERT_EQ(InstanceLock::TryAcquire(name, &lock), InstanceLockStatus::kAcquired);
  QWidget window;
  window.showMinimized();
  QWidget other;  // the window in front until the knock
  other.show();
  other.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
  new InstanceKnocks(*lock, window);

  ASSERT_TRUE(InstanceLock::Knock(name));
  ASSERT_TRUE(WaitFor([&] { return window.isActiveWindow(); }));
  EXPECT_FALSE(window.isMinimized());
  EXPECT_TRUE(window.isVisible());
  EXPECT_FALSE(lock->TakeKnocks()) << "the knock was taken";
}

}  // namespace
}  // namespace zem::app::qt
