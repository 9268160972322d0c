#include "platform/os/file_hold.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "gtest/gtest.h"
#include "platform/os/os_test_support.h"

namespace zem::os {
namespace {

class FileHoldTest : public testing::FolderTest {
 protected:
  std::string MakeFile(const std::string& name) {
    const std::string path = Path(name);
    std::ofstream(path) << "data";
    return path;
  }
};

// A held file survives the cleaner; once released it is taken away.
TEST_F(FileHoldTest, HeldFileIsLeftAloneUntilReleased) {
  const std::string path = MakeFile("job.$$$");
  FileHold hold;
  ASSERT_EQ(hold.Take(path), 0);
  std::string error;
  EXPECT_EQ(RemoveUnheldFile(path, &error), Removal::kHeld);
  EXPECT_TRUE(hold.StillNamedBy(path));
  hold.Release();
  EXPECT_EQ(RemoveUnheldFile(path, &error), Removal::kRemoved);
  EXPECT_EQ(::access(path.c_str(), F_OK), -1);
  EXPECT_EQ(RemoveUnheldFile(path, &error), Removal::kAbsent);
}

// A file a writer locks exclusively cannot be held, nor removed.
TEST_F(FileHoldTest, FileBeingWrittenCannotBeHeldOrRemoved) {
  const std::string path = MakeFile("job.$$$");
  const int writer = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::flock(writer, LOCK_EX | LOCK_NB), 0);
  FileHold hold;
  EXPECT_EQ(hold.Take(path), EWOULDBLOCK);
  std::string error;
  EXPECT_EQ(RemoveUnheldFile(path, &error), Removal::kHeld);
  ::close(writer);
  EXPECT_EQ(hold.Take(path), 0);
}

// Links and folders are never held or removed; a name that now leads to
// another file is told apart from the held one.
TEST_F(FileHoldTest, LinksFoldersAndReplacedNames) {
  const std::string target = MakeFile("data.dat");
  const std::string link = Path("link.$$$");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  FileHold hold;
  EXPECT_EQ(hold.Take(link), EINVAL);
  EXPECT_EQ(hold.Take(folder_.path()), EINVAL);
  std::string error;
  EXPECT_EQ(RemoveUnheldFile(link, &error), Removal::kNotRegular);
  EXPECT_EQ(::access(target.c_str(), F_OK), 0);

  const std::string path = MakeFile("job.$$$");
  ASSERT_EQ(hold.Take(path), 0);
  const FileIdentity held = hold.identity();
  ASSERT_EQ(::unlink(path.c_str()), 0);
  MakeFile("job.$$$");  // another file under the same name
  EXPECT_FALSE(hold.StillNamedBy(path));
  EXPECT_NE(IdentityOf(path), held);
}

}  // namespace
}  // namespace zem::os
