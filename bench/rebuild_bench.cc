// Rebuild and Compact of a database file, side by side with a plain copy
// (cp + fsync) and with SQLite's VACUUM INTO over the same records.
//
//   rebuild_bench [--records 100000,1000000] [--runs 3] [--dir /tmp]
//   rebuild_bench --profile rebuild|compact --records N   (one run, in process,
//                                                          for a profiler)
//
// Each measured operation runs in a child process of its own, so that its
// peak memory (ru_maxrss) is its own; the printed time is the median of the
// runs, wall clock, with the file in the page cache.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "channel/command_queue.h"
#include "channel/progress_handlers.h"
#include "platform/btree/database.h"
#include "platform/btree/engine_api.h"
#include "platform/btree/error_codes.h"
#include "rebuild/rebuild_procedure.h"

namespace {

namespace fs = std::filesystem;
using namespace zem;

struct Fixture {
  std::string path;         // the database file
  std::string sqlite_path;  // the same records in SQLite
  int records = 0;          // records left after the deletions
};

// ~100-byte records: a unique id, a name, a date, a city, some text; three
// secondary indexes, one of them composite; inserted in random order, then
// 30% deleted.
Fixture MakeFixture(const std::string& dir, int n) {
  Fixture f;
  f.path = dir + "/bench_" + std::to_string(n) + ".dat";
  f.sqlite_path = dir + "/bench_" + std::to_string(n) + ".sqlite";
  // Files left by an earlier run with the same count go first: sqlite3_open would open the old
  // database, where CREATE TABLE fails because the table exists.
  fs::remove(f.path);
  fs::remove(f.sqlite_path);
  std::unique_ptr<btree::Database> db;
  if (btree::Database::Create(f.path, btree::CreateOptions{}, &db) != btree::kOk) std::exit(2);
  btree::Table t;
  t.name = "clients";
  t.columns = {{"id", btree::kKeyInt32},
               {"name", btree::kKeyTextNoCase},
               {"born", btree::kKeyDate},
               {"city", btree::kKeyText},
               {"notes", btree::kKeyText}};
  t.indexes = {{1, {0}, true}, {2, {1}, false}, {3, {2}, false}, {4, {3, 1}, false}};
  db->CreateTable(&t);

  sqlite3* lite = nullptr;
  sqlite3_open(f.sqlite_path.c_str(), &lite);
  // BEGIN opens one transaction that lasts until the COMMIT after the deletions, so SQLite does
  // not commit each row by itself.
  sqlite3_exec(
      lite,
      "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;"
      "CREATE TABLE clients(id INTEGER PRIMARY KEY, name TEXT COLLATE NOCASE, born INTEGER,"
      " city TEXT, notes TEXT);"
      "CREATE INDEX by_name ON clients(name); CREATE INDEX by_born ON clients(born);"
      "CREATE INDEX by_city_name ON clients(city, name); BEGIN;",
      nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(lite, "INSERT INTO clients VALUES(?,?,?,?,?)", -1, &insert, nullptr);

  std::vector<int> ids(n);
  for (int i = 0; i < n; ++i) ids[i] = i;
  std::mt19937 rng(11);
  std::shuffle(ids.begin(), ids.end(), rng);
  std::vector<int32_t> numbers;
  numbers.reserve(n);
  for (int id : ids) {
    std::string name = "Name" + std::to_string(rng() % 50000);
    std::string city = "City" + std::to_string(rng() % 500);
    std::string notes(40 + rng() % 20, char('a' + id % 26));
    int64_t born = 3000 + rng() % 20000;
    // Insert reports the record number here. It also becomes the row's id in SQLite, in place of
    // the id column's value, so that one number names the same record in both stores when the
    // deletions come.
    int32_t number = 0;
    if (db->Insert(t.id, {int64_t(id), name, born, city, notes}, &number) != btree::kOk)
      std::exit(3);
    numbers.push_back(number);
    sqlite3_bind_int(insert, 1, number);
    // sqlite3_reset keeps the bindings, which therefore outlive this round's strings;
    // SQLITE_TRANSIENT makes SQLite take its own copy.
    sqlite3_bind_text(insert, 2, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert, 3, born);
    sqlite3_bind_text(insert, 4, city.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 5, notes.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_stmt* erase = nullptr;
  sqlite3_prepare_v2(lite, "DELETE FROM clients WHERE id=?", -1, &erase, nullptr);
  // Shuffling scatters the deletions over the file instead of taking the records inserted first.
  // The division rounds down: 100000 records lose 30000 and keep 70000, 9 lose 2 and keep 7.
  std::shuffle(numbers.begin(), numbers.end(), rng);
  int deleted = n * 3 / 10;
  for (int i = 0; i < deleted; ++i) {
    if (db->Delete(numbers[i]) != btree::kOk) std::exit(4);
    sqlite3_bind_int(erase, 1, numbers[i]);
    sqlite3_step(erase);
    sqlite3_reset(erase);
  }
  sqlite3_finalize(erase);
  sqlite3_exec(lite, "COMMIT;", nullptr, nullptr, nullptr);
  sqlite3_close(lite);
  if (db->Close() != btree::kOk) std::exit(5);
  f.records = n - deleted;
  return f;
}

void FsyncFile(const std::string& path) {
  // fsync acts on the whole file, not just on writes made through this descriptor, so a read-only
  // one flushes what SQLite wrote earlier.
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

void CopyAndSync(const std::string& from, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY);
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  static char buffer[1 << 20];
  for (ssize_t n; (n = ::read(in, buffer, sizeof(buffer))) > 0;) {
    if (::write(out, buffer, size_t(n)) != n) std::exit(6);
  }
  ::fsync(out);
  ::close(in);
  ::close(out);
}

struct Measure {
  double seconds;
  long peak_kib;
};

// Runs `work` in a child process and measures it.
Measure RunChild(const std::function<int()>& work) {
  auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    int rc = work();
    channel::DiscardPostedItems(channel::MainWindowQueue());
    // _Exit leaves the inherited stdio buffers unflushed. A plain exit would print again whatever
    // the parent still had buffered at the fork, such as the table's heading when stdout is a
    // file.
    std::_Exit(rc);
  }
  int status = 0;
  // wait4 fills this for the one child waited for; getrusage over all children would give the
  // largest peak of any run so far.
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "a measured run failed (status %d)\n", status);
    std::exit(7);
  }
  return Measure{seconds, usage.ru_maxrss};
}

struct Result {
  double median;
  long peak_kib;
};

// Needs at least one run, which main ensures, since the median is read from a non-empty list.
// clean() goes before each run because a leftover output would disturb the next one: VACUUM INTO
// refuses a non-empty target. The last call removes the final output.
Result Median(int runs, const std::function<int()>& work, const std::function<void()>& clean) {
  std::vector<double> times;
  long peak = 0;
  for (int i = 0; i < runs; ++i) {
    clean();
    Measure m = RunChild(work);
    times.push_back(m.seconds);
    peak = std::max(peak, m.peak_kib);
  }
  clean();
  std::sort(times.begin(), times.end());
  // Three runs take index 1, the middle; four take index 2, the upper of the two middle times,
  // with no averaging.
  return Result{times[times.size() / 2], peak};
}

// The new file appears beside the source with the extension .$$$, and the caller removes it. The
// result is folded to 0 or 1 because it becomes a child's exit status, which keeps only the low 8
// bits: a code of 256 would read as success.
int Rebuild(const std::string& path, int compact) {
  btree::EngineContext context = 0;
  btree::DBInit(&context);
  int rc = rebuild::rbd_rebuild(&context, path.c_str(), compact);
  btree::DBDone(&context);
  return rc == 0 ? 0 : 1;
}

// atoi stops at a comma and strchr finds it: "100000,1000000" gives 100000, then 1000000. After
// the last number strchr returns null and ends the loop; after a trailing comma the terminator
// ends it.
std::vector<int> ParseCounts(const char* text) {
  std::vector<int> counts;
  for (const char* p = text; *p;) {
    counts.push_back(std::atoi(p));
    p = std::strchr(p, ',');
    if (p == nullptr) break;
    ++p;
  }
  return counts;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> counts = {100000, 1000000};
  int runs = 3;
  std::string dir = fs::temp_directory_path().string();
  std::string profile;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--profile") == 0) profile = argv[i + 1];
    if (std::strcmp(argv[i], "--records") == 0) counts = ParseCounts(argv[i + 1]);
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--dir") == 0) dir = argv[i + 1];
  }
  if (!profile.empty()) {
    // The first call builds the fixture and keeps it; later calls time one run.
    std::string path = dir + "/bench_" + std::to_string(counts.front()) + ".dat";
    if (!fs::exists(path)) {
      MakeFixture(dir, counts.front());
      std::printf("fixture %s ready; run again to profile\n", path.c_str());
      return 0;
    }
    auto start = std::chrono::steady_clock::now();
    int rc = Rebuild(path, profile == "compact" ? 1 : 0);
    std::printf("%s: %.3f s\n", profile.c_str(),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    // Cuts the four characters of .dat, so bench_100000.dat gives bench_100000.$$$. Just this
    // output goes; the fixture stays for the next profile run.
    fs::remove(path.substr(0, path.size() - 4) + ".$$$");
    return rc;
  }
  std::printf("%-10s %-12s %10s %8s %12s %10s\n", "records", "operation", "median s", "ratio",
              "records/s", "peak MiB");
  for (int n : counts) {
    std::fprintf(stderr, "building the %d-record fixture...\n", n);
    Fixture f = MakeFixture(dir, n);
    std::string temporary = f.path.substr(0, f.path.size() - 4) + ".$$$";
    std::string copy = f.path + ".copy";
    std::string vacuum = f.sqlite_path + ".vacuum";
    // fs::remove returns false for a missing file instead of throwing, so one cleaner serves every
    // operation though each leaves just its own output.
    auto clean = [&] {
      fs::remove(temporary);
      fs::remove(copy);
      fs::remove(vacuum);
    };
    Result cp = Median(
        runs,
        [&] {
          CopyAndSync(f.path, copy);
          return 0;
        },
        clean);
    Result compact = Median(
        runs, [&] { return Rebuild(f.path, 1); }, clean);
    Result vacuum_into = Median(
        runs,
        [&] {
          sqlite3* lite = nullptr;
          sqlite3_open(f.sqlite_path.c_str(), &lite);
          std::string sql = "VACUUM INTO '" + vacuum + "'";
          int rc = sqlite3_exec(lite, sql.c_str(), nullptr, nullptr, nullptr);
          sqlite3_close(lite);
          // The flush is part of the measured work, as it is in CopyAndSync, so both times include
          // getting the data to disk.
          FsyncFile(vacuum);
          return rc == SQLITE_OK ? 0 : 1;
        },
        clean);
    Result rebuild = Median(
        runs, [&] { return Rebuild(f.path, 0); }, clean);
    // A ratio of 0 means the row has no baseline and prints a dash. Others are cut, not rounded,
    // to four characters: 1.239 prints as 1.23x. The rate counts the records left after the
    // deletions.
    auto row = [&](const char* name, const Result& r, double ratio) {
      std::printf("%-10d %-12s %10.3f %8s %12.0f %10.1f\n", n, name, r.median,
                  ratio > 0 ? (std::to_string(ratio).substr(0, 4) + "x").c_str() : "-",
                  f.records / r.median, r.peak_kib / 1024.0);
    };
    row("cp+fsync", cp, 0);
    row("compact", compact, compact.median / cp.median);
    row("vacuum-into", vacuum_into, 0);
    row("rebuild", rebuild, rebuild.median / vacuum_into.median);
    std::printf(
        "%-10d file %.1f MiB, sqlite %.1f MiB; targets: compact <= 1.5x cp+fsync, "
        "rebuild <= 1.0x vacuum-into, peak <= 64 MiB\n",
        n, fs::file_size(f.path) / 1048576.0, fs::file_size(f.sqlite_path) / 1048576.0);
    std::fflush(stdout);
    // A later --profile run with this count and folder has to build its fixture anew.
    fs::remove(f.path);
    fs::remove(f.sqlite_path);
  }
  return 0;
}
