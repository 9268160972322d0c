// Output options (--report, --log, --map, map -o) that would write over the
// operator's files are refused before anything is touched.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/os/os_test_support.h"
#include "settings/backup_name.h"
#include "tools/zemdb/cli_run.h"
#include "tools/zemdb/exit_codes.h"
#include "tools/zemdb/job_command.h"

namespace zem::zemdb {
namespace {

namespace fs = std::filesystem;
using os::testing::ReadText;
using os::testing::TestFolder;
using os::testing::WriteText;

// A folder with a source s.dat, a destination dst.dat, files for batches,
// the operator's log and links to the databases.
class OutputRefusalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    int seed = 1;
    for (const char* name : {"s.dat", "src.dat", "dst.dat", "a.dat", "b.dat", "x.dat", "x.db",
                             "clients.dat", "client.dat"}) {
      CliRun gen = Zemdb({"gen", F(name), "--records", "500", "--seed", std::to_string(seed++)});
      ASSERT_EQ(gen.code, kExitOk) << gen.err;
    }
    WriteText(F("notes.log"), "the operator's own log\n");
    fs::create_symlink(F("dst.dat"), F("link-to-dst"));
    fs::create_hard_link(F("s.dat"), F("hard-s.dat"));
  }

  std::string F(const std::string& name) const { return dir_.File(name); }

  // Every entry of the folder: a file's bytes, a link's target.
  std::map<std::string, std::string> Snapshot() const {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      const std::string path = entry.path().string();
      files[entry.path().filename().string()] =
          entry.is_symlink() ? "link to " + fs::read_symlink(path).string() : ReadText(path);
    }
    return files;
  }

  TestFolder dir_;
};

TEST_F(OutputRefusalTest, RefusedBeforeAnythingIsTouched) {
  // The back-up a --replace of s.dat would make.
  const std::string backup = F("s0000001.dat");
  ASSERT_EQ(settings::FindBackupName(F("s.dat")).path, backup);
  struct Case {
    std::vector<std::string> args;
    std::string refusal;  // a part of the line after "zemdb <command>: "
  };
  const Case cases[] = {
      // The job's own files.
      {{"merge", F("src.dat"), F("dst.dat"), "--report", F("dst.dat")},
       "--report names the destination"},
      {{"rebuild", F("s.dat"), F("out.dat"), "--report", F("s.dat")}, "--report names the source"},
      {{"rebuild", F("s.dat"), F("out.dat"), "--report", F("out.dat")},
       "--report names the destination"},
      {{"rebuild", F("s.dat"), "--replace", "--report", backup}, "--report names the back-up"},
      {{"rebuild", F("s.dat"), "--replace", "--log", backup}, "--log names the back-up"},
      {{"rebuild", F("s.dat"), F("out.dat"), "--log", F("s.dat")}, "--log names the source"},
      {{"compact", F("s.dat"), F("dst.dat"), "--force", "--log", F("dst.dat")},
       "--log names the destination"},
      {{"rebuild", F("s.dat"), "--replace", "--map", F("s.dat")}, "--map names the source"},
      {{"merge", F("src.dat"), F("dst.dat"), "--report", F("link-to-dst")},
       "--report names the destination"},
      {{"rebuild", F("s.dat"), F("out.dat"), "--report", F("hard-s.dat")},
       "--report names the source"},
      {{"rebuild", F("s.dat"), F("out.dat"), "--report", F("s.$$$")},
       "--report names the node stage's temporary file"},
      {{"rebuild", F("s.dat"), "--replace", "--log", F("s0000001.$$$")},
       "--log names the node stage's temporary file"},
      {{"rebuild", F("s.dat"), F("out.dat"), "--report", F("out.dat.lost")}, "lost-and-found"},
      // Any other database.
      {{"rebuild", F("s.dat"), F("out.dat"), "--log", F("a.dat")}, "a database file"},
      {{"rebuild", F("s.dat"), F("out.dat"), "--map", F("link-to-dst")}, "a database file"},
      {{"map", F("s.dat"), "-o", F("s.dat")}, "-o names the source"},
      {{"map", F("s.dat"), "-o", F("hard-s.dat")}, "-o names the source"},
      {{"map", F("s.dat"), "-o", F("dst.dat")}, "a database file"},
      // Two outputs in one file.
      {{"rebuild", F("s.dat"), F("out.dat"), "--log", F("notes.log"), "--report", F("notes.log")},
       "--log and --report name the same file"},
      // Batches: a file twice, files whose jobs would share temporary files
      // when run at once, a log that names a file of the batch.
      {{"rebuild", F("a.dat"), F("b.dat"), F("a.dat"), "--replace"}, "are the same file"},
      {{"compact", F("a.dat"), F("hard-s.dat"), F("s.dat"), "--replace", "--jobs", "2"},
       "are the same file"},
      {{"rebuild", F("x.dat"), F("x.db"), "--replace", "--jobs", "2"},
       F("x.dat") + " and " + F("x.db") + " would share the node stage's temporary files"},
      {{"compact", F("a.dat"), F("clients.dat"), F("client.dat"), "--replace", "--jobs", "3"},
       F("clients.dat") + " and " + F("client.dat") + " would share"},
      {{"rebuild", F("a.dat"), F("b.dat"), "--replace", "--log", F("b.dat")}, "--log names"},
  };
  const std::map<std::string, std::string> before = Snapshot();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    CliRun run = Zemdb(c.args);
    EXPECT_EQ(run.code, kJobExitRefused);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind("zemdb " + c.args[0] + ": ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(c.refusal), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;  // one line
    EXPECT_TRUE(Snapshot() == before) << "a refused command changed the folder";
  }
}

// A new report, a log appended to the operator's text file, and files whose
// back-ups share a stem repaired in turn are accepted.
TEST_F(OutputRefusalTest, AcceptedOutputs) {
  CliRun run = Zemdb(
      {"rebuild", F("s.dat"), F("out.dat"), "--report", F("new.jsonl"), "--log", F("notes.log")});
  EXPECT_EQ(run.code, kJobExitOk) << run.err;
  EXPECT_FALSE(ReadText(F("new.jsonl")).empty());
  const std::string log = ReadText(F("notes.log"));
  EXPECT_EQ(log.rfind("the operator's own log\n", 0), 0u);
  EXPECT_GT(log.size(), std::string("the operator's own log\n").size());

  // In turn, files whose back-ups share a stem never run together.
  run = Zemdb({"compact", F("x.dat"), F("x.db"), "--replace"});
  EXPECT_EQ(run.code, kJobExitOk) << run.err;
}

}  // namespace
}  // namespace zem::zemdb
