// A job killed at random moments never loses or half-writes anything under
// a name the operator owns:
// - rebuild/compact --replace: the source's own name or its back-up name
//   holds the original records, and whichever of them is present holds
//   either the original records or the finished result;
// - compact SOURCE DEST: the source is untouched, DEST is absent or the
//   finished result;
// - merge SOURCE DEST: the source is untouched, DEST holds exactly its old
//   records or exactly the merged result.
// Only files the job may leave behind when killed sit beside them. Long-
// running: labelled "long" (./dev.sh test --long).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "dump.h"
#include "generator.h"
#include "platform/btree/error_codes.h"
#include "test_dir.h"

namespace zem::zemdb {
namespace {

namespace fs = std::filesystem;

// The names the operator owns in a trial's folder.
constexpr char kSource[] = "data.dat";
constexpr char kBackup[] = "data0001.dat";  // the first back-up name of kSource
constexpr char kDest[] = "dest.dat";

struct JobKind {
  const char* name;    // test name
  const char* action;  // "rebuild", "compact" or "merge"
  bool replace;        // --replace; otherwise SOURCE DEST
  bool dest_exists;    // DEST holds a database before the job
  int trials;
  uint32_t seed;  // of the kill moments
};

const JobKind kJobKinds[] = {
    {"RebuildReplace", "rebuild", true, false, 50, 2024},
    {"CompactReplace", "compact", true, false, 40, 2025},
    {"CompactIntoNewDest", "compact", false, false, 40, 2026},
    {"MergeIntoExistingDest", "merge", false, true, 40, 2027},
};

void PrintTo(const JobKind& kind, std::ostream* out) { *out << kind.name; }

// The dump of `path`, or "" when it is absent or not wholly readable.
std::string DumpOf(const fs::path& path) {
  if (!fs::exists(path)) return "";
  std::ostringstream out, err;
  return Dump(path.string(), DumpOptions{}, out, err) == 0 ? out.str() : "";
}

// Starts `zemdb ACTION SOURCE (DEST | --replace)` in `folder`, output discarded.
pid_t StartJob(const JobKind& kind, const fs::path& folder) {
  std::string source = (folder / kSource).string();
  std::string last = kind.replace ? "--replace" : (folder / kDest).string();
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    ::execl(ZEMDB_PROGRAM, "zemdb", kind.action, source.c_str(), last.c_str(), nullptr);
    ::_exit(127);
  }
  return pid;
}

// Files a killed job may leave beside the operator's: the user names
// themselves, the rebuild's "<stem>.$$$" temporaries and the staging files
// ".<name>.copy-XXXXXX" / ".<name>.moving-XXXXXX" beside a destination.
std::vector<std::string> StrayFiles(const fs::path& folder) {
  static const std::regex allowed(
      R"((data|data0001|dest)\.dat|(data|data0001)\.\$\$\$|\.(data|dest)\.dat\.(copy|moving)-[A-Za-z0-9]{6})");
  std::vector<std::string> stray;
  for (const auto& entry : fs::directory_iterator(folder)) {
    std::string name = entry.path().filename().string();
    if (!std::regex_match(name, allowed)) stray.push_back(name);
  }
  return stray;
}

// "name (size)" of every file in `folder`, for the message of a failed trial.
std::string Listing(const fs::path& folder) {
  std::ostringstream out;
  for (const auto& entry : fs::directory_iterator(folder)) {
    out << " " << entry.path().filename().string() << " (" << fs::file_size(entry.path())
        << " bytes)";
  }
  return out.str();
}

class KillTest : public ::testing::TestWithParam<JobKind> {
 protected:
  // The databases every kind starts from, made once.
  static void SetUpTestSuite() {
    dir_ = std::make_unique<TestDir>();
    ASSERT_TRUE(dir_->ok());
    GenOptions options;
    options.records = 30000;
    options.delete_fraction = 0.2;
    options.keep_records = false;
    GenResult result;
    std::string error;
    ASSERT_EQ(Generate(dir_->File("source.dat"), options, &result, &error), btree::kOk) << error;
    options.records = 5000;
    options.seed = 7;
    ASSERT_EQ(Generate(dir_->File("dest.dat"), options, &result, &error), btree::kOk) << error;
    original_source_ = DumpOf(dir_->File("source.dat"));
    original_dest_ = DumpOf(dir_->File("dest.dat"));
    ASSERT_NE(original_source_, "");
    ASSERT_NE(original_dest_, "");
  }
  static void TearDownTestSuite() { dir_.reset(); }

  // A fresh folder holding the source (and DEST when the kind needs one).
  fs::path Prepare(const std::string& name) const {
    fs::path folder = fs::path(dir_->File("run")) / name;
    fs::remove_all(folder);
    fs::create_directories(folder);
    fs::copy_file(dir_->File("source.dat"), folder / kSource);
    if (GetParam().dest_exists) fs::copy_file(dir_->File("dest.dat"), folder / kDest);
    return folder;
  }

  static std::unique_ptr<TestDir> dir_;
  static std::string original_source_;
  static std::string original_dest_;
};

std::unique_ptr<TestDir> KillTest::dir_;
std::string KillTest::original_source_;
std::string KillTest::original_dest_;

TEST_P(KillTest, AJobKilledAtAnyMomentLosesNothing) {
  const JobKind& kind = GetParam();
  // The undisturbed job: how long it takes (the kills fall inside that time)
  // and the result it leaves.
  fs::path folder = Prepare("full");
  auto start = std::chrono::steady_clock::now();
  int status = 0;
  ::waitpid(StartJob(kind, folder), &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  auto full = std::chrono::steady_clock::now() - start;
  long full_us = long(std::chrono::duration_cast<std::chrono::microseconds>(full).count());
  const std::string result = DumpOf(folder / (kind.replace ? kSource : kDest));
  if (kind.dest_exists) {
    ASSERT_NE(result, "");
    ASSERT_NE(result, original_dest_) << "the merge added nothing";
  } else {
    ASSERT_EQ(result, original_source_)
        << "a rebuild or compact of a sound file keeps every record";
  }
  ASSERT_EQ(DumpOf(folder / (kind.replace ? kBackup : kSource)), original_source_);
  EXPECT_EQ(StrayFiles(folder), std::vector<std::string>{});
  fs::remove_all(folder);

  // Which states the kills caught, to show that they fell in every stage.
  std::map<std::string, int> outcomes;
  std::mt19937 rng(kind.seed);
  for (int trial = 0; trial < kind.trials; ++trial) {
    long kill_us = long(rng() % std::max(1L, full_us));
    SCOPED_TRACE(testing::Message() << kind.name << " killed after " << kill_us << " us of "
                                    << full_us << " (trial " << trial << ")");
    folder = Prepare(std::to_string(trial));
    pid_t pid = StartJob(kind, folder);
    std::this_thread::sleep_for(std::chrono::microseconds(kill_us));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    SCOPED_TRACE("on disk:" + Listing(folder));

    const std::string source = DumpOf(folder / kSource);
    const bool source_present = fs::exists(folder / kSource);
    std::string outcome;
    if (kind.replace) {
      outcome = source_present ? "source" : "no-source";
      if (fs::exists(folder / kBackup)) outcome += "+back-up";
      const std::string backup = DumpOf(folder / kBackup);
      EXPECT_TRUE(source == original_source_ || backup == original_source_)
          << "neither " << kSource << " nor " << kBackup << " holds the original records";
      EXPECT_TRUE(!source_present || source == original_source_ || source == result)
          << kSource << " holds neither the original records nor the result";
      EXPECT_TRUE(!fs::exists(folder / kBackup) || backup == original_source_)
          << kBackup << " holds something other than the original records";
    } else {
      EXPECT_EQ(source, original_source_) << "the source changed";
      const std::string dest = DumpOf(folder / kDest);
      outcome = !fs::exists(folder / kDest) ? "no-dest" : dest == result ? "result" : "old-dest";
      if (kind.dest_exists) {
        EXPECT_TRUE(dest == original_dest_ || dest == result)
            << kDest << " holds neither its old records nor the merged result";
      } else {
        EXPECT_TRUE(!fs::exists(folder / kDest) || dest == result)
            << kDest << " is there but is not the finished result";
      }
    }
    EXPECT_EQ(StrayFiles(folder), std::vector<std::string>{});
    ++outcomes[outcome];
    fs::remove_all(folder);
  }
  std::cout << kind.name << ": " << kind.trials << " kills within " << full_us / 1000 << " ms;";
  for (const auto& [outcome, count] : outcomes) std::cout << " " << outcome << " " << count;
  std::cout << "\n";
}

INSTANTIATE_TEST_SUITE_P(Jobs, KillTest, ::testing::ValuesIn(kJobKinds),
                         [](const testing::TestParamInfo<JobKind>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace zem::zemdb
