// A Rebuild of a file damaged the way a disk or a crash damages it: lost,
// flipped or misplaced 4 KiB blocks, a cut, zeroed runs, a damaged header
// region and a lost catalog. Each row damages a copy of one generated file,
// runs the zemdb program on it and holds the result against the ceiling
// computed from the undamaged file: the records none of whose chunk nodes
// the damage changed (a node past a cut counts as changed).
//
// Checks per row, the result's records against the original's (number,
// table name, values):
// 1. every ceiling record comes back unchanged;
// 2. every original record absent from the result or different in it is
//    named by a "lost" or "doubtful" report line, when some entry of it (a
//    chunk or an index entry) lies in an undamaged node; one that left no
//    entry cannot be named and must be counted in the totals'
//    missing_records;
// 3. nothing is invented: no record number the original lacks, and no
//    record that differs from the original without a "doubtful" line;
// 4. no report line names a number at or past the original's next record
//    number;
// 5. exit 0 when no line names a lost or doubtful record, else 3;
// 6. (rows with bounded doubt) doubtful records <= 2 x the records the damage
//    actually changed: those some byte of whose chunk entries (header, key
//    and data bytes) differs from the undamaged file's (ChangedRecords).
// The source is never written. A row whose damage leaves no table
// description (no --schema-from) expects the job to fail, leaving no result.
// Each row prints one line of figures.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/btree/database.h"
#include "platform/btree/error_codes.h"
#include "platform/btree/file_format.h"
#include "platform/os/os_test_support.h"
#include "tools/zemdb/job_command.h"
#include "tools/zemdb/testkit/generator.h"
#include "tools/zemdb/testkit/physical_damage.h"
#include "tools/zemdb/testkit/rng.h"

namespace zem::zemdb {
namespace {

namespace fs = std::filesystem;
using os::testing::TestFolder;

constexpr int64_t kInserted = 20'000;  // a fifth deleted: 16,000 live records
constexpr int kTables = 3;
constexpr uint64_t kFileSeed = 11;
constexpr uint64_t kSiblingSeed = 12;

enum class Model {
  kLostBlocks,         // `amount` of the blocks zeroed
  kFlippedBytes,       // one byte flipped in `amount` of the blocks
  kMisdirectedWrites,  // `amount` of the blocks hold a copy of another block
  kTruncation,         // the first `amount` of the bytes kept
  kZeroedRun,          // `amount` KiB zeroed, 4 KiB-aligned, past the header region
  kZeroedRange,        // bytes [offset, offset + size) zeroed
  kCatalogLost,        // the catalog's leaves and the catalog mirror zeroed
};

struct Row {
  const char* name;
  Model model;
  double amount = 0;
  uint64_t seed = 0;
  std::size_t offset = 0, size = 0;  // kZeroedRange
  bool schema_from_sibling = false;  // --schema-from a file of the same tables
  bool expect_failed = false;        // the job must fail, the source untouched
  bool bounded_doubt = false;        // check 6
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

// A record as the checks compare it.
struct Held {
  std::string table;
  std::vector<btree::Value> values;
  friend bool operator==(const Held&, const Held&) = default;
};
using Records = std::map<int32_t, Held>;

// The records `path` holds that read whole, by number.
Records ReadRecords(const std::string& path) {
  Records records;
  std::unique_ptr<btree::Database> db;
  EXPECT_EQ(btree::Database::Open(path, false, &db), btree::kOk) << path;
  if (!db) return records;
  db->ScanRecords([&](int32_t number, int status, const btree::Record* record) {
    if (status != btree::kOk) return true;
    const btree::Table* table = db->TableById(record->table_id);
    records[number] = {table ? table->name : "?", record->values};
    return true;
  });
  return records;
}

std::string Bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

struct Ran {
  int code = -1;
  std::string output;  // stdout and stderr
};

// Runs the zemdb program with `args`, its output gathered in `output_file`.
Ran RunZemdb(const std::vector<std::string>& args, const std::string& output_file) {
  std::vector<std::string> copy = args;
  std::string name = "zemdb";
  std::vector<char*> argv{name.data()};
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::execv(ZEMDB_PROGRAM, argv.data());
    ::_exit(127);
  }
  Ran ran;
  int status = 0;
  if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
    ran.code = WEXITSTATUS(status);
  }
  ran.output = Bytes(output_file);
  return ran;
}

// The record lines of a salvage report and the node stage's count of the
// records it did not find.
struct Report {
  std::set<int32_t> lost, doubtful;
  std::vector<int32_t> numbers;  // every record line's number
  int64_t missing_records = -1;  // -1: no count (the node stage did not run)
};

Report ReadReport(const std::string& path) {
  Report report;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded()) {
      ADD_FAILURE() << "not JSON in " << path << ": " << line;
      continue;
    }
    const std::string kind = j.value("kind", "");
    if (kind == "totals") report.missing_records = j.value("missing_records", int64_t{-1});
    if (kind != "lost" && kind != "doubtful") continue;
    const auto number = j.at("record").get<int32_t>();
    report.numbers.push_back(number);
    (kind == "lost" ? report.lost : report.doubtful).insert(number);
  }
  return report;
}

// The first few numbers of a set, for a failure message.
std::string Some(const std::set<int32_t>& numbers) {
  std::ostringstream out;
  int shown = 0;
  for (int32_t n : numbers) {
    if (shown++ == 8) {
      out << " ...";
      break;
    }
    out << (shown > 1 ? " " : "") << n;
  }
  return out.str();
}

// What a row printed: one line per row, to be quoted.
struct Figures {
  std::size_t ceiling = 0, back_unchanged = 0, lost = 0, doubtful = 0, invented = 0;
  std::size_t without_trace = 0;  // absent, unnamed, no entry left in an undamaged node
  std::size_t changed = 0;        // records actually changed (ChangedRecords)
  int exit = -1;
};

void Print(const Row& row, std::size_t records, const Figures& f) {
  std::cout << "damage-model " << row.name << ": seed " << row.seed << ", records " << records
            << ", ceiling " << f.ceiling << ", back unchanged " << f.back_unchanged
            << ", named lost " << f.lost << ", named doubtful " << f.doubtful << ", invented "
            << f.invented << ", exit " << f.exit << ", lost without trace " << f.without_trace
            << ", actually changed " << f.changed << std::endl;
}

// The undamaged file, its sibling and what the checks need of them, made once.
class DamageModelsTest : public ::testing::TestWithParam<Row> {
 protected:
  static void SetUpTestSuite() {
    folder_ = std::make_unique<TestFolder>();
    for (const auto& [file, seed] :
         {std::pair{"original.dat", kFileSeed}, std::pair{"sibling.dat", kSiblingSeed}}) {
      GenOptions gen;
      gen.records = kInserted;
      gen.tables = kTables;
      gen.seed = seed;
      gen.delete_fraction = 0.2;
      gen.keep_records = false;
      GenResult result;
      std::string error;
      ASSERT_EQ(Generate(folder_->File(file), gen, &result, &error), btree::kOk) << error;
    }
    original_path_ = folder_->File("original.dat");
    intact_ = Bytes(original_path_);
    std::string error;
    ASSERT_TRUE(physical::MapFile(original_path_, &map_, &error)) << error;
    original_ = ReadRecords(original_path_);
    ASSERT_EQ(original_.size(), map_.records.size());
  }
  static void TearDownTestSuite() { folder_.reset(); }

  // The row's damage applied to a copy of the undamaged bytes.
  static std::string Damaged(const Row& row) {
    std::string file = intact_;
    Rng rng(row.seed);
    switch (row.model) {
      case Model::kLostBlocks:
        physical::ZeroBlocks(&file, row.amount, rng);
        break;
      case Model::kFlippedBytes:
        physical::FlipOneBytePerBlock(&file, row.amount, rng);
        break;
      case Model::kMisdirectedWrites:
        physical::MisdirectBlocks(&file, row.amount, rng);
        break;
      case Model::kTruncation:
        physical::TruncateTo(&file, row.amount);
        break;
      case Model::kZeroedRun:
        physical::ZeroRunPastHeader(&file, std::size_t(row.amount) << 10, rng);
        break;
      case Model::kZeroedRange:
        physical::ZeroRange(&file, row.offset, row.size);
        break;
      case Model::kCatalogLost:
        for (uint32_t leaf : map_.catalog_leaves) {
          physical::ZeroRange(&file, std::size_t(btree::NodeOffset(leaf)), btree::kNodeSize);
        }
        physical::ZeroRange(&file, btree::kHdrCatalogMirror,
                            btree::kHdrOpenMarker - btree::kHdrCatalogMirror);
        break;
    }
    return file;
  }

  static std::unique_ptr<TestFolder> folder_;
  static std::string original_path_;
  static std::string intact_;
  static physical::FileMap map_;
  static Records original_;
};

std::unique_ptr<TestFolder> DamageModelsTest::folder_;
std::string DamageModelsTest::original_path_;
std::string DamageModelsTest::intact_;
physical::FileMap DamageModelsTest::map_;
Records DamageModelsTest::original_;

TEST_P(DamageModelsTest, RebuildReachesTheCeilingAndNamesEveryLoss) {
  const Row& row = GetParam();
  ASSERT_FALSE(map_.catalog_leaves.empty());

  const std::string damaged = Damaged(row);
  ASSERT_NE(damaged, intact_) << "the damage changed nothing";
  const std::set<uint32_t> damaged_nodes = physical::DamagedNodes(map_, intact_, damaged);
  const std::set<int32_t> ceiling = physical::Ceiling(map_, damaged_nodes);
  const std::set<int32_t> changed = physical::ChangedRecords(map_, intact_, damaged);

  const fs::path dir = folder_->File(row.name);
  fs::create_directory(dir);
  const std::string source = (dir / "source.dat").string();
  const std::string dest = (dir / "dest.dat").string();
  const std::string report_path = (dir / "report.jsonl").string();
  WriteFile(source, damaged);
  std::vector<std::string> args{"rebuild", source, dest, "--report", report_path};
  if (row.schema_from_sibling) {
    args.insert(args.end(), {"--schema-from", folder_->File("sibling.dat")});
  }
  const Ran ran = RunZemdb(args, (dir / "output.txt").string());
  EXPECT_EQ(Bytes(source), damaged) << "the source was written";

  Figures figures;
  // Without any table description nothing can come back.
  figures.ceiling = row.expect_failed ? 0 : ceiling.size();
  figures.changed = changed.size();
  figures.exit = ran.code;
  if (row.expect_failed) {
    Print(row, original_.size(), figures);
    EXPECT_EQ(ran.code, kJobExitFailed) << ran.output;
    EXPECT_FALSE(fs::exists(dest)) << "a failed job left a result";
    return;
  }
  if (ran.code != kJobExitOk && ran.code != kJobExitLossy) {
    Print(row, original_.size(), figures);
    FAIL() << "no result, exit " << ran.code << ":\n" << ran.output;
  }
  const Records result = ReadRecords(dest);
  const Report report = ReadReport(report_path);
  const std::set<int32_t> traceable = physical::Traceable(map_, damaged_nodes);

  std::set<int32_t> missed_ceiling, unnamed, without_trace, invented;
  for (const auto& [number, held] : original_) {
    const auto it = result.find(number);
    const bool same = it != result.end() && it->second == held;
    const bool named = report.lost.count(number) != 0 || report.doubtful.count(number) != 0;
    figures.back_unchanged += same;
    if (!same && ceiling.count(number) != 0) missed_ceiling.insert(number);
    if (!same && !named) (traceable.count(number) != 0 ? unnamed : without_trace).insert(number);
    if (it != result.end() && !same && report.doubtful.count(number) == 0) {
      invented.insert(number);
    }
  }
  for (const auto& [number, held] : result) {
    if (original_.count(number) == 0) invented.insert(number);
  }
  std::set<int32_t> beyond_next;
  for (int32_t number : report.numbers) {
    if (number >= map_.next_record) beyond_next.insert(number);
  }
  figures.lost = report.lost.size();
  figures.doubtful = report.doubtful.size();
  figures.invented = invented.size();
  figures.without_trace = without_trace.size();
  Print(row, original_.size(), figures);

  EXPECT_TRUE(missed_ceiling.empty())
      << missed_ceiling.size() << " ceiling records not back unchanged: " << Some(missed_ceiling);
  EXPECT_TRUE(unnamed.empty()) << unnamed.size()
                               << " records absent or changed without a report line: "
                               << Some(unnamed);
  // A record none of whose entries survived can only be counted.
  EXPECT_GE(report.missing_records, int64_t(without_trace.size()))
      << "records lost without trace: " << Some(without_trace);
  EXPECT_TRUE(invented.empty()) << invented.size() << " records invented: " << Some(invented);
  EXPECT_TRUE(beyond_next.empty()) << "report lines at or past the next record number "
                                   << map_.next_record << ": " << Some(beyond_next);
  const bool loss = !report.lost.empty() || !report.doubtful.empty();
  EXPECT_EQ(ran.code, loss ? kJobExitLossy : kJobExitOk) << ran.output;
  if (row.bounded_doubt) {
    EXPECT_LE(report.doubtful.size(), 2 * changed.size())
        << changed.size() << " records actually changed: " << Some(changed);
  }
}

Row Random(const char* name, Model model, double amount, uint64_t seed) {
  Row row{name, model, amount, seed};
  row.bounded_doubt = model == Model::kFlippedBytes && amount >= 0.05;
  return row;
}

Row Range(const char* name, std::size_t offset, std::size_t size) {
  Row row{name, Model::kZeroedRange};
  row.offset = offset;
  row.size = size;
  return row;
}

Row WithSibling(Row row) {
  row.schema_from_sibling = true;
  return row;
}

// Every table description is gone: the job must fail.
Row Failing(Row row) {
  row.expect_failed = true;
  return row;
}

const Row kRows[] = {
    Random("LostBlocks0_1pct_Seed1", Model::kLostBlocks, 0.001, 1),
    Random("LostBlocks0_1pct_Seed2", Model::kLostBlocks, 0.001, 2),
    Random("LostBlocks0_1pct_Seed3", Model::kLostBlocks, 0.001, 3),
    Random("LostBlocks1pct_Seed1", Model::kLostBlocks, 0.01, 1),
    Random("LostBlocks1pct_Seed2", Model::kLostBlocks, 0.01, 2),
    Random("LostBlocks1pct_Seed3", Model::kLostBlocks, 0.01, 3),
    Random("LostBlocks5pct_Seed1", Model::kLostBlocks, 0.05, 1),
    Random("LostBlocks5pct_Seed2", Model::kLostBlocks, 0.05, 2),
    Random("LostBlocks5pct_Seed3", Model::kLostBlocks, 0.05, 3),
    Random("FlippedBytes1pct_Seed1", Model::kFlippedBytes, 0.01, 1),
    Random("FlippedBytes1pct_Seed2", Model::kFlippedBytes, 0.01, 2),
    Random("FlippedBytes1pct_Seed3", Model::kFlippedBytes, 0.01, 3),
    Random("FlippedBytes5pct_Seed1", Model::kFlippedBytes, 0.05, 1),
    Random("FlippedBytes5pct_Seed2", Model::kFlippedBytes, 0.05, 2),
    Random("FlippedBytes5pct_Seed3", Model::kFlippedBytes, 0.05, 3),
    Random("MisdirectedWrites1pct_Seed1", Model::kMisdirectedWrites, 0.01, 1),
    Random("MisdirectedWrites1pct_Seed2", Model::kMisdirectedWrites, 0.01, 2),
    Random("MisdirectedWrites1pct_Seed3", Model::kMisdirectedWrites, 0.01, 3),
    Random("TruncatedAt90pct", Model::kTruncation, 0.9, 0),
    Random("Zeroed256KiBRun_Seed1", Model::kZeroedRun, 256, 1),
    Random("Zeroed256KiBRun_Seed2", Model::kZeroedRun, 256, 2),
    Random("Zeroed256KiBRun_Seed3", Model::kZeroedRun, 256, 3),
    Range("ZeroedFirst4KiB", 0, 4096),
    // The first 64 KiB hold the catalog mirror and the catalog's leaves.
    WithSibling(Range("ZeroedFirst64KiB", 0, 64 << 10)),
    Failing(Range("ZeroedFirst64KiBWithoutSibling", 0, 64 << 10)),
    Range("ZeroedMagic", btree::kHdrMagic, sizeof btree::kMagic),
    Range("ZeroedCustomSignatureAndVersion", btree::kCustomSignature,
          btree::kCustomHeaderSize - btree::kCustomSignature),
    Range("ZeroedByteOrderWord", btree::kHdrByteOrder, 4),
    WithSibling(Row{"CatalogLostWithSibling", Model::kCatalogLost}),
    Failing(Row{"CatalogLostWithoutSibling", Model::kCatalogLost}),
};

INSTANTIATE_TEST_SUITE_P(Models, DamageModelsTest, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zem::zemdb
