#include "job/output_guard.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "platform/btree/file_format.h"
#include "platform/btree/header.h"
#include "platform/os/os_test_support.h"

namespace zem::job {
namespace {

namespace fs = std::filesystem;
using os::testing::WriteText;

// A folder with the files of a job on src.dat and the operator's others:
// databases (a header region the engine wrote), a text file, a short file,
// links of every kind.
class OutputGuardTest : public os::testing::FolderTest {
 protected:
  void SetUp() override {
    for (const char* name : {"src.dat", "dst.dat", "other.dat", "src00001.dat"}) {
      WriteDatabase(Path(name));
    }
    WriteText(Path("notes.txt"), "yesterday's log\n");
    WriteText(Path("short.dat"), "ZEM");
    fs::create_directory(Path("sub"));
    fs::create_symlink(Path("src.dat"), Path("link-to-src"));
    fs::create_symlink(Path("link-to-src"), Path("link-to-link"));
    fs::create_symlink(Path("new.dat"), Path("link-to-new"));
    fs::create_symlink(Path("other.dat"), Path("link-to-other"));
    fs::create_hard_link(Path("src.dat"), Path("hard-src.dat"));
    fs::create_hard_link(Path("other.dat"), Path("hard-other.txt"));
  }

  static void WriteDatabase(const std::string& path) {
    std::string region(btree::kHeaderRegionSize + btree::kNodeSize, '\0');
    btree::EncodeHeader(btree::HeaderFields{}, reinterpret_cast<uint8_t*>(region.data()));
    WriteText(path, region);
  }

  // Into a new file new.dat, rebuilding the nodes.
  JobPathChoice Copy() const { return {false, true, Path("src.dat"), Path("new.dat"), ""}; }
  // In place: src.dat moves to its back-up src00002.dat (src00001.dat is an
  // older back-up).
  JobPathChoice Replace() const { return {true, true, Path("src.dat"), "", Path("src00002.dat")}; }
};

TEST_F(OutputGuardTest, RefusesTheJobsFilesAndDatabasesByAnyName) {
  struct Case {
    const char* output;  // in the folder, unless it starts with '/'
    JobPathChoice job;
    const char* refusal;  // a part of the sentence; empty: allowed
  };
  JobPathChoice no_node_stage = Copy();
  no_node_stage.rebuild_nodes = false;
  const Case cases[] = {
      // The job's files, by name, link and spelling.
      {"src.dat", Copy(), "--out names the source "},
      {"link-to-src", Copy(), "names the source"},
      {"link-to-link", Replace(), "names the source"},
      {"hard-src.dat", Copy(), "names the source"},
      {"sub/../src.dat", Copy(), "names the source"},
      {"new.dat", Copy(), "names the destination"},
      {"link-to-new", Copy(), "names the destination"},  // dangling: the write would create it
      {"src00002.dat", Replace(), "names the back-up"},
      {"src.$$$", Copy(), "node stage's temporary file"},
      {"src00002.$$$", Replace(), "node stage's temporary file"},
      {"src00017.$$$", Replace(), "name of a node stage's temporary file"},
      {"new.dat.lost", Copy(), "lost-and-found"},
      {"src.dat.lost.3", Replace(), "lost-and-found"},
      {".new.dat.copy-a1B2c3", Copy(), "temporary file of the job"},
      // Any database, whatever its role.
      {"other.dat", Copy(), "a database file"},
      {"src00001.dat", Replace(), "a database file"},
      {"dst.dat", Replace(), "a database file"},  // no destination with replace
      {"link-to-other", Copy(), "a database file"},
      {"hard-other.txt", Copy(), "a database file"},
      // Allowed: new files, files that are nothing of the job's.
      {"report.jsonl", Copy(), ""},
      {"notes.txt", Copy(), ""},
      {"short.dat", Copy(), ""},
      {"sub", Copy(), ""},
      {"new.dat", Replace(), ""},
      {"src.$$$", no_node_stage, ""},
      {"new.dat.lost.x", Copy(), ""},
      {"/dev/null", Copy(), ""},
  };
  for (const Case& c : cases) {
    const std::string output = c.output[0] == '/' ? c.output : Path(c.output);
    SCOPED_TRACE(output);
    const std::string refusal = OutputRefusal("--out", output, c.job);
    if (*c.refusal == '\0') {
      EXPECT_EQ(refusal, "");
    } else {
      EXPECT_NE(refusal.find(c.refusal), std::string::npos) << refusal;
      EXPECT_EQ(refusal.rfind("--out ", 0), 0u) << refusal;
      EXPECT_EQ(refusal.back(), '.') << refusal;
    }
  }
  EXPECT_EQ(OutputRefusal("--out", "", Copy()), "");
}

TEST_F(OutputGuardTest, SentenceNamesTheFileItProtects) {
  EXPECT_EQ(OutputRefusal("--report", Path("hard-src.dat"), Copy()),
            "--report names the source " + Path("src.dat") + ": choose another file.");
  EXPECT_EQ(OutputRefusal("--log", Path("other.dat"), Copy()),
            "--log names " + Path("other.dat") + ", a database file: choose another file.");
}

// A file that cannot be read might be a database: it is refused. (Root reads
// every file, so there the case cannot be made.)
TEST_F(OutputGuardTest, RefusesAFileItCannotRead) {
  if (::geteuid() == 0) GTEST_SKIP() << "root can read a file without permissions";
  WriteText(Path("locked.txt"), "text");
  fs::permissions(Path("locked.txt"), fs::perms::none);
  EXPECT_NE(OutputRefusal("--log", Path("locked.txt"), Copy()).find("cannot be read"),
            std::string::npos);
}

}  // namespace
}  // namespace zem::job
