// A job killed at random moments never loses or half-writes anything under
// a name the operator owns:
// - rebuild/compact --replace: the source's own name or its back-up name
//   holds the original records, and whichever of them is present holds
//   either the original records or the finished result;
// - rebuild/compact SOURCE DEST: the source is untouched, DEST is absent or
//   the finished result;
// - merge SOURCE DEST: the source is untouched, DEST holds exactly its old
//   records or exactly the merged result.
// Only files the job may leave behind when killed sit beside them. Then the
// same job runs again in that folder (after a killed Replace, once the
// operator has put the back-up back under the source's name when the source
// is gone): it removes what the killed job left, or names it in its log, and
// ends with the expected result.
//
// The kill moments are spread over the undisturbed job's length and a little
// beyond (a run may take longer than the measured one, and a kill after the
// end finds the finished job), one in each equal slice, at a place within the
// slice drawn from a seed: ZEM_KILL_SEED
// (else a fresh one; printed either way). ZEM_KILL_TRIAL=N runs trial N
// alone. "Short/..." runs a few trials per job kind in the normal suite,
// "Long/..." many, labelled "long" (./dev.sh test --long).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "tools/zemdb/testkit/trials/job_trial_support.h"

namespace zem::zemdb {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using trials::DumpOf;
using trials::Expected;
using trials::JobArguments;
using trials::JobKind;
using trials::kBackup;
using trials::kDest;
using trials::kSource;

constexpr char kNextLog[] = "next.log";  // the log of the next run

// Trials per job kind.
constexpr int kShortTrials = 6;
constexpr int kLongTrials = 100;

// The kills fall within this share of the undisturbed job's length.
constexpr double kKillSpan = 1.2;

// A run that takes longer than this is taken for a hang.
constexpr std::chrono::seconds kJobTimeLimit{120};

const JobKind kJobKinds[] = {
    {"RebuildReplace", "rebuild", true, false},
    {"RebuildIntoNewDest", "rebuild", false, false},
    {"CompactReplace", "compact", true, false},
    {"CompactIntoNewDest", "compact", false, false},
    {"MergeIntoExistingDest", "merge", false, true},
    {"CompactDamagedReplace", "compact", true, false, true},
};

// One job kind at one size of the test.
struct KillRun {
  JobKind kind;
  uint32_t kind_number;  // mixed into the seed, so that each kind has its own moments
  int trials;
};

std::vector<KillRun> Runs(int trials) {
  std::vector<KillRun> runs;
  for (const JobKind& kind : kJobKinds) runs.push_back({kind, uint32_t(runs.size()), trials});
  return runs;
}

void PrintTo(const KillRun& run, std::ostream* out) { *out << run.kind.name; }

// ZEM_KILL_SEED, else a fresh seed.
uint32_t KillSeed() {
  static const uint32_t seed = [] {
    const char* text = std::getenv("ZEM_KILL_SEED");
    return text != nullptr && *text != '\0' ? uint32_t(std::strtoul(text, nullptr, 10))
                                            : uint32_t(std::random_device{}());
  }();
  return seed;
}

// ZEM_KILL_TRIAL, else -1 (every trial).
int OnlyTrial() {
  const char* text = std::getenv("ZEM_KILL_TRIAL");
  return text != nullptr && *text != '\0' ? std::atoi(text) : -1;
}

std::string FileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Starts `zemdb ARGS...` with its output discarded.
pid_t StartZemdb(const std::vector<std::string>& args) {
  return trials::StartZemdb(ZEMDB_PROGRAM, args);
}

// Waits for `pid`; its exit code, or -1 when it was killed or did not end in
// time (then it is killed).
int WaitForExit(pid_t pid) {
  const Clock::time_point limit = Clock::now() + kJobTimeLimit;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > limit) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "the job did not end within " << kJobTimeLimit.count() << " s";
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The kinds of file a killed job may leave beside the operator's: the
// rebuild's "<stem>.$$$" temporaries, the staging files ".<name>.copy-XXXXXX"
// / ".<name>.moving-XXXXXX" beside a destination and the lost-and-found file
// being written, "<name>.lost-XXXXXX". "" for any other name.
std::string LeftoverKind(const std::string& name) {
  static const std::regex temporary(R"((data|data00[0-9][0-9])\.\$\$\$)");
  static const std::regex staging(R"(\.(data|dest)\.dat\.(copy|moving)-[A-Za-z0-9]{6})");
  static const std::regex lost(R"((data|dest)\.dat\.lost-[A-Za-z0-9]{6})");
  std::smatch match;
  if (std::regex_match(name, temporary)) return "$$$";
  if (std::regex_match(name, match, staging)) return match[2].str();
  if (std::regex_match(name, lost)) return "lost";
  return "";
}

bool OperatorsName(const std::string& name) {
  static const std::regex owned(R"(data\.dat|data00[0-9][0-9]\.dat|dest\.dat)");
  return std::regex_match(name, owned);
}

std::set<std::string> NamesIn(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// Names that are neither the operator's files nor files a killed job may leave.
std::vector<std::string> StrayFiles(const fs::path& folder) {
  std::vector<std::string> stray;
  for (const std::string& name : NamesIn(folder)) {
    if (!OperatorsName(name) && LeftoverKind(name).empty()) stray.push_back(name);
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

// The back-up name a Replace job proposes: the first free one.
std::string NextBackupName(const fs::path& folder) {
  for (int number = 1; number <= 99; ++number) {
    char name[32];
    std::snprintf(name, sizeof name, "data00%02d.dat", number);
    if (!fs::exists(fs::symlink_status(folder / name))) return name;
  }
  return "";
}

class KillTest : public ::testing::TestWithParam<KillRun> {
 protected:
  // The databases every kind starts from, made once.
  static void SetUpTestSuite() {
    databases_ = std::make_unique<trials::TrialDatabases>(30000, 5000);
    ASSERT_TRUE(databases_->ok());
  }
  static void TearDownTestSuite() { databases_.reset(); }

  const JobKind& kind() const { return GetParam().kind; }
  // What the source's name holds before the job, and the records a rebuild
  // or compact of it keeps.
  const std::string& original_source() const { return databases_->SourceBefore(kind()); }
  const std::string& source_records() const { return databases_->source_dump(); }
  const std::string& original_dest() const { return databases_->dest_dump(); }

  // A fresh folder holding the source (and DEST when the kind needs one).
  fs::path Prepare(const std::string& name) const { return databases_->LayOut(kind(), name); }

  // Checks what the killed job left under the operator's names; returns the
  // state found, e.g. "no-source+back-up", with "+$$$", "+copy", .. for the
  // kinds of leftover beside them.
  std::string CheckKilled(const fs::path& folder) const {
    const bool source_present = fs::exists(folder / kSource);
    std::string state;
    if (kind().replace) {
      state = source_present ? "source" : "no-source";
      if (fs::exists(folder / kBackup)) state += "+back-up";
    } else {
      const std::string dest = DumpOf(folder / kDest);
      state = !fs::exists(folder / kDest) ? "no-dest" : dest == result_ ? "result" : "old-dest";
    }
    const Expected expected{original_source(), original_dest(), result_};
    for (const std::string& fault : trials::OperatorDataFaults(kind(), folder, expected)) {
      ADD_FAILURE() << fault;
    }
    std::set<std::string> kinds;
    for (const std::string& name : NamesIn(folder)) {
      const std::string leftover = LeftoverKind(name);
      if (!leftover.empty()) kinds.insert(leftover);
    }
    for (const std::string& k : kinds) state += "+" + k;
    EXPECT_EQ(StrayFiles(folder), std::vector<std::string>{});
    return state;
  }

  // Runs the same job again in `folder`, as an operator would after the kill,
  // and checks that it clears up after the killed one and ends as the
  // undisturbed job did.
  void CheckNextRun(const fs::path& folder) const {
    std::set<std::string> leftovers, owned;
    for (const std::string& name : NamesIn(folder)) {
      (LeftoverKind(name).empty() ? owned : leftovers).insert(name);
    }
    if (kind().replace && !fs::exists(folder / kSource)) {
      // The log of the killed job named the back-up: the operator puts it
      // back under the source's name.
      if (!fs::exists(folder / kBackup)) return;  // reported by CheckKilled
      fs::rename(folder / kBackup, folder / kSource);
      owned.erase(kBackup);
      owned.insert(kSource);
    }
    const std::string source_before = DumpOf(folder / kSource);
    std::map<std::string, std::string> kept;  // the operator's other files, by dump
    for (const std::string& name : owned) {
      if (name != kSource && name != kDest) kept[name] = DumpOf(folder / name);
    }
    const std::string backup = kind().replace ? NextBackupName(folder) : "";

    std::vector<std::string> args = JobArguments(kind(), folder);
    // A destination the killed job finished is replaced, as the operator
    // agreed to when asked.
    if (!kind().replace && !kind().dest_exists) args.push_back("--force");
    args.push_back("--log");
    args.push_back((folder / kNextLog).string());
    SCOPED_TRACE("next run; before it:" + Listing(folder));
    EXPECT_EQ(WaitForExit(StartZemdb(args)), 0) << "log:\n" << FileText(folder / kNextLog);
    const std::string log = FileText(folder / kNextLog);

    for (const std::string& name : leftovers) {
      EXPECT_TRUE(!fs::exists(folder / name) || log.find(name) != std::string::npos)
          << name << " is still there and the next run's log does not name it:\n"
          << log;
    }
    const std::string result_name = kind().replace ? kSource : kDest;
    EXPECT_EQ(DumpOf(folder / result_name), result_) << "the next run's result";
    if (kind().replace) {
      EXPECT_EQ(DumpOf(folder / backup), source_before) << "the next run's back-up " << backup;
    } else {
      EXPECT_EQ(DumpOf(folder / kSource), original_source()) << "the source changed";
    }
    for (const auto& [name, dump] : kept) {
      EXPECT_EQ(DumpOf(folder / name), dump) << name << " changed or went";
    }
    // Only the operator's files, the log and leftovers the log names remain.
    for (const std::string& name : NamesIn(folder)) {
      if (OperatorsName(name) || name == kNextLog) continue;
      EXPECT_TRUE(leftovers.count(name) && log.find(name) != std::string::npos)
          << name << " was left by the next run";
    }
  }

  static std::unique_ptr<trials::TrialDatabases> databases_;
  std::string result_;  // the dump of the undisturbed job's result
};

std::unique_ptr<trials::TrialDatabases> KillTest::databases_;

TEST_P(KillTest, AJobKilledAtAnyMomentLosesNothingAndTheNextRunClearsUp) {
  const KillRun& run = GetParam();
  const uint32_t seed = KillSeed();
  std::cout << "kill seed " << seed << " (ZEM_KILL_SEED=" << seed << " replays these moments)\n";

  // The undisturbed job: how long it takes (the kills fall within that time
  // and a little beyond) and the result it leaves.
  fs::path folder = Prepare("full");
  const Clock::time_point start = Clock::now();
  ASSERT_EQ(WaitForExit(StartZemdb(JobArguments(kind(), folder))), 0);
  const long full_us =
      long(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
  result_ = DumpOf(folder / (kind().replace ? kSource : kDest));
  if (kind().dest_exists) {
    ASSERT_TRUE(trials::Readable(result_));
    ASSERT_NE(result_, original_dest()) << "the merge added nothing";
  } else {
    ASSERT_EQ(result_, source_records())
        << "a rebuild or compact keeps every record that is in a leaf";
  }
  ASSERT_EQ(DumpOf(folder / (kind().replace ? kBackup : kSource)), original_source());
  EXPECT_EQ(StrayFiles(folder), std::vector<std::string>{});
  fs::remove_all(folder);

  // Which states the kills caught, to show that they fell in every stage.
  std::map<std::string, int> states;
  std::seed_seq seeds{seed, run.kind_number};
  std::mt19937 rng(seeds);
  std::uniform_real_distribution<double> within_slice(0.0, 1.0);
  const int only = OnlyTrial();
  int trials = 0;
  for (int trial = 0; trial < run.trials; ++trial) {
    const long kill_us =
        long((trial + within_slice(rng)) / run.trials * kKillSpan * double(full_us));
    if (only >= 0 && trial != only) continue;
    ++trials;
    SCOPED_TRACE(testing::Message() << kind().name << " trial " << trial
                                    << " (ZEM_KILL_SEED=" << seed << " ZEM_KILL_TRIAL=" << trial
                                    << "): killed after " << kill_us << " us of " << full_us);
    folder = Prepare(std::to_string(trial));
    pid_t pid = StartZemdb(JobArguments(kind(), folder));
    std::this_thread::sleep_for(std::chrono::microseconds(kill_us));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    {
      SCOPED_TRACE("on disk:" + Listing(folder));
      ++states[CheckKilled(folder)];
    }
    CheckNextRun(folder);
    fs::remove_all(folder);
  }
  std::cout << kind().name << ": " << trials << " kills, the job taking " << full_us / 1000
            << " ms;";
  for (const auto& [state, count] : states) std::cout << " " << state << " " << count;
  std::cout << "\n";
}

std::string RunName(const testing::TestParamInfo<KillRun>& info) { return info.param.kind.name; }

INSTANTIATE_TEST_SUITE_P(Short, KillTest, ::testing::ValuesIn(Runs(kShortTrials)), RunName);
INSTANTIATE_TEST_SUITE_P(Long, KillTest, ::testing::ValuesIn(Runs(kLongTrials)), RunName);

}  // namespace
}  // namespace zem::zemdb
