#include "platform/site/location.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/os/os_test_support.h"

namespace zem::site {
namespace {

namespace fs = std::filesystem;

TEST(LocationTest, ConsoleManagersFolderIsRecognisedWithoutRegardToCase) {
  const struct {
    const char* folder;
    bool expected;
  } kCases[] = {
      {"/opt/zem/console/managers", true},
      {"/opt/zem/CONSOLE/Managers", true},
      {"/console/managers", true},
      {"/opt/zem/console/managers/", true},
      {"/opt/zem/console/managers/bin", false},
      {"/opt/zem/managers", false},
      {"/managers", false},
      {"/opt/zem/consoles/managers", false},
      {"/opt/zem/console/manager", false},
      {"/opt/zem/my-console/managers", false},
      {"/opt/zem/managers/console", false},
      {"", false},
      {"/", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.folder);
    EXPECT_EQ(IsConsoleManagersFolder(c.folder), c.expected);
  }
}

TEST(LocationTest, ExecutableDirIsTheFolderOfThisProgram) {
  std::string folder = ExecutableDir();
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(folder.front(), '/');
  EXPECT_TRUE(fs::is_regular_file(fs::path(folder) / "zem_site_test"));
}

// Prints the location check of this very process; LocationTest.Check... below
// runs copies of this program from different folders and reads the line.
TEST(LocationTest, PrintCheckResult) {
  std::printf("location check: %d\n", CheckProgramLocation());
}

// Runs a copy of this test program placed in `folder` and returns the result
// of its location check, or -1 when it could not be run.
int CheckResultOfCopyIn(const fs::path& folder) {
  fs::create_directories(folder);
  fs::path copy = folder / "zem_site_test";
  fs::copy_file(fs::path(ExecutableDir()) / "zem_site_test", copy);
  std::string command(1, '\'');
  command += copy.string();
  command += "' --gtest_filter=LocationTest.PrintCheckResult 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  int result = -1;
  char line[512];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::sscanf(line, "location check: %d", &result);
  }
  ::pclose(pipe);
  return result;
}

TEST(LocationTest, CheckFollowsTheExecutablesFolderNotTheWorkingFolder) {
  os::testing::TestFolder root;
  ASSERT_FALSE(root.path().empty());
  // The copies run with this process's working folder, which is neither.
  EXPECT_EQ(CheckResultOfCopyIn(fs::path(root.path()) / "Console" / "MANAGERS"), 1);
  EXPECT_EQ(CheckResultOfCopyIn(fs::path(root.path()) / "console" / "tools"), 0);
}

}  // namespace
}  // namespace zem::site
