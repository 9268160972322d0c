/*
 * Runs both functions on real folders, files and links planted in a test folder, then compares the
 * verdict, the exact text of the reason and the mode left on disk. One table holds the shapes that
 * any user can plant. A missing parent has its own test, and so does a folder of another user,
 * which takes root to set up.
 */
#include "platform/os/private_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "platform/os/os_test_support.h"

namespace zem::os {
namespace {

namespace fs = std::filesystem;

class PrivateFolderTest : public testing::FolderTest {};

// Looks at the name itself, so a link gives its own mode and not its target's. 0 also stands for a
// name that is not there.
mode_t ModeOf(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

TEST_F(PrivateFolderTest, MakesAMissingFolderAndRefusesEveryOtherShape) {
  const uid_t me = ::geteuid();
  struct Case {
    const char* name;
    std::function<void(const std::string&)> plant;
    bool ok;
    std::string reason_end;  // the reason after the folder's name
  };
  const Case kCases[] = {
      {"missing", [](const std::string&) {}, true, ""},
      {"own_0700", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); }, true, ""},
      {"group_readable",
       [](const std::string& p) {
         ASSERT_EQ(::mkdir(p.c_str(), 0700), 0);
         // The umask can take bits away from mkdir's mode but not from chmod's.
         ASSERT_EQ(::chmod(p.c_str(), 0750), 0);
       },
       false, " is open to other users (mode 0750)"},
      {"sticky_for_all",
       [](const std::string& p) {
         ASSERT_EQ(::mkdir(p.c_str(), 0700), 0);
         ASSERT_EQ(::chmod(p.c_str(), 01777), 0);
       },
       false, " is open to other users (mode 1777)"},
      {"link_to_a_private_folder",
       [this](const std::string& p) {
         ASSERT_EQ(::mkdir(Path("real").c_str(), 0700), 0);
         fs::create_directory_symlink(Path("real"), p);
       },
       false, " is a symbolic link, not a folder"},
      {"plain_file", [](const std::string& p) { testing::WriteText(p, "x"); }, false,
       " is not a folder"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = Path(c.name);
    c.plant(path);
    const mode_t mode_before = ModeOf(path);
    // A marker text shows that success leaves the caller's string alone, which an empty one could
    // not tell from a cleared one.
    std::string reason = "untouched";
    EXPECT_EQ(MakePrivateFolder(path, me, &reason), c.ok);
    // In the missing case this sees the folder that the call above has just made.
    EXPECT_EQ(IsPrivateFolder(path, me, nullptr), c.ok);
    if (c.ok) {
      EXPECT_EQ(reason, "untouched");
      EXPECT_EQ(ModeOf(path), 0700u);
    } else {
      EXPECT_EQ(reason, path + c.reason_end);
      EXPECT_EQ(ModeOf(path), mode_before) << "a refused name is left as it was";
    }
  }
}

TEST_F(PrivateFolderTest, ReportsAFolderThatCannotBeMade) {
  std::string reason;
  const std::string path = Path("no_such_parent/run");
  EXPECT_FALSE(MakePrivateFolder(path, ::geteuid(), &reason));
  EXPECT_EQ(reason, path + " cannot be made: No such file or directory");
}

TEST_F(PrivateFolderTest, RefusesAnotherUsersFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a folder away";
  const std::string path = Path("theirs");
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  std::string reason;
  EXPECT_FALSE(MakePrivateFolder(path, 0, &reason));
  EXPECT_EQ(reason, path + " belongs to user 65534, not to user 0");
  // The owner is compared with the user passed in, not with the caller: root asks about user 65534
  // here and gets true.
  EXPECT_TRUE(IsPrivateFolder(path, 65534, nullptr));
}

}  // namespace
}  // namespace zem::os
