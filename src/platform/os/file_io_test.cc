/*
 * Runs the descriptor-level file calls against real files in the fixture's folder and checks
 * results, errno and what is left on disk. Failures are forced through a hook set with
 * SetIoHookForTesting: it is shown the event of a call and answers with an errno to fail it or 0
 * to let it pass. The hooks are locals of the tests, so the pointer has to be cleared before they
 * go out of scope. The remaining tests need no hook and plant real obstacles instead, such as
 * taken names, links, a folder and a FIFO.
 */
#include "platform/os/file_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/os/os_test_support.h"
#include "platform/os/write_back.h"

namespace zem::os {
namespace {

namespace fs = std::filesystem;
using testing::ReadText;
using testing::WriteText;

class FileIoTest : public testing::FolderTest {
 protected:
  // Backs up the tests' own resets: a test that returned early with its hook still set would leave
  // a pointer to a dead local for the next one.
  void TearDown() override { SetIoHookForTesting(nullptr); }
  std::string File(const std::string& name) const { return Path(name); }
};

// Fails every call of one kind with one errno and counts the calls it saw.
struct FailingHook : IoHook {
  IoCall fail;
  int error;
  int seen = 0;
  FailingHook(IoCall call, int error_code) : fail(call), error(error_code) {}
  int Before(const IoEvent& event) override {
    ++seen;
    return event.call == fail ? error : 0;
  }
};

TEST_F(FileIoTest, PathNames) {
  struct Case {
    const char* path;
    const char* folder;
    const char* name;
  };
  // A path without a slash belongs to ".", a slash in first place is kept as the folder "/", and a
  // trailing slash leaves an empty name.
  for (const Case& c : {Case{"/a/b/c.dat", "/a/b", "c.dat"}, Case{"c.dat", ".", "c.dat"},
                        Case{"/c.dat", "/", "c.dat"}, Case{"a/", "a", ""}}) {
    EXPECT_EQ(FolderOf(c.path), c.folder) << c.path;
    EXPECT_EQ(NameOf(c.path), c.name) << c.path;
  }
}

TEST_F(FileIoTest, VectorWriteLandsEveryPartInOrder) {
  // More parts than one pwritev call takes, of uneven sizes.
  std::vector<std::string> texts;
  std::vector<iovec> parts;
  std::string expected;
  // Lengths cycle through 1 to 7 and letters through a to z, so a dropped or swapped part shows in
  // the text: i = 8 gives "ii".
  for (int i = 0; i < 300; ++i)
    texts.push_back(std::string(std::size_t(1 + i % 7), char('a' + i % 26)));
  // Addresses are taken only once texts is complete, because a push_back that reallocates can move
  // the bytes of short strings.
  for (std::string& t : texts) {
    parts.push_back(iovec{t.data(), t.size()});
    expected += t;
  }
  int fd = OpenFile(File("v"), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(WriteVectorAt(fd, parts.data(), int(parts.size()), 3));
  std::string back(expected.size() + 3, '?');
  std::size_t got = 0;
  // The 300 parts hold 1197 bytes and start at offset 3, so the file ends at 1200, as the buffer
  // does. The request for 1210 must stop there and still succeed.
  ASSERT_TRUE(ReadAt(fd, back.data(), back.size() + 10, 0, &got));
  EXPECT_EQ(got, back.size()) << "a read past the end stops at the end";
  EXPECT_EQ(back.substr(3), expected);
  EXPECT_TRUE(CloseFile(fd));
}

TEST_F(FileIoTest, AFailedCallChangesNothing) {
  const std::string a = File("a"), b = File("b");
  {
    int fd = OpenFile(a, O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_TRUE(WriteAll(fd, "old", 3));
    ASSERT_TRUE(CloseFile(fd));
  }
  struct Case {
    IoCall call;
    int error;
  };
  for (const Case& c : {Case{IoCall::kOpen, EIO}, Case{IoCall::kWrite, ENOSPC},
                        Case{IoCall::kRename, EIO}, Case{IoCall::kRemove, EIO}}) {
    FailingHook hook(c.call, c.error);
    SetIoHookForTesting(&hook);
    // Several cases expect EIO, so a value left by the round before could pass for this round's
    // error.
    errno = 0;
    bool ok = true;
    switch (c.call) {
      case IoCall::kOpen:
        ok = OpenFile(b, O_WRONLY | O_CREAT, 0600) >= 0;
        break;
      case IoCall::kWrite: {
        // The hook is lifted for the open, so the write is the first call it sees.
        SetIoHookForTesting(nullptr);
        int fd = OpenFile(a, O_WRONLY);
        SetIoHookForTesting(&hook);
        ok = WriteAt(fd, "new", 3, 0);
        // The errno of the failed write must survive this close, since it is compared only after
        // the switch.
        CloseFile(fd);
        break;
      }
      case IoCall::kRename:
        // The second rename runs only if the first fails, so a false result shows that both
        // failed.
        ok = RenameNoReplace(a, b) || RenameReplacing(a, b);
        break;
      default:
        ok = RemoveFile(a);
        break;
    }
    SetIoHookForTesting(nullptr);
    EXPECT_FALSE(ok);
    EXPECT_EQ(errno, c.error);
    EXPECT_FALSE(fs::exists(b));
    std::string text(3, ' ');
    int fd = OpenFile(a, O_RDONLY);
    std::size_t got = 0;
    ASSERT_TRUE(ReadAt(fd, text.data(), 3, 0, &got));
    CloseFile(fd);
    EXPECT_EQ(text, "old");
  }
}

TEST_F(FileIoTest, AFailedCloseStillReleasesTheDescriptor) {
  int fd = OpenFile(File("c"), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  FailingHook hook(IoCall::kClose, EIO);
  SetIoHookForTesting(&hook);
  EXPECT_FALSE(CloseFile(fd));
  SetIoHookForTesting(nullptr);
  // F_GETFD fails on a number that is not open. Nothing may open a file between the close and this
  // check: the system reuses the lowest free number, which would make fd look open again.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "descriptor " << fd << " is still open";
}

// The starter works on a descriptor of its own: the writer may close its
// own while a request is still being made, and the file holds what was
// written whatever the requests did.
TEST_F(FileIoTest, AWriteBackStarterOutlivesTheWritersDescriptor) {
  const std::string path = File("written.dat");
  const std::string block(std::size_t(1) << 20, 'w');
  {
    // The inner block destroys the starter before the file is checked, so the checks cover its
    // whole life, including its destructor.
    WriteBackStarter starter;
    const int fd = OpenFile(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < 4; ++i) {
      ASSERT_TRUE(WriteAll(fd, block.data(), block.size()));
      starter.Start(fd);
    }
    ASSERT_TRUE(CloseFile(fd));
    starter.Start(fd);  // closed by now: the starter's own descriptor serves
  }
  EXPECT_EQ(fs::file_size(path), 4 * block.size());
  EXPECT_EQ(ReadText(path), block + block + block + block);
}

TEST_F(FileIoTest, RenameNoReplaceRefusesATakenName) {
  for (const char* name : {"x", "y"}) {
    int fd = OpenFile(File(name), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_TRUE(WriteAll(fd, name, 1));
    CloseFile(fd);
  }
  EXPECT_FALSE(RenameNoReplace(File("x"), File("y")));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_TRUE(fs::exists(File("x")));
  // The same pair goes through once replacing is allowed, so the taken name was the one obstacle
  // above.
  EXPECT_TRUE(RenameReplacing(File("x"), File("y")));
  EXPECT_FALSE(fs::exists(File("x")));
}

// A name in a folder that others may change: only a regular file of that one
// name is appended to; whatever else stands there is left as it was.
TEST_F(FileIoTest, AppendOpenTakesOnlyAPlainFileOfOneName) {
  WriteText(File("elsewhere"), "theirs\n");
  struct Case {
    const char* name;
    // Puts the obstacle under the name before the open; for "missing" it does nothing.
    std::function<void(const std::string&)> plant;
    bool opens;
    const char* text_after;  // what the name holds afterwards (when it is a file)
  };
  // A hard link is itself a regular file, so its type alone cannot refuse it; its link count is
  // what differs. A FIFO without a reader blocks an ordinary write-only open, so a hang here
  // points at the open flags.
  const Case kCases[] = {
      {"missing", [](const std::string&) {}, true, "new\n"},
      {"plain", [](const std::string& p) { WriteText(p, "old\n"); }, true, "old\nnew\n"},
      {"link_to_a_file", [this](const std::string& p) { fs::create_symlink(File("elsewhere"), p); },
       false, "theirs\n"},
      {"dangling_link", [this](const std::string& p) { fs::create_symlink(File("not_yet"), p); },
       false, nullptr},
      {"hard_link", [this](const std::string& p) { fs::create_hard_link(File("elsewhere"), p); },
       false, "theirs\n"},
      {"folder", [](const std::string& p) { fs::create_directory(p); }, false, nullptr},
      {"fifo_without_reader", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0664), 0); },
       false, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = File(c.name);
    c.plant(path);
    const int fd = OpenPlainFileForAppend(path, 0664);
    EXPECT_EQ(fd >= 0, c.opens);
    if (fd >= 0) {
      EXPECT_TRUE(WriteAll(fd, "new\n", 4));
      EXPECT_TRUE(CloseFile(fd));
    } else {
      // One errno stands for every refusal, although the system's own answers differ, such as
      // EISDIR for a folder opened for writing.
      EXPECT_EQ(errno, ELOOP);
    }
    // Null skips the read for the dangling link, the folder and the FIFO, where reading would fail
    // or wait for a writer. For the other links the text is that of the file they lead to.
    if (c.text_after != nullptr) {
      EXPECT_EQ(ReadText(path), c.text_after);
    }
  }
  EXPECT_EQ(ReadText(File("elsewhere")), "theirs\n");
  EXPECT_FALSE(fs::exists(File("not_yet"))) << "a dangling link made its target";
}

TEST_F(FileIoTest, AppendOpenCreatesWithTheModeLessTheUmask) {
  // The umask belongs to the whole process, so it is put back before an ASSERT can leave the test.
  const mode_t old_umask = ::umask(022);
  const int fd = OpenPlainFileForAppend(File("rebuild.log"), 0664);
  ::umask(old_umask);
  ASSERT_GE(fd, 0);
  struct stat info;
  ASSERT_EQ(::fstat(fd, &info), 0);
  // 0664 without the bits of 022 is 0644: the group loses its write bit.
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  // Masking two flags and comparing with one checks both: O_APPEND is set and O_NONBLOCK is clear.
  EXPECT_EQ(::fcntl(fd, F_GETFL) & (O_APPEND | O_NONBLOCK), O_APPEND);
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  CloseFile(fd);
}

}  // namespace
}  // namespace zem::os
