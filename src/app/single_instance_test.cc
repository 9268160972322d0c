#include "app/single_instance.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace zem::app {
namespace {

// A name of this test process alone, so that a running program is not disturbed.
std::string TestLockName() { return "zem_app_test_lock_" + std::to_string(::getpid()); }

TEST(InstanceLockTest, SecondHolderIsRefusedUntilTheFirstLetsGo) {
  std::unique_ptr<InstanceLock> first;
  std::unique_ptr<InstanceLock> second;
  ASSERT_EQ(InstanceLock::TryAcquire(TestLockName(), &first), InstanceLockStatus::kAcquired);
  EXPECT_EQ(InstanceLock::TryAcquire(TestLockName(), &second), InstanceLockStatus::kHeldElsewhere);
  EXPECT_EQ(second, nullptr);
  first.reset();
  EXPECT_EQ(InstanceLock::TryAcquire(TestLockName(), &second), InstanceLockStatus::kAcquired);
}

TEST(InstanceLockTest, KilledHolderReleasesTheLock) {
  const std::string name = TestLockName() + "_crash";  // before the fork: it holds the pid
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::unique_ptr<InstanceLock> lock;
    const char status =
        InstanceLock::TryAcquire(name, &lock) == InstanceLockStatus::kAcquired ? 'y' : 'n';
    (void)::write(ready[1], &status, 1);
    ::pause();
    ::_exit(0);
  }
  char status = 0;
  ASSERT_EQ(::read(ready[0], &status, 1), 1);
  ASSERT_EQ(status, 'y');
  std::unique_ptr<InstanceLock> lock;
  EXPECT_EQ(InstanceLock::TryAcquire(name, &lock), InstanceLockStatus::kHeldElsewhere);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(InstanceLock::TryAcquire(name, &lock), InstanceLockStatus::kAcquired);
  ::close(ready[0]);
  ::close(ready[1]);
}

}  // namespace
}  // namespace zem::app
