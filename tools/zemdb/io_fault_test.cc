// A job whose file calls fail one at a time: the Nth open, read, write, sync,
// rename or delete of a whole Rebuild, Compact or Merge fails with EIO (and
// every write in turn with ENOSPC). Whatever fails, the job ends with a clear
// message or with a whole result, the operator's records are whole under the
// names the kill trials check, no descriptor is left open, and a file the job
// leaves behind is named in its output. A real full disk follows: the job
// run as a process whose files may not grow past a limit, and, where the
// system lets the test mount one, a tiny tmpfs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/os/file_io.h"
#include "tools/zemdb/cli_run.h"
#include "tools/zemdb/testkit/trials/job_trial_support.h"

namespace zem::zemdb {
namespace {

namespace fs = std::filesystem;

using trials::DumpOf;
using trials::Expected;
using trials::JobKind;
using trials::kBackup;
using trials::kDest;
using trials::kSource;

const JobKind kJobKinds[] = {
    {"RebuildReplace", "rebuild", true, false},
    {"CompactReplace", "compact", true, false},
    {"MergeIntoExistingDest", "merge", false, true},
    {"CompactDamagedReplace", "compact", true, false, true},
};

const char* CallName(os::IoCall call) {
  switch (call) {
    case os::IoCall::kOpen:
      return "open";
    case os::IoCall::kRead:
      return "read";
    case os::IoCall::kWrite:
      return "write";
    case os::IoCall::kSyncFile:
      return "sync";
    case os::IoCall::kRename:
      return "rename";
    case os::IoCall::kRemove:
      return "remove";
    case os::IoCall::kSyncFolder:
      return "folder sync";
    case os::IoCall::kClose:
      return "close";
  }
  return "?";
}

// Counts the calls it walks (every call but close; with writes_only, the
// writes) and fails the `fail_at`-th of them with `error` (0: counts only).
class FaultHook : public os::IoHook {
 public:
  FaultHook(long fail_at, int error, bool writes_only)
      : fail_at_(fail_at), error_(error), writes_only_(writes_only) {}

  int Before(const os::IoEvent& event) override {
    if (event.call == os::IoCall::kClose) return 0;
    if (writes_only_ && event.call != os::IoCall::kWrite) return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    if (++count_ != fail_at_) return 0;
    failed_ = std::string(CallName(event.call)) + " " +
              (event.path.empty() ? "fd " + std::to_string(event.fd) : event.path);
    return error_;
  }
  long count() const { return count_; }
  const std::string& failed() const { return failed_; }

 private:
  std::mutex mutex_;
  const long fail_at_;
  const int error_;
  const bool writes_only_;
  long count_ = 0;
  std::string failed_;
};

int OpenDescriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// The trial folder's files that are not the operator's names.
std::vector<std::string> LeftFiles(const fs::path& folder) {
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder)) {
    std::string name = entry.path().filename().string();
    if (name != kSource && name != kBackup && name != kDest) left.push_back(name);
  }
  return left;
}

const JobKind& KindNamed(const std::string& name) {
  for (const JobKind& kind : kJobKinds) {
    if (name == kind.name) return kind;
  }
  throw std::invalid_argument(name);
}

// The databases every trial starts from (made once), the undisturbed
// result of a job, and the checks of what a trial left.
class JobFilesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A destination larger than the source: its staged copy outgrows the
    // room the job asks for before it starts (twice the source's size).
    databases_ = std::make_unique<trials::TrialDatabases>(400, 1500);
    ASSERT_TRUE(databases_->ok());
  }
  static void TearDownTestSuite() { databases_.reset(); }

  static fs::path Prepare(const JobKind& kind, const std::string& name) {
    return databases_->LayOut(kind, name);
  }

  // The records the undisturbed job leaves; with `counter`, counting its calls.
  static std::string UndisturbedResult(const JobKind& kind, os::IoHook* counter = nullptr) {
    fs::path folder = Prepare(kind, "full");
    os::SetIoHookForTesting(counter);
    CliRun run = Zemdb(trials::JobArguments(kind, folder));
    os::SetIoHookForTesting(nullptr);
    EXPECT_EQ(run.code, 0) << run.out << run.err;
    std::string result = DumpOf(folder / (kind.replace ? kSource : kDest));
    EXPECT_TRUE(trials::Readable(result));
    fs::remove_all(folder);
    return result;
  }

  // What a job that met a fault left in `folder`: a whole result if it ended
  // well, a result line that is not "done" if not; the operator's records
  // whole; every other file named in the output.
  static void CheckEnd(const JobKind& kind, const fs::path& folder, int code,
                       const std::string& output, const std::string& result) {
    if (code == 0) {
      EXPECT_EQ(DumpOf(folder / (kind.replace ? kSource : kDest)), result)
          << "a job that ends well leaves the whole result";
    } else {
      EXPECT_EQ(output.find("Result: done.\n"), std::string::npos)
          << "a failed job says it is done";
      EXPECT_NE(output.find("Result: "), std::string::npos) << "no result line";
    }
    const Expected expected{databases_->SourceBefore(kind), databases_->dest_dump(), result};
    for (const std::string& fault : trials::OperatorDataFaults(kind, folder, expected)) {
      ADD_FAILURE() << fault;
    }
    for (const std::string& name : LeftFiles(folder)) {
      EXPECT_NE(output.find(name), std::string::npos) << name << " is left but not named";
    }
  }

  static std::unique_ptr<trials::TrialDatabases> databases_;
};

std::unique_ptr<trials::TrialDatabases> JobFilesTest::databases_;

class IoFaultTest : public JobFilesTest, public ::testing::WithParamInterface<JobKind> {
 protected:
  // Walks N over every call the hook counts, failing the Nth with `error`.
  void Walk(int error, bool writes_only) {
    const JobKind& kind = GetParam();
    FaultHook counter(0, 0, writes_only);
    const std::string result = UndisturbedResult(kind, &counter);
    const long calls = counter.count();
    ASSERT_GT(calls, 0);
    int failed_jobs = 0;
    for (long n = 1; n <= calls; ++n) {
      fs::path folder = Prepare(kind, std::to_string(n));
      const int descriptors = OpenDescriptors();
      FaultHook hook(n, error, writes_only);
      os::SetIoHookForTesting(&hook);
      CliRun run = Zemdb(trials::JobArguments(kind, folder));
      os::SetIoHookForTesting(nullptr);
      SCOPED_TRACE(testing::Message()
                   << kind.name << ": call " << n << " of " << calls << " failed (" << hook.failed()
                   << ", " << strerror(error) << ")\n"
                   << run.out << run.err);
      if (run.code != 0) ++failed_jobs;
      CheckEnd(kind, folder, run.code, run.out + run.err, result);
      EXPECT_EQ(OpenDescriptors(), descriptors) << "a descriptor was left open";
      fs::remove_all(folder);
    }
    std::cout << kind.name << ": " << calls << " " << (writes_only ? "writes" : "calls")
              << " failed in turn with " << strerror(error) << "; " << failed_jobs
              << " jobs ended with an error, " << calls - failed_jobs << " ended whole\n";
  }
};

TEST_P(IoFaultTest, EveryCallFailingWithAnIoErrorLosesNothing) { Walk(EIO, false); }

TEST_P(IoFaultTest, EveryWriteFailingOnAFullDiskLosesNothing) { Walk(ENOSPC, true); }

INSTANTIATE_TEST_SUITE_P(Jobs, IoFaultTest, ::testing::ValuesIn(kJobKinds),
                         [](const testing::TestParamInfo<JobKind>& info) {
                           return std::string(info.param.name);
                         });

// --- A real full disk --------------------------------------------------------

enum class Limit {
  kFileSize,  // RLIMIT_FSIZE: no file may grow past `bytes` (writes fail with EFBIG)
  kTmpfs,     // the folder is a tmpfs with `bytes` free beyond the job's files (ENOSPC)
};

struct FullDiskCase {
  const char* kind;  // a kJobKinds name
  Limit limit;
  uintmax_t bytes;
};

// Runs `args` in a child process, its output into `output`, and waits. The
// exit code, or -1 when it did not exit.
int RunChild(const std::vector<std::string>& args, uintmax_t file_size_limit,
             const fs::path& output) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    if (file_size_limit != 0) {
      ::signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG
      rlimit limit{file_size_limit, file_size_limit};
      ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string TextOf(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// In a mount namespace of its own: a tmpfs of $1 bytes over the empty folder
// $2, the files of $3 copied in, the job (the rest of the arguments) run
// there, and everything it left copied to "$2.left" before the tmpfs goes.
constexpr char kOnTmpfs[] =
    "mount -t tmpfs -o size=$1 tmpfs \"$2\" || exit 125\n"
    "cp -p \"$3\"/* \"$2\"/ || exit 125\n"
    "folder=$2; shift 3\n"
    "\"$@\"; rc=$?\n"
    "cp -pr \"$folder\"/. \"$folder.left\"/; exit $rc\n";

class FullDiskTest : public JobFilesTest, public ::testing::WithParamInterface<FullDiskCase> {};

TEST_P(FullDiskTest, AJobOnAFullDiskEndsWithAMessageAndLosesNothing) {
  const FullDiskCase& c = GetParam();
  const JobKind& kind = KindNamed(c.kind);
  const std::string result = UndisturbedResult(kind);
  const std::string trial =
      std::string(c.kind) + std::to_string(int(c.limit)) + "-" + std::to_string(c.bytes);
  fs::path folder = Prepare(kind, trial);
  const fs::path output = folder.string() + ".out";
  std::vector<std::string> job = {ZEMDB_PROGRAM};
  for (const std::string& a : trials::JobArguments(kind, folder)) job.push_back(a);
  int code = 0;
  fs::path left = folder;
  if (c.limit == Limit::kFileSize) {
    code = RunChild(job, c.bytes, output);
  } else {
    const fs::path seed = folder.string() + ".seed";
    fs::rename(folder, seed);
    fs::create_directories(folder);
    left = folder.string() + ".left";
    fs::create_directories(left);
    uintmax_t size = c.bytes;
    for (const auto& entry : fs::directory_iterator(seed)) size += entry.file_size();
    std::vector<std::string> args = {"unshare",
                                     "-rm",
                                     "sh",
                                     "-c",
                                     kOnTmpfs,
                                     "full-disk",
                                     std::to_string((size + 4095) / 4096 * 4096),
                                     folder.string(),
                                     seed.string()};
    args.insert(args.end(), job.begin(), job.end());
    code = RunChild(args, 0, output);
    if (code == 125 || code == 127) {
      GTEST_SKIP() << "this system does not let the test mount a tmpfs: " << TextOf(output);
    }
  }
  const std::string text = TextOf(output);
  SCOPED_TRACE(text);
  EXPECT_NE(code, 0) << "the job had no room, yet ended well";
  // A refusal for want of room tells figures that show the want.
  std::smatch room;
  if (std::regex_search(
          text, room,
          std::regex(
              R"(Not enough disk space for .*: (\d+) (KiB|MiB) needed, (\d+) (KiB|MiB) free\.)"))) {
    EXPECT_EQ(room[2], room[4]);
    EXPECT_GT(std::stol(room[1]), std::stol(room[3])) << room[0];
  }
  EXPECT_GE(code, 0) << "the job did not exit";
  CheckEnd(kind, left, code, text, result);
}

const FullDiskCase kFullDisks[] = {
    {"RebuildReplace", Limit::kFileSize, 8 << 10},
    {"RebuildReplace", Limit::kFileSize, 40 << 10},
    {"CompactReplace", Limit::kFileSize, 24 << 10},
    {"MergeIntoExistingDest", Limit::kFileSize, 280 << 10},
    {"RebuildReplace", Limit::kTmpfs, 8 << 10},
    {"RebuildReplace", Limit::kTmpfs, 40 << 10},
    {"CompactReplace", Limit::kTmpfs, 24 << 10},
    {"MergeIntoExistingDest", Limit::kTmpfs, 16 << 10},
    {"MergeIntoExistingDest", Limit::kTmpfs, 200 << 10},
};

INSTANTIATE_TEST_SUITE_P(Limits, FullDiskTest, ::testing::ValuesIn(kFullDisks),
                         [](const testing::TestParamInfo<FullDiskCase>& info) {
                           const FullDiskCase& c = info.param;
                           return std::string(c.kind) +
                                  (c.limit == Limit::kFileSize ? "_FileSizeLimit" : "_Tmpfs") +
                                  std::to_string(c.bytes >> 10) + "KiB";
                         });

}  // namespace
}  // namespace zem::zemdb
