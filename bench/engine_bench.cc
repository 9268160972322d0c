// Engine throughput: records with a primary key and three secondary indexes
// (one composite) inserted in random key order, then read back in key order.
// The argument is the record count; run one size with
//   engine_bench --benchmark_filter=/100000
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/btree/database.h"
#include "platform/btree/error_codes.h"

namespace zem::btree {
namespace {

// A temporary folder removed with its contents.
class BenchDir {
 public:
  BenchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zem_bench_XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~BenchDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  bool ok() const { return !path_.empty(); }
  std::string File(const char* name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// SplitMix64: the same sequence everywhere.
uint64_t Mix(uint64_t* state) {
  uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

constexpr const char* kCities[] = {"Oslo", "Bergen", "Lyon", "Porto", "Graz", "Turku", "Gent"};

Table BenchTable() {
  Table t;
  t.name = "clients";
  t.columns = {{"id", kKeyInt32},  {"name", kKeyText},       {"city", kKeyText},
               {"born", kKeyDate}, {"balance", kKeyFloat64}, {"street", kKeyText}};
  t.indexes = {{1, {0}, true},      // primary key
               {2, {1}, false},     // name
               {3, {2, 3}, false},  // city + born (composite)
               {4, {4}, false}};    // balance
  return t;
}

// Record i of a run: ids are a random permutation of 1..count (an odd
// multiplier modulo a power of two, then range-reduced), so the primary key
// and every secondary key arrive in random order.
std::vector<Value> BenchRecord(int64_t i, int64_t count, uint64_t* rng) {
  uint64_t mask = 1;
  while (mask < uint64_t(count)) mask <<= 1;
  uint64_t id = (uint64_t(i) * 0x9E3779B1ull + 12345) & (mask - 1);
  while (id >= uint64_t(count)) id = (id * 0x9E3779B1ull + 12345) & (mask - 1);
  uint64_t r = Mix(rng);
  return {int64_t(id) + 1,
          "Name " + std::to_string(r % 1'000'000),
          std::string(kCities[(r >> 20) % 7]),
          int64_t((r >> 24) % 20000),
          double((r >> 32) % 10'000'000) / 100.0,
          std::to_string((r >> 40) % 300) + " Harbour Road, floor " + std::to_string(r % 9)};
}

int Fill(const std::string& path, int64_t count) {
  std::unique_ptr<Database> db;
  int rc = Database::Create(path, CreateOptions{}, &db);
  if (rc != kOk) return rc;
  Table table = BenchTable();
  rc = db->CreateTable(&table);
  uint64_t rng = 7;
  for (int64_t i = 0; i < count && rc == kOk; ++i) {
    rc = db->Insert(table.id, BenchRecord(i, count, &rng), nullptr);
  }
  int close_rc = db->Close();
  return rc != kOk ? rc : close_rc;
}

void BM_InsertRandomOrder(benchmark::State& state) {
  const int64_t count = state.range(0);
  BenchDir dir;  // removed after the timed loop
  if (!dir.ok()) return state.SkipWithError("no temporary folder");
  int run = 0;
  for (auto _ : state) {
    int rc = Fill(dir.File(("insert" + std::to_string(run++) + ".dat").c_str()), count);
    if (rc != kOk) return state.SkipWithError(ErrorText(rc));
  }
  state.SetItemsProcessed(state.iterations() * count);
}

void BM_ReadInKeyOrder(benchmark::State& state) {
  const int64_t count = state.range(0);
  BenchDir dir;
  if (!dir.ok()) return state.SkipWithError("no temporary folder");
  std::string path = dir.File("read.dat");
  int rc = Fill(path, count);
  if (rc != kOk) return state.SkipWithError(ErrorText(rc));
  for (auto _ : state) {
    std::unique_ptr<Database> db;
    rc = Database::Open(path, false, &db);
    if (rc != kOk) return state.SkipWithError(ErrorText(rc));
    int64_t seen = 0;
    int32_t last_id = 0;
    bool ordered = true;
    rc = db->ScanTable(db->tables()[0], [&](int32_t, int status, const Record* record) {
      if (status != kOk) return false;
      int32_t id = int32_t(std::get<int64_t>(record->values[0]));
      ordered = ordered && id > last_id;
      last_id = id;
      ++seen;
      return true;
    });
    db->Close();
    if (rc != kOk || seen != count || !ordered) return state.SkipWithError("scan incomplete");
  }
  state.SetItemsProcessed(state.iterations() * count);
}

BENCHMARK(BM_InsertRandomOrder)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ReadInKeyOrder)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace zem::btree
