// A Rebuild with Replace killed at random moments never loses the source's
// data: its own name or its back-up name always holds a database whose dump
// equals the original. Long-running: labelled "long" (./dev.sh test --long).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <sstream>
#include <thread>

#include "dump.h"
#include "generator.h"
#include "platform/btree/error_codes.h"
#include "test_dir.h"

namespace zem::zemdb {
namespace {

namespace fs = std::filesystem;

bool DumpEquals(const std::string& path, const std::string& expected) {
  if (!fs::exists(path)) return false;
  std::ostringstream out, err;
  return Dump(path, DumpOptions{}, out, err) == 0 && out.str() == expected;
}

// Starts `zemdb rebuild SOURCE --replace` with its output discarded.
pid_t StartRebuild(const std::string& source) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    ::execl(ZEMDB_PROGRAM, "zemdb", "rebuild", source.c_str(), "--replace", nullptr);
    ::_exit(127);
  }
  return pid;
}

TEST(KillTest, ARebuildKilledAtAnyMomentLosesNothing) {
  TestDir dir;
  std::string fixture = dir.File("fixture.dat");
  GenOptions options;
  options.records = 30000;
  options.delete_fraction = 0.2;
  options.keep_records = false;
  GenResult result;
  std::string error;
  ASSERT_EQ(Generate(fixture, options, &result, &error), btree::kOk) << error;
  std::ostringstream original, err;
  ASSERT_EQ(Dump(fixture, DumpOptions{}, original, err), 0);

  // How long an undisturbed job takes: the kills fall inside that time.
  std::string source = dir.File("data.dat");
  fs::copy_file(fixture, source);
  auto start = std::chrono::steady_clock::now();
  int status = 0;
  ::waitpid(StartRebuild(source), &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto full = std::chrono::steady_clock::now() - start;
  long full_us = long(std::chrono::duration_cast<std::chrono::microseconds>(full).count());

  std::mt19937 rng(2024);
  for (int run = 0; run < 50; ++run) {
    SCOPED_TRACE(run);
    fs::path folder = fs::path(dir.File("run")) / std::to_string(run);
    fs::create_directories(folder);
    source = (folder / "data.dat").string();
    fs::copy_file(fixture, source);
    pid_t pid = StartRebuild(source);
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % std::max(1L, full_us)));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    std::string backup = (folder / "data0001.dat").string();  // the first back-up name
    EXPECT_TRUE(DumpEquals(source, original.str()) || DumpEquals(backup, original.str()))
        << "neither " << source << " nor " << backup << " holds the original records";
    fs::remove_all(folder);
  }
}

}  // namespace
}  // namespace zem::zemdb
