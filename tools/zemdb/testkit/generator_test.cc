/*
 * Generates databases in a temporary folder and checks them from three sides: the counts and
 * record list Generate returns, VerifyFile's verdict on the file, and the text Dump reads back.
 * ExpectedDump links the last two sides, since it predicts the dump from the record list alone, so
 * an agreement means that the file holds those records. The other tests cover repeatability by
 * seed, refused options, an existing file, the custom header and databases with no records. Each
 * test starts with a folder of its own, and a failed Generate ends the test, because every later
 * check reads its output.
 */
#include "tools/zemdb/testkit/generator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include "platform/btree/error_codes.h"
#include "platform/btree/file_format.h"
#include "platform/btree/key_codec.h"
#include "platform/os/os_test_support.h"
#include "tools/zemdb/dump.h"
#include "tools/zemdb/record_format.h"
#include "tools/zemdb/verify_file.h"

namespace zem::zemdb {
namespace {

using os::testing::TestFolder;

// Binary mode keeps every byte as stored, which the file comparisons need. A file that can't be
// opened gives an empty string, not an error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The dump text the generator's own record list predicts: tables in catalog
// order, each in the order of its primary key (its first unique index).
std::string ExpectedDump(const GenResult& result, DumpFormat format) {
  std::string text;
  for (const btree::Table& table : result.tables) {
    // Stays on the first unique index in catalog order; later unique indexes don't replace it.
    const btree::Index* primary = nullptr;
    for (const btree::Index& ix : table.indexes) {
      if (ix.unique && primary == nullptr) primary = &ix;
    }
    // Keyed by the encoded index key, so walking the map gives the records in byte order of their
    // keys. A new map per table keeps equal keys of different tables apart. It points into
    // result.records, which must outlive the loop.
    std::map<std::string, const GenRecord*> by_key;
    for (const GenRecord& r : result.records) {
      if (r.table != table.name) continue;
      std::string key;
      // EXPECT rather than ASSERT, because ASSERT macros work only in functions returning void;
      // after a failure the text is still built.
      EXPECT_EQ(btree::EncodeIndexKey(table, *primary, r.values, &key), btree::kOk);
      EXPECT_TRUE(by_key.emplace(key, &r).second) << "primary key repeated";
    }
    // A table without records still adds its header line in CSV, but nothing in JSON.
    if (format == DumpFormat::kCsv) text += FormatCsvHeader(table) + "\n";
    for (const auto& [key, r] : by_key) {
      text += (format == DumpFormat::kCsv ? FormatCsvLine(table, r->number, r->values)
                                          : FormatJsonLine(table, r->number, r->values)) +
              "\n";
    }
  }
  return text;
}

class GeneratorTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so no test runs without its folder.
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }
  TestFolder dir_;
};

// A tenth of 100,000 records is deleted: 10,000 go and 90,000 stay. The table count of 3 comes
// from the default in GenOptions.
TEST_F(GeneratorTest, LargeDatabaseWithDeletionsVerifiesClean) {
  GenOptions options;
  options.records = 100'000;
  options.delete_fraction = 0.1;
  options.seed = 11;
  GenResult result;
  std::string error;
  std::string path = dir_.File("large.dat");
  ASSERT_EQ(Generate(path, options, &result, &error), btree::kOk) << error;
  EXPECT_EQ(result.inserted, 100'000);
  EXPECT_EQ(result.deleted, 10'000);
  EXPECT_EQ(result.records.size(), 90'000u);
  EXPECT_EQ(result.tables.size(), 3u);
  EXPECT_TRUE(
      std::is_sorted(result.records.begin(), result.records.end(),
                     [](const GenRecord& a, const GenRecord& b) { return a.number < b.number; }));

  VerifyOutcome outcome = VerifyFile(path);
  EXPECT_EQ(outcome.status, VerifyStatus::kClean);
  // Each finding becomes a failure of its own, so the log shows what the verifier objected to and
  // not just the status.
  for (const btree::Finding& f : outcome.findings) ADD_FAILURE() << f.text;
}

// Five tables cover every table kind and column type; a quarter deleted.
class GeneratorDumpTest : public GeneratorTest, public ::testing::WithParamInterface<DumpFormat> {};

// Of 6000 records a quarter, 1500, is deleted, which leaves 4500. The dump is compared as one
// whole text, so a missing, extra, misplaced or differently formatted record fails the test.
TEST_P(GeneratorDumpTest, DumpReturnsExactlyTheGeneratedRecords) {
  GenOptions options;
  options.records = 6000;
  options.tables = 5;
  options.delete_fraction = 0.25;
  options.seed = 5;
  GenResult result;
  std::string error;
  std::string path = dir_.File("dump.dat");
  ASSERT_EQ(Generate(path, options, &result, &error), btree::kOk) << error;
  ASSERT_EQ(result.records.size(), 4500u);

  std::ostringstream out, err;
  DumpOptions dump;
  dump.format = GetParam();
  EXPECT_EQ(Dump(path, dump, out, err), 0) << err.str();
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(out.str(), ExpectedDump(result, GetParam()));
}

// ExpectedDump treats every format but kCsv as JSON lines, so a further format here would need a
// branch there.
INSTANTIATE_TEST_SUITE_P(Formats, GeneratorDumpTest,
                         ::testing::Values(DumpFormat::kJsonl, DumpFormat::kCsv));

TEST_F(GeneratorTest, DumpOfOneTable) {
  GenOptions options;
  options.records = 500;
  GenResult result;
  std::string error;
  std::string path = dir_.File("one.dat");
  ASSERT_EQ(Generate(path, options, &result, &error), btree::kOk) << error;
  std::ostringstream out, err;
  DumpOptions dump;
  dump.table = "orders";
  EXPECT_EQ(Dump(path, dump, out, err), 0);
  std::size_t orders = std::count_if(result.records.begin(), result.records.end(),
                                     [](const GenRecord& r) { return r.table == "orders"; });
  const std::string text = out.str();
  // Counting newlines counts records only while the default dump format writes one line per record
  // and no header.
  EXPECT_EQ(std::size_t(std::count(text.begin(), text.end(), '\n')), orders);
  EXPECT_EQ(text.find("\"table\":\"clients\""), std::string::npos);

  // An unknown table name must give exit code 2 and be named in the error text.
  dump.table = "nosuch";
  std::ostringstream out2, err2;
  EXPECT_EQ(Dump(path, dump, out2, err2), 2);
  EXPECT_NE(err2.str().find("nosuch"), std::string::npos);
}

TEST_F(GeneratorTest, SameSeedGivesIdenticalFiles) {
  GenOptions options;
  options.records = 3000;
  options.tables = 4;
  options.delete_fraction = 0.3;
  options.seed = 42;
  GenResult a, b, c;
  std::string error;
  ASSERT_EQ(Generate(dir_.File("a.dat"), options, &a, &error), btree::kOk) << error;
  ASSERT_EQ(Generate(dir_.File("b.dat"), options, &b, &error), btree::kOk) << error;
  // Only the seed differs from the first two runs, so a difference in the third file comes from
  // the seed alone.
  options.seed = 43;
  ASSERT_EQ(Generate(dir_.File("c.dat"), options, &c, &error), btree::kOk) << error;
  std::string bytes_a = ReadFile(dir_.File("a.dat"));
  // Guards the comparisons below: two unreadable files would both read as empty strings and
  // compare equal.
  EXPECT_GT(bytes_a.size(), btree::kHeaderRegionSize);
  // EXPECT_TRUE on the comparison keeps a failure message short; EXPECT_EQ would print the bytes
  // of both files.
  EXPECT_TRUE(bytes_a == ReadFile(dir_.File("b.dat")));
  EXPECT_FALSE(bytes_a == ReadFile(dir_.File("c.dat")));
  EXPECT_EQ(ExpectedDump(a, DumpFormat::kJsonl), ExpectedDump(b, DumpFormat::kJsonl));
}

TEST_F(GeneratorTest, RefusesToOverwriteAnExistingFile) {
  std::string path = dir_.File("taken.dat");
  // The temporary stream closes at the end of this statement, so the text is in the file before
  // Generate looks at it.
  std::ofstream(path) << "keep me";
  GenResult result;
  std::string error;
  EXPECT_EQ(Generate(path, GenOptions{}, &result, &error), btree::kErrInUse);
  EXPECT_NE(error.find("exists"), std::string::npos) << error;
  EXPECT_EQ(ReadFile(path), "keep me");
}

TEST_F(GeneratorTest, RejectsOptionsOutOfRangeWithoutCreatingAFile) {
  struct Case {
    const char* name;
    void (*change)(GenOptions*);
  };
  // NaN has a case of its own because every ordered comparison with it is false: a test such as
  // "below 0 or above 1" would let it through.
  static const Case kCases[] = {
      {"negative records", [](GenOptions* o) { o->records = -1; }},
      {"no tables", [](GenOptions* o) { o->tables = 0; }},
      {"too many tables", [](GenOptions* o) { o->tables = kMaxGenTables + 1; }},
      {"fraction above 1", [](GenOptions* o) { o->delete_fraction = 1.5; }},
      {"fraction NaN", [](GenOptions* o) { o->delete_fraction = std::nan(""); }},
      {"unknown schema", [](GenOptions* o) { o->schema = "ledger"; }},
  };
  for (const Case& c : kCases) {
    GenOptions options;
    c.change(&options);
    GenResult result;
    std::string error;
    // All cases share one path. A file left by one case would fail that case's last check and
    // could make the next one report kErrInUse instead of kErrBadArgument.
    std::string path = dir_.File("bad.dat");
    EXPECT_EQ(Generate(path, options, &result, &error), btree::kErrBadArgument) << c.name;
    EXPECT_FALSE(error.empty()) << c.name;
    EXPECT_FALSE(std::filesystem::exists(path)) << c.name;
  }
}

TEST_F(GeneratorTest, SchemaNameGoesToTheCustomHeader) {
  static const struct {
    const char* schema;
    const char* name;
  } kCases[] = {{"koltab", "KOLTAB.SIT"}, {"varmend", "VARMEND.DAT"}, {"tresko", "TRESKO.DAT"}};
  for (const auto& c : kCases) {
    GenOptions options;
    options.records = 50;
    options.schema = c.schema;
    GenResult result;
    std::string error;
    std::string path = dir_.File(std::string(c.schema) + ".dat");
    ASSERT_EQ(Generate(path, options, &result, &error), btree::kOk) << error;
    std::string bytes = ReadFile(path);
    // Name at custom-header offset 152, zero-terminated; signature "SCHM" at 188.
    EXPECT_EQ(std::string(bytes.c_str() + btree::kCustomName), c.name);
    // Compares exactly four bytes, where the name above is read up to its zero byte.
    EXPECT_EQ(bytes.substr(btree::kCustomSignature, 4), "SCHM");
    EXPECT_EQ(VerifyFile(path).status, VerifyStatus::kClean) << c.schema;
  }
}

TEST_F(GeneratorTest, EmptyDatabaseAndDeletingEverything) {
  for (double fraction : {0.0, 1.0}) {
    GenOptions options;
    // Two ways to end with no records: fraction 0 inserts none, fraction 1 inserts 400 and deletes
    // them all.
    options.records = fraction == 0 ? 0 : 400;
    options.delete_fraction = fraction;
    GenResult result;
    std::string error;
    // Gives edge0.dat and edge1.dat; the second run needs a new name because Generate refuses an
    // existing path.
    std::string path = dir_.File("edge" + std::to_string(int(fraction)) + ".dat");
    ASSERT_EQ(Generate(path, options, &result, &error), btree::kOk) << error;
    EXPECT_TRUE(result.records.empty());
    EXPECT_EQ(VerifyFile(path).status, VerifyStatus::kClean);
    std::ostringstream out, err;
    EXPECT_EQ(Dump(path, DumpOptions{}, out, err), 0);
    EXPECT_EQ(out.str(), "");
  }
}

}  // namespace
}  // namespace zem::zemdb
