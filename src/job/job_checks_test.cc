/*
 * Exercises the path checks that decide whether a job may start. The name derivation is tested on
 * plain strings, while file identity and the refusals need real files, hard links and symbolic
 * links in the fixture's folder. The collision test creates its files first, then runs a table of
 * path choices against them and compares the role named in the refusal.
 */
#include "job/job_checks.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/os/os_test_support.h"

namespace zem::job {
namespace {

namespace fs = std::filesystem;

class JobChecksTest : public os::testing::FolderTest {
 protected:
  std::string MakeFile(const std::string& name) const {
    std::ofstream(Path(name)) << "x";
    return Path(name);
  }
  // The target need not exist, which is how a dangling link is made.
  std::string MakeLink(const std::string& name, const std::string& target) const {
    fs::create_symlink(Path(target), Path(name));
    return Path(name);
  }
};

TEST(TemporaryNameOfTest, ReplacesTheExtensionOfTheFileName) {
  EXPECT_EQ(TemporaryNameOf("/a/CLIENTS.DAT"), "/a/CLIENTS.$$$");
  EXPECT_EQ(TemporaryNameOf("/a/clients"), "/a/clients.$$$");
  // A dot in a folder's name is no extension.
  EXPECT_EQ(TemporaryNameOf("/a.b/clients"), "/a.b/clients.$$$");
  // A name that already ends in "$$$" maps to itself, so such a file collides with its own
  // temporary file.
  EXPECT_EQ(TemporaryNameOf("/a/x.$$$"), "/a/x.$$$");
}

TEST_F(JobChecksTest, SameFileByTextOrByInode) {
  const std::string file = MakeFile("orders.dat");
  const std::string other = MakeFile("other.dat");
  const std::string link = MakeLink("link.dat", "orders.dat");
  const std::string dangling = MakeLink("dangling.dat", "gone.dat");
  fs::create_hard_link(file, Path("hard.dat"));
  EXPECT_TRUE(SameFile(Path("missing.dat"), Path("missing.dat")));
  EXPECT_FALSE(SameFile(Path("missing.dat"), Path("missing2.dat")));
  EXPECT_TRUE(SameFile(link, file));
  EXPECT_TRUE(SameFile(Path("hard.dat"), file));
  EXPECT_FALSE(SameFile(file, other));
  // Resolving stops at the part that exists, so the dangling link keeps its own name, and stat
  // fails on both paths.
  EXPECT_FALSE(SameFile(dangling, Path("gone.dat")));
  // Other spellings of a file not yet created.
  EXPECT_TRUE(SameFile(Path("sub/../new.dat"), Path("new.dat")));
  EXPECT_TRUE(SameFile(Path(".//new.dat"), Path("new.dat")));
  // Equal text is not enough here: an unset path matches nothing.
  EXPECT_FALSE(SameFile("", ""));
}

struct CollisionCase {
  const char* name;
  bool replace;
  bool rebuild_nodes;
  const char* source;
  const char* destination;
  const char* backup;
  const char* refused_as;  // null: the job may start
};

TEST_F(JobChecksTest, TemporaryNameCollisions) {
  // Files in the test folder: sources, left-over temporary files, a link to
  // one and a source link whose data lives under the temporary name.
  MakeFile("orders.dat");
  MakeFile("x.$$$");
  MakeFile("stock.$$$");
  // The temporary name of stock.dat is stock.$$$, the very file this link leads to, so writing it
  // would destroy the source.
  MakeLink("stock.dat", "stock.$$$");
  MakeFile("parts.dat");
  MakeFile("parts.$$$");
  MakeLink("parts_link.dat", "parts.$$$");
  // In backup_is_temporary the checked file is x0000001.$$$, whose temporary name is itself; the
  // source x.$$$ plays no part.
  const CollisionCase kCases[] = {
      {"source_is_temporary", false, true, "x.$$$", "out.dat", "", "source"},
      {"source_is_temporary_without_nodes", false, false, "x.$$$", "out.dat", "", nullptr},
      {"destination_is_temporary", false, true, "orders.dat", "orders.$$$", "", "destination"},
      {"destination_is_temporary_without_nodes", false, false, "orders.dat", "orders.$$$", "",
       nullptr},
      {"destination_links_to_temporary", false, true, "parts.dat", "parts_link.dat", "",
       "destination"},
      {"source_links_to_temporary", false, true, "stock.dat", "out.dat", "", "source"},
      {"normal_pair", false, true, "orders.dat", "out.dat", "", nullptr},
      // Under Replace the node stage rebuilds the back-up under its own name.
      {"backup_is_temporary", true, true, "x.$$$", "", "x0000001.$$$", "back-up"},
      {"replace_ignores_destination", true, true, "orders.dat", "orders01.$$$", "orders01.dat",
       nullptr},
      {"replace_without_backup", true, true, "x.$$$", "", "", nullptr},
      {"normal_replace", true, true, "orders.dat", "", "orders01.dat", nullptr},
  };
  // An unset path must stay empty, not become the folder's path.
  auto path = [&](const char* name) { return *name == '\0' ? std::string() : Path(name); };
  for (const CollisionCase& c : kCases) {
    SCOPED_TRACE(c.name);
    JobPathChoice choice;
    choice.replace = c.replace;
    choice.rebuild_nodes = c.rebuild_nodes;
    choice.source = path(c.source);
    choice.destination = path(c.destination);
    choice.backup = path(c.backup);
    const std::string refusal = TemporaryNameCollision(choice);
    if (c.refused_as == nullptr) {
      EXPECT_EQ(refusal, "");
    } else {
      // Matching just the role keeps the test independent of the folder's path.
      EXPECT_NE(refusal.find(std::string("would be the ") + c.refused_as), std::string::npos)
          << refusal;
    }
  }
}

}  // namespace
}  // namespace zem::job
