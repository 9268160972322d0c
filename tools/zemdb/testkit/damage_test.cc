/*
 * Checks that each kind of damage is applied, reported and then noticed by the file readers. A
 * clean database is generated once for a test suite, and every test damages its own copy, so the
 * tests do not affect one another. The table-driven test runs each kind through Damage(),
 * VerifyFile(), Dump() and Info(). The others look at a chain cycle, at repeatability by seed, and
 * at refused requests, which must leave the file byte for byte as it was.
 */
#include "tools/zemdb/testkit/damage.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "platform/btree/error_codes.h"
#include "platform/os/os_test_support.h"
#include "tools/zemdb/dump.h"
#include "tools/zemdb/info.h"
#include "tools/zemdb/rawfile/leaf_chain.h"
#include "tools/zemdb/rawfile/raw_file.h"
#include "tools/zemdb/testkit/generator.h"
#include "tools/zemdb/verify_file.h"

namespace zem::zemdb {
namespace {

using os::testing::TestFolder;

// Opened in binary mode so that no line-end translation can hide or invent a difference between
// two files.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One clean database shared by the suite; every test damages a copy.
class DamageTest : public ::testing::Test {
 protected:
  // Runs once per test suite, and DamageTest and DamageKindTest count as two, so each generates
  // its own database. One tenth of the 20,000 records is deleted, which leaves 18,000. The records
  // themselves are not kept, as the tests only look at files.
  static void SetUpTestSuite() {
    dir_ = new TestFolder;
    GenOptions options;
    options.records = 20'000;
    options.delete_fraction = 0.1;
    options.seed = 9;
    options.keep_records = false;
    GenResult result;
    std::string error;
    ASSERT_EQ(Generate(dir_->File("clean.dat"), options, &result, &error), btree::kOk) << error;
  }
  static void TearDownTestSuite() {
    delete dir_;
    // Cleared because the next suite of this fixture family uses the same static pointer.
    dir_ = nullptr;
  }

  // Overwriting lets a test ask for the same name again and get a clean copy, as
  // SameSeedGivesTheSameDamage does for every kind.
  std::string Copy(const std::string& name) {
    std::string path = dir_->File(name);
    std::filesystem::copy_file(dir_->File("clean.dat"), path,
                               std::filesystem::copy_options::overwrite_existing);
    return path;
  }

  static LeafChain Chain(const std::string& path) {
    std::unique_ptr<RawFile> file;
    // Uses EXPECT because ASSERT needs a function that returns void. The file is closed on return,
    // so a later Damage() call can open it afresh.
    EXPECT_EQ(RawFile::Open(path, false, &file), btree::kOk);
    return WalkLeafChain(*file);
  }

  static TestFolder* dir_;
};

TestFolder* DamageTest::dir_ = nullptr;

// One row of the table test. An empty node or value means that Damage() makes its own choice.
struct DamageCase {
  const char* name;
  DamageKind kind;
  std::optional<uint32_t> node;
  std::optional<int64_t> value;
  bool names_nodes;  // the report lists the damaged nodes
};

// The names become both test names and file names, so they must be unique and consist of letters
// and digits. The value 8000 is also how the test body recognises the cut inside the header;
// another row with that value would get the same expectations.
const DamageCase kDamageCases[] = {
    {"FlipBytes", DamageKind::kFlipBytes, {}, {}, true},
    {"FlipOneByte", DamageKind::kFlipBytes, {}, 1, true},
    {"ZeroNode", DamageKind::kZeroNode, {}, {}, true},
    {"ZeroNodeGiven", DamageKind::kZeroNode, 5, {}, true},
    {"InternalNodes", DamageKind::kInternalNodes, {}, {}, true},
    {"CorruptRoot", DamageKind::kCorruptRoot, {}, {}, true},
    {"ScrambleLeaf", DamageKind::kScrambleLeaf, {}, {}, true},
    {"BreakChain", DamageKind::kBreakChain, {}, {}, true},
    {"ChainCycle", DamageKind::kChainCycle, {}, {}, true},
    {"Truncate", DamageKind::kTruncate, {}, {}, true},
    {"TruncateInsideHeader", DamageKind::kTruncate, {}, 8000, true},
    {"RecordCount", DamageKind::kRecordCount, {}, {}, false},
    {"NextRecord", DamageKind::kNextRecord, {}, {}, false},
    {"NegativeRecordCount", DamageKind::kRecordCount, {}, -5, false},
};

// GoogleTest finds this by argument lookup and prints the case name in place of the raw bytes of
// the struct.
void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

class DamageKindTest : public DamageTest, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(DamageKindTest, VerifyReportsTheDamageAndNothingCrashes) {
  const DamageCase& c = GetParam();
  std::string path = Copy(std::string(c.name) + ".dat");
  DamageOptions options;
  options.kind = c.kind;
  options.node = c.node;
  options.value = c.value;
  options.seed = 3;
  DamageReport report;
  std::string error;
  ASSERT_EQ(Damage(path, options, &report, &error), btree::kOk) << error;
  EXPECT_NE(report.description.find(DamageKindName(c.kind)), std::string::npos)
      << report.description;
  // The two header fields belong to no node, so their cases must come back with an empty list.
  EXPECT_EQ(!report.nodes.empty(), c.names_nodes);
  if (!report.nodes.empty()) {
    // Only the first node is looked for, since a long list is shortened in the description.
    EXPECT_NE(report.description.find(std::to_string(report.nodes.front())), std::string::npos);
  }

  VerifyOutcome outcome = VerifyFile(path);
  if (c.value && *c.value == 8000) {
    // Cut inside the header region: no longer a database file.
    EXPECT_EQ(outcome.status, VerifyStatus::kUnreadable);
    EXPECT_FALSE(outcome.cause.empty());
  } else {
    EXPECT_EQ(outcome.status, VerifyStatus::kDamaged) << report.description;
    EXPECT_FALSE(outcome.findings.empty());
  }
  // The other readers survive the damage; their exit codes may be anything.
  std::ostringstream out, err;
  Dump(path, DumpOptions{}, out, err);
  // Info is expected to cope with damage inside the tree and return 0; only a file that cannot be
  // read as a database gives 2.
  EXPECT_EQ(Info(path, out, err), outcome.status == VerifyStatus::kUnreadable ? 2 : 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, DamageKindTest, ::testing::ValuesIn(kDamageCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DamageTest, ChainCycleInsideOneIndexIsReportedWithoutHanging) {
  // A cycle from the second leaf back to the first stays inside the entries
  // of key 1, where an ordered scan would otherwise go round for ever.
  std::string path = Copy("cycle.dat");
  LeafChain chain = Chain(path);
  // With three leaves or more, the second is not the last, so linking it back to the first also
  // cuts off the rest of the chain.
  ASSERT_GE(chain.leaves.size(), 3u);
  DamageOptions options;
  options.kind = DamageKind::kChainCycle;
  // The chain a, b, c becomes a, b, a: the walk returns to its start after two leaves and never
  // gets to c.
  options.node = chain.leaves[1];
  DamageReport report;
  std::string error;
  ASSERT_EQ(Damage(path, options, &report, &error), btree::kOk) << error;
  LeafChain damaged = Chain(path);
  EXPECT_TRUE(damaged.cycle);
  EXPECT_EQ(damaged.cycle_to, chain.leaves[0]);

  VerifyOutcome outcome = VerifyFile(path);
  // Must be an ASSERT, because the next line reads findings[0].
  ASSERT_EQ(outcome.status, VerifyStatus::kDamaged);
  EXPECT_NE(outcome.findings[0].text.find("cycle"), std::string::npos) << outcome.findings[0].text;
  std::ostringstream out, err;
  EXPECT_EQ(Dump(path, DumpOptions{}, out, err), 1);
  EXPECT_NE(err.str().find("cycle"), std::string::npos);
}

TEST_F(DamageTest, SameSeedGivesTheSameDamage) {
  for (DamageKind kind :
       {DamageKind::kFlipBytes, DamageKind::kInternalNodes, DamageKind::kScrambleLeaf}) {
    // Copies a and b get the same seed and c another. All three start from equal bytes, so any
    // difference comes from the seed.
    std::string a = Copy("a.dat"), b = Copy("b.dat"), c = Copy("c.dat");
    DamageOptions options;
    options.kind = kind;
    DamageReport report;
    std::string error;
    options.seed = 17;
    ASSERT_EQ(Damage(a, options, &report, &error), btree::kOk) << error;
    ASSERT_EQ(Damage(b, options, &report, &error), btree::kOk) << error;
    options.seed = 18;
    ASSERT_EQ(Damage(c, options, &report, &error), btree::kOk) << error;
    std::string bytes = ReadFile(a);
    // Compared inside EXPECT_TRUE so that a failure does not print two whole database files.
    EXPECT_TRUE(bytes == ReadFile(b)) << DamageKindName(kind);
    EXPECT_FALSE(bytes == ReadFile(c)) << DamageKindName(kind);
  }
}

TEST_F(DamageTest, RefusedRequestsLeaveTheFileAlone) {
  struct Case {
    const char* name;
    DamageKind kind;
    std::optional<uint32_t> node;
    std::optional<int64_t> value;
  };
  // The second and third cases are refused by the option check before the file is opened. The
  // others get as far as the Damager, with the file open for writing.
  static const Case kCases[] = {
      {"node past the end", DamageKind::kZeroNode, 1'000'000, {}},
      {"node for the root kind", DamageKind::kCorruptRoot, 3, {}},
      {"value for zero-node", DamageKind::kZeroNode, {}, 4},
      {"count outside 32 bits", DamageKind::kRecordCount, {}, int64_t{1} << 40},
      {"truncate to a larger size", DamageKind::kTruncate, {}, int64_t{1} << 40},
  };
  std::string path = Copy("refused.dat");
  std::string before = ReadFile(path);
  // All cases share one copy, so a stray write by any of them shows up in the comparison after the
  // loop. EXPECT is used so that one failure does not hide the rest.
  for (const Case& c : kCases) {
    DamageOptions options;
    options.kind = c.kind;
    options.node = c.node;
    options.value = c.value;
    DamageReport report;
    std::string error;
    EXPECT_NE(Damage(path, options, &report, &error), btree::kOk) << c.name;
    EXPECT_FALSE(error.empty()) << c.name;
  }
  EXPECT_TRUE(before == ReadFile(path));
  EXPECT_EQ(VerifyFile(path).status, VerifyStatus::kClean);
}

}  // namespace
}  // namespace zem::zemdb
