#include "app/single_instance.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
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

TEST(InstanceLockTest, EachUserAndEachNameHasALockOfItsOwn) {
  const std::string name = TestLockName() + "_users";
  const uid_t me = ::getuid();
  const uid_t other = me + 1;
  std::unique_ptr<InstanceLock> mine;
  std::unique_ptr<InstanceLock> theirs;
  std::unique_ptr<InstanceLock> probe;
  ASSERT_EQ(InstanceLock::TryAcquire(name, &mine), InstanceLockStatus::kAcquired);
  // The lock taken without a user is the real user's.
  EXPECT_EQ(InstanceLock::TryAcquireForUser(name, me, &probe), InstanceLockStatus::kHeldElsewhere);
  // Another user starts the program beside this one, but only once.
  EXPECT_EQ(InstanceLock::TryAcquireForUser(name, other, &theirs), InstanceLockStatus::kAcquired);
  EXPECT_EQ(InstanceLock::TryAcquireForUser(name, other, &probe),
            InstanceLockStatus::kHeldElsewhere);
  // Another name is another lock.
  EXPECT_EQ(InstanceLock::TryAcquire(name + "_other", &probe), InstanceLockStatus::kAcquired);
}

TEST(InstanceLockTest, LockIsAnAbstractSocketNamedAfterTheUser) {
  const std::string name = TestLockName() + "_abstract";
  std::unique_ptr<InstanceLock> lock;
  ASSERT_EQ(InstanceLock::TryAcquire(name, &lock), InstanceLockStatus::kAcquired);
  // The kernel lists abstract names with a leading "@"; a file would show its path.
  std::ifstream sockets("/proc/net/unix");
  ASSERT_TRUE(sockets.is_open());
  const std::string wanted = "@" + name + "." + std::to_string(::getuid());
  bool found = false;
  for (std::string line; std::getline(sockets, line);) {
    if (line.size() >= wanted.size() &&
        line.compare(line.size() - wanted.size(), wanted.size(), wanted) == 0) {
      found = true;
    }
  }
  EXPECT_TRUE(found) << wanted;
}

TEST(InstanceLockTest, KnocksReachTheHolder) {
  const std::string name = TestLockName() + "_knock";
  EXPECT_FALSE(InstanceLock::Knock(name)) << "nobody holds the lock";
  std::unique_ptr<InstanceLock> lock;
  ASSERT_EQ(InstanceLock::TryAcquire(name, &lock), InstanceLockStatus::kAcquired);
  EXPECT_FALSE(lock->TakeKnocks());
  EXPECT_TRUE(InstanceLock::Knock(name));
  EXPECT_TRUE(InstanceLock::Knock(name));
  EXPECT_FALSE(InstanceLock::KnockForUser(name, ::getuid() + 1)) << "another user's lock";
  EXPECT_TRUE(lock->TakeKnocks());
  EXPECT_FALSE(lock->TakeKnocks()) << "both knocks were taken at once";
  // A knocker never waits, even when the holder takes no knocks at all.
  for (int i = 0; i < 64; ++i) InstanceLock::Knock(name);
  EXPECT_TRUE(lock->TakeKnocks());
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
