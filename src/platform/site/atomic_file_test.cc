/*
 * Checks the whole-file writers on real folders: which text and permission bits end up under a
 * name, what becomes of a link there, and that a write that cannot be done returns false. Several
 * tests also count the folder's entries afterwards, because a temporary file is made beside its
 * target and a forgotten one would show as an extra entry.
 */
#include "platform/site/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/os/os_test_support.h"

namespace zem::site {
namespace {

namespace fs = std::filesystem;
using os::testing::ReadText;
using os::testing::TestFolder;
using os::testing::WriteText;

// Counts direct entries only, without looking into subfolders.
int CountEntries(const std::string& folder) {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++count;
  return count;
}

TEST(ReplaceFileContentsTest, ReplacesWholeFileKeepingItsPermissions) {
  TestFolder folder;
  std::string path = folder.File("rebuild.ini");
  // The old text is longer than the new one, so a write in place without truncation would leave a
  // tail of x behind.
  WriteText(path, std::string(5000, 'x'));
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);

  ASSERT_TRUE(ReplaceFileContents(path, "short\n"));
  EXPECT_EQ(ReadText(path), "short\n");
  struct stat info;
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  EXPECT_EQ(CountEntries(folder.path()), 1) << "no temporary file may be left behind";
}

TEST(ReplaceFileContentsTest, GivesTheGroupItsRightsAndNobodyMore) {
  TestFolder folder;
  struct Case {
    const char* name;
    int old_mode;  // -1: no file before
    mode_t mode_after;
  };
  // An old mode is masked with 0664. 0666 loses the write bit for others, 04775 loses setuid and
  // its execute bits and so becomes 0664, and 0600 stays as it is, so the group gains nothing.
  const Case kCases[] = {
      {"new", -1, 0664},
      {"open_to_everyone", 0666, 0664},
      {"executable_and_setuid", 04775, 0664},
      {"owner_only", 0600, 0600},
  };
  // The umask would otherwise decide the mode of the new file: under 022 it would be 0644 instead
  // of 0664.
  const mode_t old_umask = ::umask(0);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = folder.File(c.name);
    if (c.old_mode >= 0) {
      WriteText(path, "old\n");
      ASSERT_EQ(::chmod(path.c_str(), mode_t(c.old_mode)), 0);
    }
    ASSERT_TRUE(ReplaceFileContents(path, "new\n"));
    struct stat info;
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, c.mode_after);
  }
  ::umask(old_umask);
}

TEST(ReplaceFileContentsTest, ReplacesTheFileALinkLeadsTo) {
  TestFolder folder;
  ASSERT_TRUE(fs::create_directory(folder.File("shared")));
  WriteText(folder.File("shared/site.ini"), "old\n");
  // The link's target is relative, so it is resolved from the link's own folder and not from the
  // working folder.
  fs::create_symlink("shared/site.ini", folder.File("rebuild.ini"));

  ASSERT_TRUE(ReplaceFileContents(folder.File("rebuild.ini"), "new\n"));
  EXPECT_TRUE(fs::is_symlink(folder.File("rebuild.ini")));
  EXPECT_EQ(ReadText(folder.File("shared/site.ini")), "new\n");
  // The temporary file is made beside the file the link leads to, so a leftover would be here and
  // not next to the link.
  EXPECT_EQ(CountEntries(folder.File("shared")), 1) << "no temporary file may be left behind";
}

// In a folder others may change, the name is what gets the new file: a link
// there is replaced, never written through, and a new file takes no name that
// is taken.
TEST(SharedFolderWriteTest, NothingIsWrittenThroughALinkOrOverATakenName) {
  TestFolder folder;
  const std::string elsewhere = folder.File("elsewhere");
  const struct {
    const char* name;
    bool (*write)(const std::string&, const std::string&);
    bool link_there;
    bool written;  // the name holds the new text as a regular file afterwards
  } kCases[] = {
      {"replace a link", &ReplaceFileInSharedFolder, true, true},
      {"replace a plain file", &ReplaceFileInSharedFolder, false, true},
      {"create over a link", &CreateNewFile, true, false},
      {"create over a plain file", &CreateNewFile, false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string name = folder.File("rebuild.ini");
    WriteText(elsewhere, "theirs\n");
    // Removes a link itself and not its target, so each case starts with a free name.
    fs::remove(name);
    if (c.link_there) {
      fs::create_symlink(elsewhere, name);
    } else {
      WriteText(name, "old\n");
    }
    EXPECT_EQ(c.write(name, "new\n"), c.written);
    EXPECT_EQ(ReadText(elsewhere), "theirs\n");
    // A link survives only where creation was refused; a replacement leaves a regular file in its
    // place.
    EXPECT_EQ(fs::is_symlink(name), c.link_there && !c.written);
    if (c.written) {
      EXPECT_EQ(ReadText(name), "new\n");
    }
    // The two entries are "elsewhere" and "rebuild.ini", whichever way the case ends.
    EXPECT_EQ(CountEntries(folder.path()), 2) << "no temporary file may be left behind";
  }
  // Once the name is free, creation succeeds, which ties the refusals above to the name being
  // taken.
  fs::remove(folder.File("rebuild.ini"));
  EXPECT_TRUE(CreateNewFile(folder.File("rebuild.ini"), "a=1\n"));
  EXPECT_EQ(ReadText(folder.File("rebuild.ini")), "a=1\n");
}

TEST(ReplaceFileContentsTest, CreatesAMissingFile) {
  TestFolder folder;
  ASSERT_TRUE(ReplaceFileContents(folder.File("new.ini"), "a=1\n"));
  EXPECT_EQ(ReadText(folder.File("new.ini")), "a=1\n");
}

TEST(ReplaceFileContentsTest, FailsCleanlyWhereNothingCanBeWritten) {
  TestFolder folder;
  WriteText(folder.File("plain"), "not a folder");
  ASSERT_TRUE(fs::create_directory(folder.File("taken")));
  ASSERT_TRUE(fs::create_directory(folder.File("taken/rebuild.ini")));
  // The first two targets already fail when the temporary file is created. The third gets as far
  // as the rename, which cannot put a file over a folder, so it is the one that exercises the
  // removal of the temporary file.
  const char* kTargets[] = {
      "missing/rebuild.ini",  // folder does not exist
      "plain/rebuild.ini",    // "folder" is a regular file
      "taken/rebuild.ini",    // a folder stands where the file should go
  };
  for (const char* target : kTargets) {
    SCOPED_TRACE(target);
    EXPECT_FALSE(ReplaceFileContents(folder.File(target), "a=1\n"));
  }
  EXPECT_EQ(CountEntries(folder.File("taken")), 1) << "no temporary file may be left behind";
  EXPECT_FALSE(ReplaceFileContents("", "a=1\n"));
}

TEST(ReplaceFileContentsTest, FailsInAReadOnlyFolder) {
  TestFolder folder;
  WriteText(folder.File("rebuild.ini"), "old\n");
  if (!os::testing::MakeReadOnly(folder.path())) GTEST_SKIP() << "this user can write anywhere";
  // Replacing needs a new entry in the folder, so the folder's permissions stop it, however
  // writable the old file is.
  EXPECT_FALSE(ReplaceFileContents(folder.File("rebuild.ini"), "new\n"));
  EXPECT_EQ(ReadText(folder.File("rebuild.ini")), "old\n");
}

}  // namespace
}  // namespace zem::site
