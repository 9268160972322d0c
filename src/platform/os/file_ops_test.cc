#include "platform/os/file_ops.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace zem::os {
namespace {

namespace fs = std::filesystem;

class FileOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zem_file_ops_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Make(const std::string& name, const std::string& content) {
    std::string p = (dir_ / name).string();
    std::ofstream(p) << content;
    return p;
  }
  static std::string Read(const std::string& p) {
    std::ifstream in(p);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path dir_;
};

constexpr unsigned kNoReplace = MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH;   // 0x0A
constexpr unsigned kReplace = kNoReplace | MOVEFILE_REPLACE_EXISTING;             // 0x0B

TEST_F(FileOpsTest, MovesReplaceOnlyWhenAsked) {
  struct Case {
    const char* name;
    bool target_exists;
    unsigned flags;
    bool moved;
  };
  const Case cases[] = {
      {"free name", false, kNoReplace, true},
      {"taken name refused", true, kNoReplace, false},
      {"taken name replaced", true, kReplace, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string from = Make("from.dat", "source data");
    std::string to = (dir_ / "to.dat").string();
    fs::remove(to);
    if (c.target_exists) Make("to.dat", "other data");
    EXPECT_EQ(MoveFileExA(from, to, c.flags) != 0, c.moved);
    if (c.moved) {
      EXPECT_FALSE(fs::exists(from));
      EXPECT_EQ(Read(to), "source data");
    } else {
      EXPECT_EQ(Read(from), "source data");
      EXPECT_EQ(Read(to), "other data");
    }
  }
  EXPECT_EQ(MoveFileExA((dir_ / "missing").string(), (dir_ / "x").string(), kNoReplace), 0);
  std::string same = Make("same.dat", "x");
  EXPECT_EQ(MoveFileExA(same, same, kReplace), 0) << "never onto itself";
  EXPECT_EQ(Read(same), "x");
}

TEST_F(FileOpsTest, MoveAcrossFileSystemsCopies) {
  struct stat a {}, b {};
  if (::stat("/dev/shm", &b) != 0 || ::stat(dir_.c_str(), &a) != 0 || a.st_dev == b.st_dev) {
    GTEST_SKIP() << "no second file system at hand";
  }
  std::string from = Make("cross.dat", "across");
  std::string to = "/dev/shm/zem_file_ops_cross.dat";
  fs::remove(to);
  ASSERT_NE(MoveFileExA(from, to, kNoReplace), 0);
  EXPECT_FALSE(fs::exists(from));
  EXPECT_EQ(Read(to), "across");
  std::string back = Make("cross.dat", "new");
  EXPECT_EQ(MoveFileExA(back, to, kNoReplace), 0) << "taken across file systems too";
  EXPECT_EQ(Read(to), "across");
  fs::remove(to);
}

TEST_F(FileOpsTest, ExistenceDeletionAndSpace) {
  std::string f = Make("f.dat", "12345");
  EXPECT_TRUE(FileExists(f));
  EXPECT_FALSE(FileExists(dir_.string())) << "a folder is no file";
  EXPECT_EQ(FileSize(f), 5);
  EXPECT_NE(DeleteFileA(f), 0);
  EXPECT_FALSE(FileExists(f));
  EXPECT_NE(DeleteFileA(f), 0) << "already gone";
  EXPECT_GT(FreeBytesFor(f), 0);
  EXPECT_EQ(FileSize(f), -1);
}

}  // namespace
}  // namespace zem::os
