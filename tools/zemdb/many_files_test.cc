// Several files in one call: verify, info, and rebuild|compact --replace.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/os/os_test_support.h"
#include "tools/zemdb/cli_run.h"
#include "tools/zemdb/exit_codes.h"
#include "tools/zemdb/job_batch.h"

namespace zem::zemdb {
namespace {

using os::testing::TestFolder;

// Gives each test its own folder with two intact databases from different seeds, one database with
// destroyed internal nodes, and one path at which no file exists. The files are made anew for
// every test, so a test may rewrite them.
class ManyFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    a_ = Generate("a.dat", "1");
    b_ = Generate("b.dat", "2");
    damaged_ = Generate("damaged.dat", "3");
    ASSERT_EQ(Zemdb({"damage", damaged_, "--what", "internal-nodes"}).code, kExitOk);
    // Only the name is made here, so commands given this path meet a file that does not exist.
    missing_ = dir_.File("missing.dat");
  }
  // Uses EXPECT rather than ASSERT because gtest's fatal checks need a function that returns void.
  // After a failed gen the path is still returned, and the test is already marked as failed.
  std::string Generate(const std::string& name, const std::string& seed) {
    std::string path = dir_.File(name);
    CliRun gen = Zemdb({"gen", path, "--records", "2000", "--seed", seed});
    EXPECT_EQ(gen.code, kExitOk) << gen.err;
    return path;
  }
  TestFolder dir_;
  std::string a_, b_, damaged_, missing_;
};

TEST_F(ManyFilesTest, VerifyPrintsEachFileAndExitsWithTheWorst) {
  CliRun run = Zemdb({"verify", a_, b_, damaged_});
  EXPECT_EQ(run.code, kExitDamaged);
  EXPECT_NE(run.out.find(a_ + ": clean\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(b_ + ": clean\n"), std::string::npos) << run.out;
  // The match stops at the bracket, so the details that verify prints after it may change freely.
  EXPECT_NE(run.out.find(damaged_ + ": damaged ("), std::string::npos) << run.out;
}

// Several files print exactly what each alone prints, in the order given,
// and the exit code is the highest of theirs; with --json one object per line.
TEST_F(ManyFilesTest, VerifyAndInfoAreTheSingleFileRunsInTurn) {
  // The bad files stand first, in the middle and last. A command that returned the code of its
  // last file would fail on the sets that end with the intact a_.
  const std::vector<std::vector<std::string>> sets = {
      {a_, b_}, {a_, damaged_}, {damaged_, missing_, a_}, {missing_, a_}, {b_, a_, damaged_}};
  for (const char* command : {"verify", "info"}) {
    for (bool json : {false, true}) {
      for (const std::vector<std::string>& files : sets) {
        std::vector<std::string> args{command};
        args.insert(args.end(), files.begin(), files.end());
        if (json) args.push_back("--json");
        SCOPED_TRACE(testing::PrintToString(args));
        std::string out, err;
        // For verify and info the worst code is simply the highest number. Jobs rank their codes
        // differently, see WorstExitCode below.
        int worst = kExitOk;
        for (std::size_t i = 0; i < files.size(); ++i) {
          std::vector<std::string> one{command, files[i]};
          if (json) one.push_back("--json");
          CliRun single = Zemdb(one);
          // Only info in text form prints a heading per file, and a single run has none, so the
          // expected text adds it here. From the second file on, a blank line comes before the
          // heading.
          if (std::string(command) == "info" && !json) {
            out += (i > 0 ? "\n==> " : "==> ") + files[i] + " <==\n";
          }
          out += single.out;
          err += single.err;
          worst = std::max(worst, single.code);
        }
        CliRun run = Zemdb(args);
        EXPECT_EQ(run.code, worst);
        EXPECT_EQ(run.out, out);
        EXPECT_EQ(run.err, err);
        // Each line must parse as JSON by itself. The index n only moves forward through the
        // files, so an object that comes too late finds no match, n reaches files.size() and the
        // check fails.
        if (json) {
          std::istringstream lines(run.out);
          std::string line;
          std::size_t n = 0;
          while (std::getline(lines, line)) {
            nlohmann::json object = nlohmann::json::parse(line);
            while (n < files.size() && object["file"] != files[n]) ++n;  // info skips unreadable
            EXPECT_LT(n, files.size()) << line;
          }
        }
      }
    }
  }
}

// The cases fix the ranking 0, 3, 2, 1, 130 from best to worst, which is not numeric order: of 3
// and 2 the worse is 2, where std::max would give 3. Several pairs are also tried the other way
// round, since the order of the arguments must not matter.
TEST(JobBatchTest, WorstExitCode) {
  struct Case {
    int a, b, worst;
  };
  const Case cases[] = {
      {0, 0, 0},     {0, 3, 3}, {3, 2, 2}, {2, 1, 1}, {1, 130, 130},
      {130, 0, 130}, {1, 3, 1}, {2, 0, 2}, {3, 0, 3}, {130, 1, 130},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WorseJobExit(c.a, c.b), c.worst) << c.a << " " << c.b;
  }
}

TEST_F(ManyFilesTest, RebuildReplaceRepairsEachFileAndEndsWithATable) {
  // The same batch runs one job at a time and then two at a time, and must give the same results.
  for (const char* jobs : {"1", "2"}) {
    SCOPED_TRACE(std::string("--jobs ") + jobs);
    std::vector<std::string> args{"rebuild", a_,          damaged_, missing_,
                                  b_,        "--replace", "--jobs", jobs};
    JobBatchOptions batch;
    batch.job.action = "rebuild";
    batch.job.replace = true;
    batch.job.progress = false;
    batch.files = {a_, damaged_, missing_, b_};
    batch.jobs = std::stoi(jobs);
    batch.program = ZEMDB_PROGRAM;
    std::ostringstream out, err;
    int code = RunJobBatch(batch, out, err);
    // The missing file alone decides the code: its refusal (2) outranks the three finished jobs
    // (0). It stands before b_ in the list, so the row for b_ also shows that a refusal does not
    // stop the batch.
    EXPECT_EQ(code, kJobExitRefused) << out.str() << err.str();
    for (const std::string& f : {a_, damaged_, b_}) {
      EXPECT_NE(out.str().find("==> " + f + " <==\n"), std::string::npos) << out.str();
      EXPECT_NE(out.str().find("  done                            0  " + f + "\n"),
                std::string::npos)
          << out.str();
      // Checks the replaced file itself, not only what the batch reports about it.
      EXPECT_EQ(Zemdb({"verify", f}).code, kExitOk) << f;
    }
    EXPECT_NE(out.str().find("  refused                         2  " + missing_ + "\n"),
              std::string::npos);
    EXPECT_NE(out.str().find("\nfiles: 4\n"), std::string::npos);
    EXPECT_NE(out.str().find("exit code: 2 (the worst of the files)\n"), std::string::npos);
    EXPECT_NE(err.str().find(missing_ + ": no such file"), std::string::npos) << err.str();
    // The table is last.
    EXPECT_EQ(out.str().substr(out.str().rfind("\nfiles: ")).find("==>"), std::string::npos);
    // The pass has just repaired this file, so it is damaged again to give the next pass something
    // to repair.
    ASSERT_EQ(Zemdb({"damage", damaged_, "--what", "internal-nodes"}).code, kExitOk);
  }
}

// With --json the table of files goes to stderr, so every line of stdout can be parsed as one
// job's summary, in the order of the arguments.
TEST_F(ManyFilesTest, CompactJsonKeepsStdoutToSummaries) {
  CliRun run = Zemdb({"compact", a_, b_, "--replace", "--json"});
  EXPECT_EQ(run.code, kJobExitOk) << run.err;
  std::istringstream lines(run.out);
  std::string line;
  std::vector<std::string> sources;
  while (std::getline(lines, line)) sources.push_back(nlohmann::json::parse(line)["source"]);
  EXPECT_EQ(sources, (std::vector<std::string>{a_, b_}));
  EXPECT_NE(run.err.find("\nfiles: 2\n"), std::string::npos) << run.err;
}

TEST_F(ManyFilesTest, BatchRefusals) {
  // One case each for several files without --replace, one report file for several files, and one
  // log file shared by two parallel jobs. All must be refused with nothing on stdout.
  const std::vector<std::vector<std::string>> refused = {
      {"rebuild", a_, b_, damaged_},  // no --replace
      {"compact", a_, b_, "--replace", "--report", dir_.File("r.jsonl")},
      {"rebuild", a_, b_, "--replace", "--jobs", "2", "--log", dir_.File("l.log")},
  };
  for (const std::vector<std::string>& args : refused) {
    SCOPED_TRACE(testing::PrintToString(args));
    CliRun run = Zemdb(args);
    EXPECT_EQ(run.code, kJobExitRefused);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("zemdb "), std::string::npos);
  }
  EXPECT_EQ(Zemdb({"verify", a_}).code, kExitOk);  // nothing was touched
  // Zero jobs must fail, but the exact code is left open.
  EXPECT_NE(Zemdb({"rebuild", a_, b_, "--replace", "--jobs", "0"}).code, kJobExitOk);
}

}  // namespace
}  // namespace zem::zemdb
