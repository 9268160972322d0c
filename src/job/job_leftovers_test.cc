/*
 * Checks which file names count as leftovers of an interrupted job, and that the removal takes
 * those files and nothing else. The name checks run on plain strings from a table. The removal
 * runs on a real folder, because locks, links and folders matter there as much as names. Each
 * removal case builds a fresh folder, lists it, removes the leftovers and lists it again, so what
 * stayed is checked as well as what was reported.
 */
#include "job/job_leftovers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "platform/os/os_test_support.h"

namespace zem::job {
namespace {

namespace fs = std::filesystem;

TEST(JobLeftoversTest, NamesOfLeftoversAndOfOtherFiles) {
  struct Case {
    const char* entry;
    bool staging_of_out;     // of the result "out.dat"
    bool node_stage_of_src;  // of the source "clients.dat"
  };
  // The node stage rows follow the back-up names of "clients.dat": its stem is cut to "client" and
  // a two-digit number follows, so back-up 1 gives "client01" and the temporary name
  // "client01.$$$".
  const Case cases[] = {
      {".out.dat.copy-Ab3dE9", true, false},
      {".out.dat.moving-x1Y2z3", true, false},
      {"out.dat.lost-Q9w8E7", true, false},
      {"out.dat", false, false},
      {"out.dat.lost", false, false},  // the lost-and-found file itself
      {"out.dat.lost.2", false, false},
      {".out.dat.copy-Ab3dE", false, false},    // five random characters
      {".out.dat.copy-Ab3dE9x", false, false},  // seven
      {".out.dat.copy-Ab_dE9", false, false},
      {"out.dat.copy-Ab3dE9", false, false},  // no leading dot
      {".out.dat.sort-Ab3dE9", false, false},
      {".other.dat.copy-Ab3dE9", false, false},
      {".out.dat.copy-Ab3dE9.dat", false, false},
      {"clients.$$$", false, true},
      {"client01.$$$", false, true},
      {"client99.$$$", false, true},
      {"client00.$$$", false, false},  // no back-up is numbered 0
      {"client100.$$$", false, false},
      {"Clients.$$$", false, false},
      {"client01.dat", false, false},  // a back-up itself
      {"clients.dat", false, false},
      {"other.$$$", false, false},
      {"clients.$$$.dat", false, false},
  };
  // Both checks see every row, so a row also proves that neither check claims the other's names.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(IsStagingNameOf(c.entry, "out.dat"), c.staging_of_out);
    EXPECT_EQ(IsNodeStageNameOf(c.entry, "clients.dat"), c.node_stage_of_src);
  }
  // Short stems are filled up to six bytes; a source without an extension
  // keeps none.
  EXPECT_TRUE(IsNodeStageNameOf("data0001.$$$", "data.dat"));
  EXPECT_TRUE(IsNodeStageNameOf("data0001.$$$", "data"));
  EXPECT_TRUE(IsNodeStageNameOf("data.$$$", "data"));
  // Empty names are refused before any prefix or stem is built from them.
  EXPECT_FALSE(IsStagingNameOf(".-Ab3dE9", ""));
  EXPECT_FALSE(IsNodeStageNameOf(".$$$", ""));
}

// A folder holding the job's files, leftovers of an interrupted job and files
// that only look like them; removed with everything in it.
class LeftoverFolder {
 public:
  // When the folder could not be made, ok_ stays false and the test stops at its assertion.
  LeftoverFolder() {
    if (!folder_.ok()) return;
    for (const char* name :
         {"clients.dat", "out.dat", "client03.$$$", "clients.$$$", "client07.$$$", "client00.$$$",
          "other.$$$", ".out.dat.copy-Ab3dE9", ".out.dat.moving-x1Y2z3", "out.dat.lost-Q9w8E7",
          "out.dat.lost", ".out.dat.copy-Ab3dE", ".clients.dat.copy-Zz9Yy8",
          ".out.dat.copy-LOCKED"}) {
      // The stream is a temporary, closed at the end of this statement, so no file but the locked
      // one stays open.
      std::ofstream(dir_ / name) << name;
    }
    // The link and the folder below end in six letters, LINKED and FOLDER, so their names alone
    // would pass as staging names; both must stay.
    fs::create_symlink(dir_ / "out.dat", dir_ / ".out.dat.copy-LINKED");
    fs::create_directory(dir_ / ".out.dat.copy-FOLDER");
    // A running job holds its files locked.
    locked_ = ::open((dir_ / ".out.dat.copy-LOCKED").c_str(), O_RDONLY | O_CLOEXEC);
    // An flock lock belongs to one open of the file, so another open conflicts with it even in
    // this same process. LOCK_NB makes a lock that cannot be had fail at once instead of waiting.
    ok_ = locked_ >= 0 && ::flock(locked_, LOCK_EX | LOCK_NB) == 0;
  }
  ~LeftoverFolder() {
    if (locked_ >= 0) ::close(locked_);
  }  // then the folder goes
  // A copy would close the same descriptor a second time.
  LeftoverFolder(const LeftoverFolder&) = delete;
  LeftoverFolder& operator=(const LeftoverFolder&) = delete;

  bool ok() const { return ok_; }
  const fs::path& dir() const { return dir_; }
  // An empty name stays empty, meaning no such path; joined to the folder it would name the folder
  // itself.
  std::string Path(const std::string& name) const {
    return name.empty() ? "" : (dir_ / name).string();
  }
  std::set<std::string> Names() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

 private:
  // Declared before dir_, which is initialised from it, and so destroyed after it.
  os::testing::TestFolder folder_;
  const fs::path dir_{folder_.path()};
  int locked_ = -1;
  bool ok_ = false;
};

TEST(JobLeftoversTest, RemovesOnlyWhatAnInterruptedJobLeftBesideTheFilesItWrites) {
  struct Case {
    const char* name;
    bool replace;
    bool rebuild_nodes;
    const char* destination;
    std::set<std::string> removed;
  };
  const Case cases[] = {
      {"rebuild into out.dat",
       false,
       true,
       "out.dat",
       {"clients.$$$", "client03.$$$", "client07.$$$", ".out.dat.copy-Ab3dE9",
        ".out.dat.moving-x1Y2z3", "out.dat.lost-Q9w8E7"}},
      {"no node stage: no temporary file",
       false,
       false,
       "out.dat",
       {".out.dat.copy-Ab3dE9", ".out.dat.moving-x1Y2z3", "out.dat.lost-Q9w8E7"}},
      {"replace: the source is the result",
       true,
       true,
       "",
       {"clients.$$$", "client03.$$$", "client07.$$$", ".clients.dat.copy-Zz9Yy8"}},
      // A destination that carries a leftover's name is the operator's file.
      {"merge into client03.$$$", false, true, "client03.$$$", {"clients.$$$", "client07.$$$"}},
  };
  // A new folder for each case, since the case before has removed files from its own.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LeftoverFolder folder;
    ASSERT_TRUE(folder.ok());
    const std::set<std::string> before = folder.Names();
    // With Replace the destination is empty and the result is clients.dat, so
    // ".clients.dat.copy-Zz9Yy8" goes while the leftovers of out.dat stay.
    JobPathChoice choice{c.replace, c.rebuild_nodes, folder.Path("clients.dat"),
                         folder.Path(c.destination), folder.Path(c.replace ? "client01.dat" : "")};
    std::set<std::string> reported;
    for (const Leftover& leftover : RemoveLeftovers(choice)) {
      EXPECT_EQ(leftover.error, "") << leftover.path;
      EXPECT_EQ(fs::path(leftover.path).parent_path(), folder.dir());
      reported.insert(fs::path(leftover.path).filename().string());
    }
    EXPECT_EQ(reported, c.removed);
    // The folder starts with 16 entries; the first case removes six of them and must leave the
    // other ten.
    std::set<std::string> expected_left;
    for (const std::string& name : before) {
      if (!c.removed.count(name)) expected_left.insert(name);
    }
    // Read from the disk, so a file removed without being reported fails here too.
    EXPECT_EQ(folder.Names(), expected_left);
  }
}

}  // namespace
}  // namespace zem::job
