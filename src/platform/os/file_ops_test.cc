/*
 * Moves, deletes and looks up real files, then compares what each name holds and what the warning
 * says. The move tests share one table of cases and one checker, which plants source and target,
 * makes the move and inspects both names. That table runs within a folder, into a subfolder and
 * across file systems, so the rename and copy paths have to give the same results. Failing folder
 * syncs come from one global flag in the code under test, which a scoped guard sets and clears.
 */
#include "platform/os/file_ops.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <vector>

#include "platform/os/os_test_support.h"

namespace zem::os {
namespace {

namespace fs = std::filesystem;
using testing::ReadText;
using testing::WriteText;

// Makes every folder sync fail while it lives (when `on`).
class FolderSyncFailure {
 public:
  explicit FolderSyncFailure(bool on) { SetFolderSyncFailureForTesting(on); }
  // Clears the flag instead of restoring its former value, so guards must not nest: the inner
  // one's end would switch off the outer one.
  ~FolderSyncFailure() { SetFolderSyncFailureForTesting(false); }
  // A copy would clear the flag when it ends, while the first guard still lives.
  FolderSyncFailure(const FolderSyncFailure&) = delete;
  FolderSyncFailure& operator=(const FolderSyncFailure&) = delete;
};

// Lists names that begin with a dot too, so a leftover ".cross.dat.moving-XXXXXX" would show. The
// order is unspecified; sort before comparing more than one name.
std::vector<std::string> NamesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

class FileOpsTest : public testing::FolderTest {
 protected:
  std::string Make(const std::string& name, const std::string& content) {
    std::string p = Path(name);
    WriteText(p, content);
    return p;
  }
};

// Both flag sets allow copying, so the same table also serves across file systems, where a plain
// rename fails with EXDEV.
constexpr unsigned kNoReplace = MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH;  // 0x0A
constexpr unsigned kReplace = kNoReplace | MOVEFILE_REPLACE_EXISTING;            // 0x0B

// One move on one file system; the shape shared by the cases below.
struct MoveCase {
  const char* name;
  bool target_exists;
  unsigned flags;
  bool sync_fails;  // every folder sync fails once the data are synced
  // Gives the expected result and also selects which name must hold the source data afterwards.
  bool moved;
};

// A move is done or not done as a whole: once the name has changed, a folder
// sync that fails is a warning, never a failure that would make the caller
// believe the file is still under its old name.
const MoveCase kMoveCases[] = {
    {"free name", false, kNoReplace, false, true},
    {"taken name refused", true, kNoReplace, false, false},
    {"taken name replaced", true, kReplace, false, true},
    {"free name, folder sync fails", false, kNoReplace, true, true},
    {"taken name replaced, folder sync fails", true, kReplace, true, true},
    {"taken name refused, folder sync fails", true, kNoReplace, true, false},
};

// Moves `from` to `to` as `c` says and checks both names and the warning.
void CheckMove(const MoveCase& c, const fs::path& from, const fs::path& to) {
  SCOPED_TRACE(c.name);
  WriteText(from, "source data");
  // An earlier case leaves its file under this name, which would turn a "free name" case into a
  // taken one.
  fs::remove(to);
  if (c.target_exists) WriteText(to, "other data");
  // Starts non-empty to show that the move empties the warning even when it is refused.
  std::string warning = "left from before";
  int moved = 0;
  {
    FolderSyncFailure failure(c.sync_fails);
    moved = MoveFileExA(from.string(), to.string(), c.flags, &warning);
  }
  EXPECT_EQ(moved != 0, c.moved);
  if (c.moved) {
    EXPECT_FALSE(fs::exists(from));
    EXPECT_EQ(ReadText(to), "source data");
  } else {
    // The refused cases in the table all have a taken target; one with a free target would need
    // another check here.
    EXPECT_EQ(ReadText(from), "source data");
    EXPECT_EQ(ReadText(to), "other data");
  }
  if (c.moved && c.sync_fails) {
    // When the folders differ, both failed syncs add a sentence. The target's folder is the one
    // named in either situation.
    EXPECT_NE(warning.find(to.parent_path().string()), std::string::npos) << warning;
  } else {
    EXPECT_EQ(warning, "");
  }
}

TEST_F(FileOpsTest, MovesWithinAFolder) {
  for (const MoveCase& c : kMoveCases) CheckMove(c, dir_ / "from.dat", dir_ / "to.dat");
}

TEST_F(FileOpsTest, MovesIntoAnotherFolder) {
  fs::create_directory(dir_ / "sub");
  // With two different folders the source's folder is synced as well, a step the test above does
  // not reach.
  for (const MoveCase& c : kMoveCases) CheckMove(c, dir_ / "from.dat", dir_ / "sub" / "to.dat");
}

TEST_F(FileOpsTest, RefusesWhatCannotMove) {
  // A missing source ends the move at the open that precedes the sync, before any name is touched.
  EXPECT_EQ(MoveFileExA((dir_ / "missing").string(), (dir_ / "x").string(), kNoReplace), 0);
  EXPECT_FALSE(fs::exists(dir_ / "x"));
  std::string same = Make("same.dat", "x");
  EXPECT_EQ(MoveFileExA(same, same, kReplace), 0) << "never onto itself";
  EXPECT_EQ(ReadText(same), "x");
  FolderSyncFailure failure(true);
  EXPECT_NE(MoveFileExA(same, (dir_ / "y").string(), kNoReplace), 0) << "the warning is optional";
  EXPECT_EQ(ReadText(dir_ / "y"), "x");
}

TEST_F(FileOpsTest, MovesAcrossFileSystemsByCopying) {
  struct stat a {
  }, b{};
  // Equal device numbers would let the rename succeed, and the copy path would go untested.
  if (::stat("/dev/shm", &b) != 0 || ::stat(dir_.c_str(), &a) != 0 || a.st_dev == b.st_dev) {
    GTEST_SKIP() << "no second file system at hand";
  }
  testing::TestFolder other_folder("/dev/shm");
  ASSERT_TRUE(other_folder.ok());
  const fs::path other = other_folder.path();
  for (const MoveCase& c : kMoveCases) {
    CheckMove(c, dir_ / "cross.dat", other / "cross.dat");
    // No staging copy is left beside the destination, whatever happened.
    EXPECT_EQ(NamesIn(other), std::vector<std::string>{"cross.dat"}) << c.name;
  }
}

TEST_F(FileOpsTest, ExistenceDeletionAndSpace) {
  std::string f = Make("f.dat", "12345");
  EXPECT_TRUE(FileExists(f));
  EXPECT_FALSE(FileExists(dir_.string())) << "a folder is no file";
  EXPECT_EQ(FileSize(f), 5);
  std::string warning = "left from before";
  EXPECT_NE(DeleteFileA(f, &warning), 0);
  EXPECT_EQ(warning, "");
  EXPECT_FALSE(FileExists(f));
  EXPECT_NE(DeleteFileA(f), 0) << "already gone";
  // The file is gone by now, but the space is asked of its folder, which still exists.
  EXPECT_GT(FreeBytesFor(f), 0);
  // -1 keeps a missing file apart from an empty one, whose size is 0.
  EXPECT_EQ(FileSize(f), -1);
}

TEST_F(FileOpsTest, WhatANameHolds) {
  const std::string file = Make("f.dat", "12345");
  const std::string link = Path("link");
  fs::create_directory_symlink(dir_, link);
  struct Case {
    std::string path;
    bool file, folder;
  };
  // The link counts as a folder because stat follows it to its target. An empty path is neither
  // file nor folder.
  for (const Case& c :
       {Case{file, true, false}, Case{dir_.string(), false, true}, Case{link, false, true},
        Case{Path("missing"), false, false}, Case{"", false, false}}) {
    EXPECT_EQ(FileExists(c.path), c.file) << c.path;
    EXPECT_EQ(IsFolder(c.path), c.folder) << c.path;
    // The folders here belong to the test itself, so writable and existing must agree.
    EXPECT_EQ(IsWritableFolder(c.path), c.folder) << c.path;
  }
}

TEST_F(FileOpsTest, DeletionIsDoneWhenOnlyTheFolderSyncFails) {
  std::string f = Make("f.dat", "12345");
  std::string warning;
  FolderSyncFailure failure(true);
  // The file is removed before its folder is synced, so a failed sync comes too late to change the
  // result.
  EXPECT_NE(DeleteFileA(f, &warning), 0);
  EXPECT_FALSE(FileExists(f));
  EXPECT_NE(warning.find(dir_.string()), std::string::npos) << warning;
}

}  // namespace
}  // namespace zem::os
