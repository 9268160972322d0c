#include "platform/os/instance_lock.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "platform/os/os_test_support.h"

namespace zem::os {
namespace {

namespace fs = std::filesystem;

// The user the tests run other processes as when they run as root.
constexpr uid_t kOtherUser = 65534;

// A name of this test process alone, so that a running program is not disturbed.
std::string TestLockName() { return "zem_app_test_lock_" + std::to_string(::getpid()); }

// Every test runs with $XDG_RUNTIME_DIR in a fresh folder of its own.
class InstanceLockTest : public testing::FolderTest {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) saved_runtime_ = old;
    ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
  }
  void TearDown() override {
    if (saved_runtime_) {
      ::setenv("XDG_RUNTIME_DIR", saved_runtime_->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
  }

  const std::string runtime_ = Path("run");

 private:
  std::optional<std::string> saved_runtime_;
};

// One byte at a time between a test and the process it forked.
struct Pipe {
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~Pipe() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  void Send(char c) const { (void)!::write(fds[1], &c, 1); }
  char Receive() const {
    char c = 0;
    return ::read(fds[0], &c, 1) == 1 ? c : '?';
  }
  int fds[2] = {-1, -1};
};

// A process of another user, running `body` and ending with its result.
// Killed when the test is done with it.
class OtherUserProcess {
 public:
  explicit OtherUserProcess(const std::function<int()>& body) {
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setresgid(kOtherUser, kOtherUser, kOtherUser) != 0 ||
          ::setresuid(kOtherUser, kOtherUser, kOtherUser) != 0) {
        ::_exit(99);
      }
      ::_exit(body());
    }
    EXPECT_GT(pid_, 0);
  }
  ~OtherUserProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // The exit code of the process once it has ended by itself.
  int Wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
};

// Binds a Unix socket to `path` (a leading '\0' for an abstract name); the
// descriptor, or -1.
int BindSocket(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
      ::listen(fd, 8) != 0) {
    return -1;
  }
  return fd;
}

// Connects to the socket file `path` whatever folder holds it; true when
// the connection was made.
bool ConnectTo(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  const bool connected =
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

TEST_F(InstanceLockTest, SecondHolderIsRefusedUntilTheFirstLetsGo) {
  std::unique_ptr<InstanceLock> first;
  std::unique_ptr<InstanceLock> second;
  ASSERT_EQ(InstanceLock::TryAcquire(TestLockName(), &first), InstanceLockStatus::kAcquired);
  EXPECT_EQ(InstanceLock::TryAcquire(TestLockName(), &second), InstanceLockStatus::kHeldElsewhere);
  EXPECT_EQ(second, nullptr);
  first.reset();
  EXPECT_EQ(InstanceLock::TryAcquire(TestLockName(), &second), InstanceLockStatus::kAcquired);
}

TEST_F(InstanceLockTest, FolderIsTheRuntimeFolderOrOneOfTheUsersOwnInTmp) {
  const std::string fallback = "/tmp/zemrebuild-" + std::to_string(::geteuid());
  EXPECT_EQ(InstanceLockFolder(), runtime_);
  ::setenv("XDG_RUNTIME_DIR", "relative/run", 1);
  EXPECT_EQ(InstanceLockFolder(), fallback) << "a relative runtime folder is ignored";
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(InstanceLockFolder(), fallback);
}

TEST_F(InstanceLockTest, EachFolderAndEachNameHasALockOfItsOwn) {
  const std::string name = TestLockName() + "_users";
  const std::string other_folder = Path("other_run");  // another user's runtime folder
  std::unique_ptr<InstanceLock> mine;
  std::unique_ptr<InstanceLock> theirs;
  std::unique_ptr<InstanceLock> probe;
  ASSERT_EQ(InstanceLock::TryAcquire(name, &mine), InstanceLockStatus::kAcquired);
  // The lock taken without a folder is the runtime folder's.
  EXPECT_EQ(InstanceLock::TryAcquireIn(runtime_, name, &probe), InstanceLockStatus::kHeldElsewhere);
  // Another folder's lock is taken beside this one, but only once.
  EXPECT_EQ(InstanceLock::TryAcquireIn(other_folder, name, &theirs), InstanceLockStatus::kAcquired);
  EXPECT_EQ(InstanceLock::TryAcquireIn(other_folder, name, &probe),
            InstanceLockStatus::kHeldElsewhere);
  // Another name is another lock.
  EXPECT_EQ(InstanceLock::TryAcquire(name + "_other", &probe), InstanceLockStatus::kAcquired);
}

TEST_F(InstanceLockTest, LockLivesInThePrivateFolderAndGoesWithItsHolder) {
  const std::string name = TestLockName() + "_files";
  std::unique_ptr<InstanceLock> lock;
  ASSERT_EQ(InstanceLock::TryAcquire(name, &lock), InstanceLockStatus::kAcquired);
  struct stat info;
  ASSERT_EQ(::lstat(runtime_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u) << "the missing folder was made for this user alone";
  const std::string lock_file = InstanceLockFilePath(runtime_, name);
  const std::string socket_file = InstanceKnockSocketPath(runtime_, name);
  EXPECT_TRUE(fs::is_regular_file(lock_file));
  EXPECT_TRUE(fs::is_socket(socket_file));
  // The kernel lists a bound socket with its path, abstract names with "@".
  std::ifstream sockets("/proc/net/unix");
  ASSERT_TRUE(sockets.is_open());
  bool in_folder = false;
  bool abstract = false;
  for (std::string line; std::getline(sockets, line);) {
    if (line.ends_with(" " + socket_file)) in_folder = true;
    if (line.find("@" + name) != std::string::npos) abstract = true;
  }
  EXPECT_TRUE(in_folder) << socket_file;
  EXPECT_FALSE(abstract) << "no name another user could take first";
  lock.reset();
  EXPECT_FALSE(fs::exists(lock_file));
  EXPECT_FALSE(fs::exists(socket_file));
}

TEST_F(InstanceLockTest, KnocksReachTheHolder) {
  const std::string name = TestLockName() + "_knock";
  EXPECT_FALSE(InstanceLock::Knock(name)) << "nobody holds the lock";
  std::unique_ptr<InstanceLock> lock;
  ASSERT_EQ(InstanceLock::TryAcquire(name, &lock), InstanceLockStatus::kAcquired);
  EXPECT_FALSE(lock->TakeKnocks());
  EXPECT_TRUE(InstanceLock::Knock(name));
  EXPECT_TRUE(InstanceLock::Knock(name));
  EXPECT_FALSE(InstanceLock::KnockIn(Path("other_run"), name)) << "another folder's lock";
  EXPECT_TRUE(lock->TakeKnocks());
  EXPECT_FALSE(lock->TakeKnocks()) << "both knocks were taken at once";
  // A knocker never waits, even when the holder takes no knocks at all.
  for (int i = 0; i < 64; ++i) InstanceLock::Knock(name);
  EXPECT_TRUE(lock->TakeKnocks());
}

TEST_F(InstanceLockTest, KilledHolderReleasesTheLock) {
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
  // The dead holder's lock file and socket stay behind; the next start takes
  // both over and hears the knocks.
  EXPECT_TRUE(fs::exists(InstanceLockFilePath(runtime_, name)));
  EXPECT_TRUE(fs::is_socket(InstanceKnockSocketPath(runtime_, name)));
  EXPECT_FALSE(InstanceLock::Knock(name)) << "nobody listens on a dead holder's socket";
  EXPECT_EQ(InstanceLock::TryAcquire(name, &lock), InstanceLockStatus::kAcquired);
  EXPECT_TRUE(InstanceLock::Knock(name));
  EXPECT_TRUE(lock->TakeKnocks());
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST_F(InstanceLockTest, AFolderOthersMayChangeIsRefusedWithTheReason) {
  const std::string name = TestLockName() + "_folder";
  struct Case {
    const char* name;
    bool needs_root;
    std::function<void(const std::string&)> plant;
    std::string reason_end;  // the reason after "The folder <path>"
  };
  const std::string shared = Path("tmp");  // a folder like /tmp, where anyone makes names
  ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  ASSERT_EQ(::chmod(folder_.path().c_str(), 0711), 0);
  const Case kCases[] = {
      {"open_to_the_group", false,
       [](const std::string& p) {
         ASSERT_EQ(::mkdir(p.c_str(), 0700), 0);
         ASSERT_EQ(::chmod(p.c_str(), 0770), 0);
       },
       " is open to other users (mode 0770)."},
      {"a_link_to_a_private_folder", false,
       [this](const std::string& p) {
         ASSERT_EQ(::mkdir(Path("real").c_str(), 0700), 0);
         fs::create_directory_symlink(Path("real"), p);
       },
       " is a symbolic link, not a folder."},
      {"made_first_by_another_user", true,
       [](const std::string& p) {
         OtherUserProcess squatter([&p] { return ::mkdir(p.c_str(), 0700) == 0 ? 0 : 1; });
         ASSERT_EQ(squatter.Wait(), 0);
       },
       " belongs to user 65534, not to user 0."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) continue;
    const std::string folder = shared + "/" + c.name;
    c.plant(folder);
    std::unique_ptr<InstanceLock> lock;
    std::string reason;
    EXPECT_EQ(InstanceLock::TryAcquireIn(folder, name, &lock, &reason),
              InstanceLockStatus::kUnavailable);
    EXPECT_EQ(lock, nullptr);
    EXPECT_EQ(reason, "The folder " + folder + c.reason_end);
    EXPECT_FALSE(fs::exists(InstanceLockFilePath(folder, name))) << "nothing is made in it";
    EXPECT_FALSE(InstanceLock::KnockIn(folder, name));
  }
  std::unique_ptr<InstanceLock> lock;
  std::string reason;
  EXPECT_EQ(InstanceLock::TryAcquireIn(Path("missing/run"), name, &lock, &reason),
            InstanceLockStatus::kUnavailable);
  EXPECT_EQ(reason,
            "The folder " + Path("missing/run") + " cannot be made: No such file or directory.");
}

TEST_F(InstanceLockTest, AnotherUserCanNeitherTakeNorBlockTheLock) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user's process needs root to start";
  const std::string name = TestLockName() + "_squat";
  ASSERT_EQ(::mkdir(runtime_.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(folder_.path().c_str(), 0711), 0);  // others may pass, not look
  Pipe report;
  Pipe done;
  const std::string lock_file = InstanceLockFilePath(runtime_, name);
  const std::string socket_file = InstanceKnockSocketPath(runtime_, name);
  OtherUserProcess squatter([&] {
    // The abstract names of the earlier lock, for root: the program's (which
    // a program of another checkout may hold already) and this test's ...
    (void)BindSocket(std::string(1, '\0') + "$ZEM_REBUILD32.0");
    const bool abstract = BindSocket(std::string(1, '\0') + name + ".0") >= 0;
    // ... and the new lock's files, as far as this user gets.
    const bool file = ::open(lock_file.c_str(), O_RDWR | O_CREAT, 0666) >= 0;
    const bool socket = BindSocket(socket_file) >= 0;
    report.Send(abstract ? 'a' : '-');
    report.Send(file || socket ? 'f' : '-');
    done.Receive();
    return 0;
  });
  EXPECT_EQ(report.Receive(), 'a') << "the squatter holds the old names";
  EXPECT_EQ(report.Receive(), '-') << "the squatter made nothing in the private folder";

  std::unique_ptr<InstanceLock> lock;
  std::string reason;
  ASSERT_EQ(InstanceLock::TryAcquire(name, &lock, &reason), InstanceLockStatus::kAcquired)
      << reason;
  EXPECT_TRUE(InstanceLock::Knock(name));
  EXPECT_TRUE(lock->TakeKnocks()) << "the knock reached this user's instance";
  done.Send('x');
}

TEST_F(InstanceLockTest, KnocksOfAnotherUserAreNotTaken) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user's process needs root to start";
  const std::string name = TestLockName() + "_peer";
  const std::string shared = Path("tmp");
  ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  ASSERT_EQ(::chmod(folder_.path().c_str(), 0711), 0);
  const std::string theirs = shared + "/run-65534";
  Pipe to_child;
  Pipe from_child;
  // The instance of user 65534 counts the knocks of root, then its own.
  OtherUserProcess instance([&] {
    std::unique_ptr<InstanceLock> lock;
    if (InstanceLock::TryAcquireIn(theirs, name, &lock) != InstanceLockStatus::kAcquired) return 2;
    from_child.Send('r');
    to_child.Receive();
    from_child.Send(lock->TakeKnocks() ? 'y' : 'n');
    InstanceLock::KnockIn(theirs, name);
    from_child.Send(lock->TakeKnocks() ? 'y' : 'n');
    return 0;
  });
  ASSERT_EQ(from_child.Receive(), 'r');
  // Root passes the folder's mode, but its knock (through the lock's API)
  // stops at the folder that is not root's, and a direct connection is
  // not taken as a knock.
  EXPECT_FALSE(InstanceLock::KnockIn(theirs, name));
  EXPECT_TRUE(ConnectTo(InstanceKnockSocketPath(theirs, name)));
  to_child.Send('k');
  EXPECT_EQ(from_child.Receive(), 'n') << "root's knock was taken";
  EXPECT_EQ(from_child.Receive(), 'y') << "the user's own knock was not taken";
  EXPECT_EQ(instance.Wait(), 0);
}

}  // namespace
}  // namespace zem::os
