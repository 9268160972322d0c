// Whole jobs on a small file with one allocation failed at a time: the N-th
// allocation of the engine heap (MemAllocFailAt) or of the C++ heap (the
// counting operator new of failing_new.h), for every N until one lies beyond
// the job's last allocation. Each run must end as a clean failure that says
// it ran out of memory and leaves the operator's files as they were, or as a
// success whose result verifies and holds every record; nothing leaks and no
// file the job made is left behind.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "channel/channel_test_support.h"
#include "job/failing_new.h"
#include "job/job_outcome.h"
#include "job/job_runner.h"
#include "job/job_test_support.h"
#include "job/salvage_report.h"
#include "platform/btree/database.h"
#include "platform/os/heap.h"
#include "platform/os/os_test_support.h"
#include "rebuild/rebuild_test_support.h"
#include "resources/resource_ids.h"
#include "settings/job_paths.h"
#include "settings/rebuild_settings.h"

namespace zem::job {
namespace {

namespace fs = std::filesystem;
using rebuild::testing::FileBytes;
using rebuild::testing::ReadRecords;
using rebuild::testing::Records;
using namespace settings;

enum class Heap { kEngine, kCpp };
enum class Job { kRebuildReplace, kMerge };

struct Walk {
  const char* name;
  Job job;
  Heap heap;
};

void PrintTo(const Walk& walk, std::ostream* out) { *out << walk.name; }

// Two tables, each with a unique index and a duplicate one, `clients` ids
// from `first_client`, `orders` numbers from `first_order`.
Records MakeShop(const std::string& path, int clients, int first_client, int orders,
                 int first_order) {
  using namespace btree;
  std::unique_ptr<Database> db;
  EXPECT_EQ(Database::Create(path, CreateOptions{}, &db), kOk);
  Table c;
  c.name = "clients";
  c.columns = {{"id", kKeyInt32}, {"name", kKeyText}, {"city", kKeyText}};
  c.indexes = {{1, {0}, true}, {2, {1}, false}};
  EXPECT_EQ(db->CreateTable(&c), kOk);
  Table o;
  o.name = "orders";
  o.columns = {{"number", kKeyInt32}, {"client", kKeyInt32}, {"note", kKeyText}};
  o.indexes = {{3, {0}, true}, {4, {1}, false}};
  EXPECT_EQ(db->CreateTable(&o), kOk);
  Records records;
  auto add = [&](uint32_t table, std::vector<Value> values) {
    Record r;
    r.table_id = table;
    r.values = std::move(values);
    EXPECT_EQ(db->Insert(table, r.values, &r.number), kOk);
    records[r.number] = r;
  };
  for (int i = 0; i < clients; ++i) {
    const int id = first_client + i;
    add(c.id, {int64_t(id), "Client " + std::to_string(id), "City " + std::to_string(id % 5)});
  }
  for (int i = 0; i < orders; ++i) {
    const int number = first_order + i;
    add(o.id, {int64_t(number), int64_t(first_client + i % clients),
               std::string(20 + i, char('a' + i % 26))});
  }
  EXPECT_EQ(db->Close(), kOk);
  return records;
}

// The open file descriptors of the process.
std::set<int> OpenDescriptors() {
  std::set<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') fds.insert(std::atoi(e->d_name));
  }
  fds.erase(::dirfd(dir));
  ::closedir(dir);
  return fds;
}

void WriteBytes(const std::string& path, const std::string& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  ASSERT_EQ(std::fclose(f), 0);
}

class JobAllocationFailureTest : public channel::testing::ChannelTest,
                                 public ::testing::WithParamInterface<Walk> {
 protected:
  void SetUp() override {
    ChannelTest::SetUp();
    // The walk runs a job a few thousand times: on a memory file system, where
    // there is one, its syncs do not wait for a disk.
    if (::access("/dev/shm", W_OK) == 0) memory_folder_.emplace("/dev/shm");
    work_ = memory_folder_ && memory_folder_->ok() ? fs::path(memory_folder_->path()) : dir_;
    source_ = (work_ / "shop.dat").string();
    backup_ = (work_ / "shop01.dat").string();
    destination_ = (work_ / "merged.dat").string();
    source_records_ = MakeShop(source_, 25, 1, 15, 1);
    source_bytes_ = FileBytes(source_);
    if (GetParam().job == Job::kMerge) {
      // Clients 21..25 are in both: the merge updates them.
      destination_records_ = MakeShop(destination_, 8, 21, 5, 100);
      destination_bytes_ = FileBytes(destination_);
    }
    testing::ReportWanted() = SalvageReportRequest{"", work_.string(), ""};
  }
  void TearDown() override {
    zem::testing::DisarmNewFailure();
    testing::ReportWanted() = SalvageReportRequest{};
    ChannelTest::TearDown();
  }

  // Puts the operator's files back as they were before any job.
  void LayOutFiles() {
    for (const fs::directory_entry& e : fs::directory_iterator(work_)) fs::remove_all(e.path());
    WriteBytes(source_, source_bytes_);
    if (GetParam().job == Job::kMerge) WriteBytes(destination_, destination_bytes_);
  }

  void ChooseJob() {
    const bool merge = GetParam().job == Job::kMerge;
    RebuildSettings.Action = merge ? ACTION_MERGE : ACTION_REBUILD;
    RebuildSettings.Replace = merge ? 0 : 1;
    RebuildSettings.RebuildNodes = merge ? 0 : 1;
    RebuildSettings.TransferSchema = 1;
    RebuildSettings.TransferRecords = 1;
    SourcePath = source_;
    DestinationPath = merge ? destination_ : "";
    BackupPath = merge ? "" : backup_;
    channel::CancelEvent.Reset();
  }

  // Runs the job with the fail_at-th allocation of the walk's heap failing
  // (0: none); returns the job's result and whether that allocation was
  // reached.
  unsigned RunFailing(long fail_at, bool* fired) {
    LayOutFiles();
    ChooseJob();
    view_.ListClear(res::IDC_LOG_LIST);
    const std::set<int> fds_before = OpenDescriptors();
    const bool engine = GetParam().heap == Heap::kEngine;
    if (engine) {
      os::MemAllocFailAt(fail_at);
    } else {
      zem::testing::ArmNewFailure(fail_at);
    }
    const unsigned rc = testing::RunJobFromSettings();
    if (engine) {
      *fired = fail_at > 0 && os::MemAllocFailAt(0) == 0;
    } else {
      *fired = zem::testing::DisarmNewFailure().fired;
      refused_in_.clear();
      for (const std::string& caller : zem::testing::RefusedAllocationCallers()) {
        refused_in_ += "\n  " + caller;
      }
    }
    channel::testing::DrainAll(view_);
    lines_ = view_.Lines(res::IDC_LOG_LIST);
    leaked_fds_.clear();
    for (int fd : OpenDescriptors()) {
      if (!fds_before.count(fd)) leaked_fds_.push_back(fd);
    }
    return rc;
  }

  bool Logged(const std::string& text) const {
    for (const std::string& l : lines_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

  std::set<std::string> FilesLeft() const {
    std::set<std::string> files;
    for (const fs::directory_entry& e : fs::directory_iterator(work_)) {
      files.insert(e.path().string());
    }
    return files;
  }

  // The files the job may leave: the operator's, its result, and what it
  // documents keeping (a rebuilt file for an expert, lost-and-found, report).
  std::set<std::string> FilesExpected(bool done) const {
    std::set<std::string> files{source_};
    if (GetParam().job == Job::kMerge) files.insert(destination_);
    if (GetParam().job == Job::kRebuildReplace && done) files.insert(backup_);
    const JobOutcome& o = testing::LastOutcome();
    for (const std::string& kept : {o.kept_file, o.report_path, o.salvage.lost_and_found}) {
      if (!kept.empty()) files.insert(kept);
    }
    return files;
  }

  // Checks one run's end; `merged` is what the destination holds after an
  // undisturbed merge.
  void CheckEnd(unsigned rc, const Records& merged) {
    const JobOutcome& o = testing::LastOutcome();
    const std::string log = ::testing::PrintToString(lines_);
    EXPECT_EQ(channel::CancelEvent.IsSet(), false);
    if (rc != 0) {
      EXPECT_EQ(o.end, JobEnd::kFailed) << log;
      EXPECT_TRUE(Logged("Out of memory.")) << "no clear message: " << log;
      EXPECT_TRUE(Logged("Nothing was changed; the source is at " + source_)) << log;
      EXPECT_TRUE(FileBytes(source_) == source_bytes_) << "the source is not back as it was";
      if (GetParam().job == Job::kMerge) {
        EXPECT_TRUE(FileBytes(destination_) == destination_bytes_) << "the destination changed";
      }
    } else {
      EXPECT_EQ(o.end, JobEnd::kDone) << log;
      std::vector<std::string> findings;
      if (GetParam().job == Job::kMerge) {
        EXPECT_EQ(ReadRecords(destination_, &findings), merged);
        EXPECT_TRUE(FileBytes(source_) == source_bytes_) << "the source changed";
      } else {
        EXPECT_EQ(ReadRecords(source_, &findings), source_records_);
        EXPECT_TRUE(FileBytes(backup_) == source_bytes_) << "the back-up is not the source";
      }
      EXPECT_TRUE(findings.empty()) << findings.front();
    }
    EXPECT_EQ(FilesLeft(), FilesExpected(rc == 0)) << log;
    EXPECT_EQ(leaked_fds_, std::vector<int>{}) << "file descriptors left open";
    for (int fd : leaked_fds_) ::close(fd);
  }

  // A folder on the memory file system, when there is one.
  std::optional<os::testing::TestFolder> memory_folder_;
  fs::path work_;  // the folder of the job's files
  std::string source_, backup_, destination_;
  Records source_records_, destination_records_;
  std::string source_bytes_, destination_bytes_;
  std::vector<std::string> lines_;
  std::vector<int> leaked_fds_;  // opened by the run and still open
  std::string refused_in_;       // the stack of the refused C++ allocation
};

TEST_P(JobAllocationFailureTest, EveryAllocationFailedInTurnEndsCleanly) {
  // The undisturbed job first: its result is what every successful run must
  // give.
  bool fired = false;
  ASSERT_EQ(RunFailing(0, &fired), 0u) << ::testing::PrintToString(lines_);
  ASSERT_EQ(testing::LastOutcome().end, JobEnd::kDone);
  const Records merged = GetParam().job == Job::kMerge ? ReadRecords(destination_) : Records{};
  if (GetParam().job == Job::kMerge) {
    ASSERT_EQ(merged.size(), source_records_.size() + destination_records_.size() - 5);
  }

  const auto started = std::chrono::steady_clock::now();
  long runs = 0, failed = 0, last = 0;
  for (long n = 1;; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    const long blocks = os::MemAllocOutstanding();
    const unsigned rc = RunFailing(n, &fired);
    SCOPED_TRACE("the refused allocation was made in:" + refused_in_);
    ++runs;
    EXPECT_EQ(os::MemAllocOutstanding(), blocks) << "engine blocks leaked";
    if (!fired) {
      // Beyond the job's last allocation: the job ran undisturbed.
      EXPECT_EQ(rc, 0u) << ::testing::PrintToString(lines_);
      CheckEnd(rc, merged);
      break;
    }
    last = n;
    if (rc != 0) ++failed;
    CheckEnd(rc, merged);
    if (::testing::Test::HasFailure()) break;  // one broken N is enough to read
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("[ walk     ] %s: %ld runs, last allocation N = %ld, %ld failed cleanly, %.1f s\n",
              GetParam().name, runs, last, failed, seconds);
}

std::string WalkName(const ::testing::TestParamInfo<Walk>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(
    Jobs, JobAllocationFailureTest,
    ::testing::Values(Walk{"RebuildReplaceEngineHeap", Job::kRebuildReplace, Heap::kEngine},
                      Walk{"RebuildReplaceCppHeap", Job::kRebuildReplace, Heap::kCpp},
                      Walk{"MergeEngineHeap", Job::kMerge, Heap::kEngine},
                      Walk{"MergeCppHeap", Job::kMerge, Heap::kCpp}),
    WalkName);

}  // namespace
}  // namespace zem::job
