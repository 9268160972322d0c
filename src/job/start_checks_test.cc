/*
 * Tries the start checks one by one against real files, links and folders in the fixture's folder.
 * Yes-or-no answers suffice for the same-file check, while the back-up and folder refusals are
 * compared word for word. StartRefusal, which chains them, is not called here.
 */
#include "job/start_checks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/os/os_test_support.h"

namespace zem::job {
namespace {

class StartChecksTest : public os::testing::FolderTest {
 protected:
  std::string MakeFile(const std::string& name) const {
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // its path is returned.
    std::ofstream(Path(name)) << "x";
    return Path(name);
  }
};

TEST_F(StartChecksTest, DestinationThatIsTheSourceIsRefused) {
  const std::string source = MakeFile("clients.dat");
  MakeFile("other.dat");
  std::filesystem::create_symlink(source, Path("symbolic.dat"));
  // A hard link is a second name with no path to follow back, so comparing resolved paths would
  // miss it; the identity of the file has to be compared.
  std::filesystem::create_hard_link(source, Path("hard.dat"));
  // The folder must exist for "sub/../clients.dat" to lead anywhere, as the system looks up "sub"
  // before it goes back.
  std::filesystem::create_directory(dir_ / "sub");
  struct Case {
    const char* name;
    std::string destination;
    bool refused;
  };
  const Case kCases[] = {
      {"same_text", source, true},
      {"other_spelling", (dir_ / "sub" / ".." / "clients.dat").string(), true},
      {"symbolic_link", Path("symbolic.dat"), true},
      {"hard_link", Path("hard.dat"), true},
      {"other_file", Path("other.dat"), false},
      {"new_file", Path("new.dat"), false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string refusal = SameFileRefusal(source, c.destination);
    EXPECT_EQ(!refusal.empty(), c.refused) << refusal;
    if (c.refused) {
      EXPECT_NE(refusal.find("is the source file itself"), std::string::npos) << refusal;
      EXPECT_NE(refusal.find("Replace source file"), std::string::npos) << refusal;
    }
  }
}

TEST_F(StartChecksTest, BackupNameMustBeFormedAndFree) {
  const std::string source = MakeFile("clients.dat");
  EXPECT_EQ(BackupNameRefusal(source, Path("client01.dat")), "");
  // One file is enough to stand for a full series, because the check looks only at the path
  // proposed to it.
  MakeFile("client01.dat");
  EXPECT_EQ(BackupNameRefusal(source, Path("client01.dat")),
            "All back-up names for " + source +
                " are taken (client01.dat to client99.dat). Move or delete old back-ups first.");
  // No file named ".dat" is made: an empty proposal is refused before the disk is consulted.
  EXPECT_EQ(BackupNameRefusal(Path(".dat"), ""),
            "No back-up name can be formed for " + Path(".dat") + ": its name has no stem.");
}

TEST_F(StartChecksTest, FoldersThatTheJobWritesMustBeWritable) {
  const std::string source = MakeFile("clients.dat");
  // Never created, so each path below it lies in a folder that does not exist.
  const std::string missing = Path("gone");
  struct Case {
    const char* name;
    std::string source;
    std::string destination;
    bool replace;
    bool rebuild_nodes;
    std::string refusal;  // empty: accepted
  };
  // The same missing folder is refused or ignored according to the flags: a destination's does not
  // matter with Replace, and a source's does not matter when neither Replace nor a rebuild writes
  // there.
  const Case kCases[] = {
      {"writable", source, Path("new.dat"), false, true, ""},
      {"destination_folder_missing", source, missing + "/new.dat", false, true,
       "The folder " + missing + " does not exist. Choose a destination in another folder."},
      {"replace_ignores_destination", source, missing + "/new.dat", true, true, ""},
      {"source_folder_missing_with_nodes", missing + "/clients.dat", Path("new.dat"), false, true,
       "The folder " + missing +
           " does not exist: the nodes are rebuilt into a file beside the source."},
      {"source_folder_missing_without_nodes", missing + "/clients.dat", Path("new.dat"), false,
       false, ""},
      {"replace_in_missing_folder", missing + "/clients.dat", "", true, false,
       "The folder " + missing + " does not exist, so the source cannot be replaced there."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(UnwritableFolderRefusal(c.source, c.destination, c.replace, c.rebuild_nodes),
              c.refusal);
  }
}

TEST_F(StartChecksTest, ReadOnlyFolderIsNotWritable) {
  std::filesystem::create_directory(dir_ / "locked");
  // Shows that the folder is writable at first, so the later refusal can only come from the
  // changed mode.
  EXPECT_TRUE(FolderWritable((dir_ / "locked").string()));
  ::chmod((dir_ / "locked").c_str(), 0555);
  // Permission bits do not hold back the superuser, so the expectations below would fail under
  // that account.
  if (::geteuid() == 0) GTEST_SKIP() << "the superuser writes into any folder";
  EXPECT_FALSE(FolderWritable((dir_ / "locked").string()));
  // Both flags are clear, so the destination's folder alone decides, and the source needs no file
  // behind its name. The folder exists, which selects "cannot be written" over "does not exist".
  EXPECT_EQ(
      UnwritableFolderRefusal(Path("x.dat"), (dir_ / "locked" / "new.dat").string(), false, false),
      "The folder " + (dir_ / "locked").string() +
          " cannot be written. Choose a destination in another folder.");
}

}  // namespace
}  // namespace zem::job
