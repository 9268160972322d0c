// A power loss at any moment of a job never loses the operator's data. Each
// job's file calls are recorded once; then, before every sync, rename and
// removal (and at the job's end), every state a power loss could leave (see
// power_loss_model.h) is laid out as real files and checked as
// kill_test.cc checks a killed job:
// - rebuild/compact --replace: the source's own name or its back-up name
//   holds the original records, and whichever of them is present holds
//   either the original records or the finished result;
// - compact SOURCE DEST: the source is untouched, DEST is absent or the
//   finished result;
// - merge SOURCE DEST: the source is untouched, DEST holds exactly its old
//   records or exactly the merged result;
// - a file the job has no business with stays as it was, and only files the
//   job may leave behind sit beside the others.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/os/file_io.h"
#include "platform/os/os_test_support.h"
#include "tools/zemdb/cli_run.h"
#include "tools/zemdb/testkit/power_loss_model.h"
#include "tools/zemdb/testkit/trials/job_trial_support.h"

namespace zem::zemdb {
namespace {

namespace fs = std::filesystem;

using trials::DumpOf;
using trials::Expected;
using trials::JobKind;
using trials::kDest;
using trials::kSource;

constexpr char kBystander[] = "notes.txt";  // no business of the job's

const JobKind kJobKinds[] = {
    {"RebuildReplace", "rebuild", true, false},
    {"CompactReplace", "compact", true, false},
    {"CompactIntoNewDest", "compact", false, false},
    {"MergeIntoExistingDest", "merge", false, true},
    {"CompactDamagedReplace", "compact", true, false, true},
};

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
}

// Files a power loss may leave beside the operator's: the user names
// themselves, the rebuild's "<stem>.$$$" temporaries and the staging files
// ".<name>.copy-XXXXXX" / ".<name>.moving-XXXXXX" beside a destination.
std::vector<std::string> StrayFiles(const fs::path& folder) {
  static const std::regex allowed(
      R"(notes\.txt|(data|data0001|dest)\.dat|(data|data0001)\.\$\$\$|\.(data|dest)\.dat\.(copy|moving)-[A-Za-z0-9]{6})");
  std::vector<std::string> stray;
  for (const auto& entry : fs::directory_iterator(folder)) {
    std::string name = entry.path().filename().string();
    if (!std::regex_match(name, allowed)) stray.push_back(name);
  }
  return stray;
}

// What a folder left by a power loss lost or holds wrongly; empty when whole.
std::vector<std::string> Faults(const JobKind& kind, const fs::path& folder, const Expected& e,
                                const std::string& bystander) {
  std::vector<std::string> faults = trials::OperatorDataFaults(kind, folder, e);
  if (!fs::exists(folder / kBystander) || ReadFile(folder / kBystander) != bystander) {
    faults.push_back(std::string(kBystander) + ", which the job never touches, is gone or changed");
  }
  for (const std::string& name : StrayFiles(folder)) faults.push_back("a stray file " + name);
  return faults;
}

// Lays `state` out as real files in `folder` (emptied first).
void Materialise(const CrashState& state, const fs::path& folder) {
  fs::remove_all(folder);
  fs::create_directories(folder);
  for (const auto& [name, bytes] : state.files) WriteFile(folder / name, bytes);
}

std::size_t HashOf(const CrashState& state) {
  std::size_t hash = 0;
  for (const auto& [name, bytes] : state.files) {
    hash = hash * 31 + std::hash<std::string>{}(name);
    hash = hash * 31 + std::hash<std::string>{}(bytes);
  }
  return hash;
}

class PowerLossTest : public ::testing::TestWithParam<JobKind> {
 protected:
  // The databases every kind starts from, made once: a few hundred records.
  static void SetUpTestSuite() {
    databases_ = std::make_unique<trials::TrialDatabases>(400, 250);
    ASSERT_TRUE(databases_->ok());
  }
  static void TearDownTestSuite() { databases_.reset(); }

  static std::unique_ptr<trials::TrialDatabases> databases_;
};

std::unique_ptr<trials::TrialDatabases> PowerLossTest::databases_;

// Kept beside the databases; no job changes it.
constexpr char kBystanderText[] = "Kept beside the databases; no job changes it.\n";

TEST_P(PowerLossTest, APowerLossBeforeAnySyncRenameOrRemovalLosesNothing) {
  const JobKind& kind = GetParam();
  const fs::path folder = databases_->LayOut(kind, kind.name);
  WriteFile(folder / kBystander, kBystanderText);

  // The folder before the job, durable as a whole.
  PowerLossModel start;
  for (const auto& entry : fs::directory_iterator(folder)) {
    start.AddDurableFile(entry.path().filename().string(), ReadFile(entry.path()));
  }
  IoRecorder recorder(folder.string(), start);
  os::SetIoHookForTesting(&recorder);
  const CliRun run = Zemdb(trials::JobArguments(kind, folder));
  os::SetIoHookForTesting(nullptr);
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  EXPECT_EQ(recorder.unmodelled(), std::vector<std::string>{});

  Expected expected{databases_->SourceBefore(kind), databases_->dest_dump(), ""};
  expected.result = DumpOf(folder / (kind.replace ? kSource : kDest));
  if (kind.dest_exists) {
    ASSERT_TRUE(trials::Readable(expected.result));
    ASSERT_NE(expected.result, expected.dest) << "the merge added nothing";
  } else {
    ASSERT_EQ(expected.result, databases_->source_dump())
        << "a rebuild or compact keeps every record that is in a leaf";
  }
  // The model, replayed to the end, holds exactly what the job left.
  CrashState real{"the folder after the job", {}};
  for (const auto& entry : fs::directory_iterator(folder)) {
    real.files[entry.path().filename().string()] = ReadFile(entry.path());
  }
  const CrashState modelled = recorder.final_model().CrashStates().back();
  ASSERT_EQ(modelled.files.size(), real.files.size());
  EXPECT_TRUE(modelled.files == real.files) << "the recorded calls do not give the job's files";

  const fs::path scratch = fs::path(databases_->File("state")) / kind.name;
  std::set<std::size_t> seen;
  int states = 0, checked = 0, lossy = 0;
  const int moments = ForEachCrashState(
      start, recorder.ops(), [&](const std::string& moment, const CrashState& state) {
        ++states;
        if (!seen.insert(HashOf(state)).second) return;
        ++checked;
        Materialise(state, scratch);
        const std::vector<std::string> faults = Faults(kind, scratch, expected, kBystanderText);
        for (const std::string& fault : faults) {
          ADD_FAILURE() << kind.name << ": power loss " << moment << "; " << state.label << ": "
                        << fault;
        }
        if (!faults.empty()) ++lossy;
      });
  fs::remove_all(scratch);

  std::cout << kind.name << ": " << recorder.calls() << " file calls (" << recorder.ops().size()
            << " that change what a power loss leaves), " << moments - 1
            << " boundaries and the end, " << states << " states (" << checked
            << " distinct) checked: "
            << (lossy == 0 ? "nothing lost" : std::to_string(lossy) + " states lose data") << "\n";
}

// The model itself: a file renamed over another before its data are synced
// can leave that name with neither the old nor the new contents; synced
// first, it cannot. Made by real calls of the file layer, so that the
// recorder is tried as well.
TEST(PowerLossModelTest, ARenameBeforeTheDataSyncCanLoseTheFile) {
  static const struct {
    bool sync_before_rename;
    bool can_lose;
  } kCases[] = {{true, false}, {false, true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.sync_before_rename ? "synced before the rename" : "renamed unsynced");
    os::testing::TestFolder dir;
    ASSERT_TRUE(dir.ok());
    const std::string doc = dir.File("doc"), staged = dir.File(".doc.new");
    const std::string old_text = "old contents", new_text = "new contents, longer";
    WriteFile(doc, old_text);
    PowerLossModel start;
    start.AddDurableFile("doc", old_text);
    IoRecorder recorder(fs::path(doc).parent_path().string(), start);
    os::SetIoHookForTesting(&recorder);
    int fd = os::OpenFile(staged, O_WRONLY | O_CREAT | O_EXCL, 0600);
    bool ok = fd >= 0 && os::WriteAt(fd, new_text.data(), new_text.size(), 0);
    if (c.sync_before_rename) ok = ok && os::SyncFile(fd);
    ok = os::CloseFile(fd) && ok && os::RenameReplacing(staged, doc) && os::SyncFolderOf(doc);
    os::SetIoHookForTesting(nullptr);
    ASSERT_TRUE(ok);
    EXPECT_EQ(recorder.unmodelled(), std::vector<std::string>{});
    ASSERT_FALSE(recorder.ops().empty());
    EXPECT_EQ(recorder.ops().back().kind, FileOp::kSyncFolder);

    bool lost = false;
    ForEachCrashState(start, recorder.ops(), [&](const std::string&, const CrashState& state) {
      auto it = state.files.find("doc");
      lost = lost || it == state.files.end() || (it->second != old_text && it->second != new_text);
    });
    EXPECT_EQ(lost, c.can_lose);
  }
}

INSTANTIATE_TEST_SUITE_P(Jobs, PowerLossTest, ::testing::ValuesIn(kJobKinds),
                         [](const testing::TestParamInfo<JobKind>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace zem::zemdb
