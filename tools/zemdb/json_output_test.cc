// `--json` of verify, info and the job commands: stdout is one JSON object
// that says what the text says, and the exit codes are those of the text.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

#include "platform/btree/error_codes.h"
#include "platform/btree/file_format.h"
#include "platform/btree/verify_finding.h"
#include "platform/os/os_test_support.h"
#include "tools/zemdb/cli_run.h"
#include "tools/zemdb/exit_codes.h"
#include "tools/zemdb/job_command.h"
#include "tools/zemdb/testkit/damage.h"
#include "tools/zemdb/verify_json.h"

namespace zem::zemdb {
namespace {

using os::testing::TestFolder;

using nlohmann::json;
namespace fs = std::filesystem;

// stdout must be exactly one JSON object on one line.
json ParseOne(const CliRun& run) {
  // A second newline would mean a log line or pretty-printed JSON had got into stdout beside the
  // object.
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;
  // With exceptions off, text that does not parse gives a discarded value. That is not an object,
  // so the next check fails and prints the output instead of ending in a parse exception.
  json value = json::parse(run.out, nullptr, false);
  EXPECT_TRUE(value.is_object()) << run.out;
  return value;
}

// The newline that ends the text adds no empty entry: "a\nb\n" gives two lines, which is what the
// count of findings plus one relies on.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Reads a file with one JSON value per line. Unlike ParseOne, a malformed line throws here and
// fails the test that reads it.
std::vector<json> ReadLines(const std::string& path) {
  std::vector<json> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
  return lines;
}

// One clean database shared by the suite; the tests damage copies.
class JsonOutputTest : public ::testing::Test {
 protected:
  // The numbers here are tied to the tests: 3000 records less a tenth leave the 2700 that the info
  // test expects, and it also looks for four tables. The fixed seed keeps the node layout the same
  // from run to run, so a node number written in a test keeps its meaning.
  static void SetUpTestSuite() {
    dir_ = new TestFolder;
    CliRun gen = Zemdb({"gen", dir_->File("clean.dat"), "--records", "3000", "--delete-fraction",
                        "0.1", "--seed", "7", "--tables", "4", "--schema", "tresko"});
    ASSERT_EQ(gen.code, kExitOk) << gen.err;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // A fatal failure here makes gtest skip the test body, so no test works with paths in a folder
  // that was not made.
  void SetUp() override { ASSERT_TRUE(dir_->ok()); }

  // Gives a test its own file to damage, as clean.dat is shared and must stay as generated. A copy
  // left under the same name is overwritten, so the result starts out undamaged.
  static std::string Copy(const std::string& name) {
    std::string path = dir_->File(name);
    fs::copy_file(dir_->File("clean.dat"), path, fs::copy_options::overwrite_existing);
    return path;
  }

  // Damages `path` and returns the nodes written.
  static std::vector<uint32_t> Damaged(const std::string& path, DamageKind kind,
                                       std::optional<uint32_t> node = std::nullopt) {
    DamageOptions options;
    options.kind = kind;
    // Without a node the choice is left to Damage, so the caller learns which nodes were hit only
    // from the returned list.
    options.node = node;
    DamageReport report;
    std::string error;
    // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
    // function that returns one.
    EXPECT_EQ(Damage(path, options, &report, &error), btree::kOk) << error;
    return report.nodes;
  }

  // Static because SetUpTestSuite runs without a test object, while gtest makes a new fixture
  // object for each test.
  static TestFolder* dir_;
};

TestFolder* JsonOutputTest::dir_ = nullptr;

// Each kind under its JSON name, with the numbers the finding carries and
// the keys in the documented order. The numbers come from the finding, not
// from its text: a text that names none still gives them.
TEST(FindingJsonTest, KindNamesAndNumbersComeFromTheFinding) {
  using btree::FindingKind;
  // RecordFinding and NodeFinding are each given one number, so the record is set by hand. This
  // case fixes that the node is written before the record when a finding has both.
  btree::Finding both = btree::NodeFinding(FindingKind::kIndex, 3, "index: both");
  both.record = 8;
  // The expected JSON is kept as text because the order of the keys counts too. Comparing parsed
  // objects would let a changed order pass.
  const struct {
    btree::Finding finding;
    std::string json;
  } kCases[] = {
      {btree::NodeFinding(FindingKind::kChecksum, 12, "node 12: node checksum mismatch"),
       R"({"kind":"checksum","node":12,"text":"node 12: node checksum mismatch"})"},
      {btree::NodeFinding(FindingKind::kNode, 12, "node 12: entries 3 and 4 out of order"),
       R"({"kind":"node","node":12,"text":"node 12: entries 3 and 4 out of order"})"},
      {btree::NodeFinding(FindingKind::kLeafChain, 5, "leaf 5: next leaf is 9, the tree says 6"),
       R"({"kind":"leaf-chain","node":5,"text":"leaf 5: next leaf is 9, the tree says 6"})"},
      {btree::NodeFinding(FindingKind::kFreeList, 31, "free list: cycle at node 31"),
       R"({"kind":"free-list","node":31,"text":"free list: cycle at node 31"})"},
      {btree::FindingOf(FindingKind::kFreeList, "free list: header counts 4 free nodes"),
       R"({"kind":"free-list","text":"free list: header counts 4 free nodes"})"},
      {btree::NodeFinding(FindingKind::kUnreachable, 12, "37 node(s) neither in the tree"),
       R"({"kind":"unreachable","node":12,"text":"37 node(s) neither in the tree"})"},
      {btree::NodeFinding(FindingKind::kHeader, 9, "header: the root is not the top node"),
       R"({"kind":"header","node":9,"text":"header: the root is not the top node"})"},
      {btree::RecordFinding(FindingKind::kRecord, 42, "a record cannot be read"),
       R"({"kind":"record","record":42,"text":"a record cannot be read"})"},
      {btree::RecordFinding(FindingKind::kIndex, 77, "index 3: entry for missing record 77"),
       R"({"kind":"index","record":77,"text":"index 3: entry for missing record 77"})"},
      {both, R"({"kind":"index","node":3,"record":8,"text":"index: both"})"},
      {btree::FindingOf(FindingKind::kCatalog, "catalog: cannot be read"),
       R"({"kind":"catalog","text":"catalog: cannot be read"})"},
      {btree::FindingOf(FindingKind::kCatalogMirror, "catalog mirror: table 4 is missing"),
       R"({"kind":"catalog-mirror","text":"catalog mirror: table 4 is missing"})"},
      {btree::OmittedFinding(17, "... and more findings"),
       R"({"kind":"omitted","count":17,"text":"... and more findings"})"},
      {btree::FindingOf(FindingKind::kOther, "flush before the check failed: i/o error"),
       R"({"kind":"other","text":"flush before the check failed: i/o error"})"},
  };
  for (const auto& c : kCases) EXPECT_EQ(FindingJson(c.finding).dump(), c.json) << c.finding.text;
}

// Each damage shows as findings of the expected kinds, the first of them
// naming the damaged node where the damage has one; the JSON lists the same
// findings as the text, in its order, and exits with the same code.
TEST_F(JsonOutputTest, VerifyFindingsCarryKindAndNode) {
  // The kinds are a minimum, not the full list, since one damage can lead to further findings. An
  // empty node_kind, as for kTruncate, leaves out the check of the node number.
  static const struct {
    DamageKind damage;
    std::vector<std::string> kinds;  // each must be among the findings
    std::string node_kind;           // a finding of this kind names the damaged node
  } kCases[] = {
      {DamageKind::kFlipBytes, {"checksum", "index"}, "checksum"},
      {DamageKind::kZeroNode, {"checksum"}, "checksum"},
      {DamageKind::kCorruptRoot, {"catalog", "checksum"}, "checksum"},
      {DamageKind::kScrambleLeaf, {"node"}, "node"},
      {DamageKind::kBreakChain, {"leaf-chain"}, "leaf-chain"},
      {DamageKind::kChainCycle, {"leaf-chain"}, "leaf-chain"},
      {DamageKind::kTruncate, {"header", "node"}, ""},
      {DamageKind::kRecordCount, {"header"}, ""},
  };
  for (const auto& c : kCases) {
    const std::string name = DamageKindName(c.damage);
    std::string path = Copy(name + ".dat");
    std::vector<uint32_t> nodes = Damaged(path, c.damage);
    // Both runs check the same damaged copy, so their exit codes and findings can be compared one
    // to one.
    CliRun text = Zemdb({"verify", path});
    CliRun run = Zemdb({"verify", path, "--json"});
    EXPECT_EQ(run.code, kExitDamaged) << name;
    EXPECT_EQ(run.code, text.code) << name;
    json result = ParseOne(run);
    EXPECT_EQ(result.at("file"), path);
    EXPECT_EQ(result.at("status"), "damaged") << name;
    // The cause belongs to the "unreadable" status. A damaged file could be read, and its findings
    // say what is wrong.
    EXPECT_FALSE(result.contains("cause"));

    // The text: one line per finding and a last line with the count.
    std::vector<std::string> lines = Lines(text.out);
    const json& findings = result.at("findings");
    // ASSERT, because the loop below indexes the text lines by finding. One finding must give two
    // lines: its own and the count.
    ASSERT_EQ(findings.size() + 1, lines.size()) << name << "\n" << text.out;
    std::set<std::string> kinds;
    bool node_named = false;
    for (std::size_t i = 0; i < findings.size(); ++i) {
      const json& f = findings[i];
      EXPECT_EQ(path + ": " + f.at("text").get<std::string>(), lines[i]) << name;
      // "other" is the kind for what fits no named kind, so a known damage must not end up there.
      EXPECT_NE(f.at("kind"), "other") << name << ": " << f.dump();
      kinds.insert(f.at("kind"));
      if (f.at("kind") == "omitted") {
        EXPECT_GT(f.at("count").get<int>(), 0) << f.dump();
      }
      // Findings without a node have no "node" key, and at() would throw on them. One finding that
      // names the first damaged node is enough; others of the same kind may name other nodes.
      if (f.at("kind") == c.node_kind && !nodes.empty() && f.contains("node")) {
        node_named = node_named || f.at("node").get<uint32_t>() == nodes.front();
      }
    }
    for (const std::string& kind : c.kinds) EXPECT_TRUE(kinds.count(kind)) << name << ": " << kind;
    if (!c.node_kind.empty()) {
      // This also fails when Damage reported no node, since then nothing could match.
      EXPECT_TRUE(node_named) << name << ": " << result.dump();
    }
  }
}

TEST_F(JsonOutputTest, VerifyCleanAndUnreadableFiles) {
  CliRun clean = Zemdb({"verify", dir_->File("clean.dat"), "--json"});
  EXPECT_EQ(clean.code, kExitOk);
  // The whole object is compared, so an extra key, such as a cause on a clean file, fails the
  // test.
  EXPECT_EQ(
      ParseOne(clean),
      (json{{"file", dir_->File("clean.dat")}, {"status", "clean"}, {"findings", json::array()}}));

  // A file that cannot be opened still gives an object on stdout, and the reason goes to stderr as
  // well. `info` differs: in the same case it leaves stdout empty.
  CliRun missing = Zemdb({"verify", dir_->File("missing.dat"), "--json"});
  EXPECT_EQ(missing.code, kExitFailure);
  json result = ParseOne(missing);
  EXPECT_EQ(result.at("status"), "unreadable");
  EXPECT_EQ(result.at("cause"), "no such file");
  EXPECT_TRUE(result.at("findings").empty());
  EXPECT_NE(missing.err.find("no such file"), std::string::npos);
}

TEST_F(JsonOutputTest, InfoJsonSaysWhatTheTextSays) {
  const std::string path = dir_->File("clean.dat");
  CliRun run = Zemdb({"info", path, "--json"});
  ASSERT_EQ(run.code, kExitOk) << run.err;
  json info = ParseOne(run);
  const json& header = info.at("header");
  // 3000 generated records less the deleted tenth.
  EXPECT_EQ(header.at("record_count"), 2700);
  EXPECT_EQ(header.at("schema_name"), "TRESKO.DAT");
  EXPECT_EQ(header.at("signature_valid"), true);
  EXPECT_EQ(header.at("byte_order"), "native");
  EXPECT_EQ(header.at("open_marker"), false);
  EXPECT_TRUE(header.at("free_list_head").is_null());
  const json& usage = info.at("node_usage");
  // The four classes must not overlap and must cover the file: each node counts once. Nodes with a
  // bad checksum are a separate count and stay out of the sum.
  EXPECT_EQ(usage.at("leaves").get<uint32_t>() + usage.at("internal").get<uint32_t>() +
                usage.at("free").get<uint32_t>() + usage.at("unknown_level").get<uint32_t>(),
            header.at("nodes").get<uint32_t>());
  EXPECT_EQ(info.at("nodes_on_disk"), header.at("nodes"));

  // Every number the text shows is in the JSON.
  CliRun text = Zemdb({"info", path});
  // The digits are looked for anywhere in the text, so the check does not depend on how the labels
  // are worded.
  for (const char* field : {"next_record", "root", "tree_height", "custom_length"}) {
    EXPECT_NE(text.out.find(std::to_string(header.at(field).get<int64_t>())), std::string::npos)
        << field;
  }
  char fill[32];
  // The text shows one decimal, so the JSON number is rounded the same way before the search:
  // 71.26 is looked for as "71.3%". The label and its spacing must match the text output exactly.
  std::snprintf(fill, sizeof(fill), "leaf fill:          %.1f%%",
                info.at("leaf_fill_percent").get<double>());
  EXPECT_NE(text.out.find(fill), std::string::npos) << fill << "\n" << text.out;

  const json& tables = info.at("tables");
  ASSERT_EQ(tables.size(), 4u);
  // Points into `info`, which must stay unchanged while it is used. The table is found by name, so
  // its place in the list does not matter.
  const json* suppliers = nullptr;
  for (const json& t : tables) {
    if (t.at("name") == "suppliers") suppliers = &t;
  }
  ASSERT_NE(suppliers, nullptr) << tables.dump();
  EXPECT_EQ(suppliers->at("id"), 4);
  bool composite = false;
  for (const json& ix : suppliers->at("indexes")) {
    // Two plain strings in braces make a JSON array, not an object, and arrays compare in order:
    // an index on name, then country would not match.
    composite = composite || ix.at("columns") == json{"country", "name"};
  }
  EXPECT_TRUE(composite) << suppliers->dump();
}

TEST_F(JsonOutputTest, InfoJsonOnDamagedAndUnreadableFiles) {
  // The catalog cannot be read: the header and node counts still are.
  std::string broken = Copy("root.dat");
  Damaged(broken, DamageKind::kCorruptRoot);
  CliRun run = Zemdb({"info", broken, "--json"});
  // Damage does not make `info` fail: it ends with kExitOk and reports the trouble inside the
  // object, where `verify` would end with kExitDamaged.
  ASSERT_EQ(run.code, kExitOk) << run.err;
  json info = ParseOne(run);
  EXPECT_TRUE(info.at("tables").is_null());
  EXPECT_FALSE(info.at("tables_error").get<std::string>().empty());
  EXPECT_GE(info.at("node_usage").at("bad_checksum"), 1);

  // A schema name of bytes that are not UTF-8 is written with U+FFFD.
  std::string odd = Copy("odd.dat");
  {
    // Opening for both reading and writing keeps the file's contents; opening for writing alone
    // would empty it.
    std::fstream file(odd, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(std::streamoff(btree::kHdrCustom + btree::kCustomName));
    // Only the first three bytes of the name are replaced, and the rest of the field stays. The
    // check below therefore looks at the start of the name alone.
    file.write("\xff\xfeX", 3);
  }
  run = Zemdb({"info", odd, "--json"});
  ASSERT_EQ(run.code, kExitOk) << run.err;
  // Each bad byte becomes one U+FFFD, three bytes long in UTF-8, so two of them and the "X" make
  // the 7 bytes compared.
  EXPECT_EQ(ParseOne(run).at("header").at("schema_name").get<std::string>().substr(0, 7),
            "\xef\xbf\xbd\xef\xbf\xbdX");

  CliRun missing = Zemdb({"info", dir_->File("missing.dat"), "--json"});
  EXPECT_EQ(missing.code, kExitFailure);
  EXPECT_TRUE(missing.out.empty()) << missing.out;
  EXPECT_NE(missing.err.find("no such file"), std::string::npos);
}

// A lossy rebuild: stdout is the summary object alone, the log is on stderr,
// and the object agrees with the exit code and the salvage report's totals.
TEST_F(JsonOutputTest, JobSummaryIsOneObjectAndTheLogGoesToStderr) {
  std::string source = Copy("lossy.dat");
  // A leaf holding records of the generated file (seed 7).
  std::vector<uint32_t> zeroed = Damaged(source, DamageKind::kZeroNode, 200);
  const std::string destination = dir_->File("lossy-out.dat");
  const std::string report = dir_->File("lossy.jsonl");
  CliRun run = Zemdb({"rebuild", source, destination, "--report", report, "--json"});
  EXPECT_EQ(run.code, kJobExitLossy) << run.err;
  json summary = ParseOne(run);
  // ParseOne has already shown that stdout holds a single line, so finding the log's text here
  // proves that it went to stderr.
  EXPECT_NE(run.err.find("Re-building file " + source), std::string::npos) << run.err;

  EXPECT_EQ(summary.at("action"), "rebuild");
  EXPECT_EQ(summary.at("end"), "done-with-losses");
  EXPECT_EQ(summary.at("exit_code"), run.code);
  EXPECT_EQ(summary.at("result"), destination);
  // Without --replace the source keeps its name, so there is no back-up to report.
  EXPECT_TRUE(summary.at("backup").is_null());
  EXPECT_EQ(summary.at("report"), report);
  const json& nodes = summary.at("node_stage");
  // The list must equal the zeroed nodes exactly: an undamaged node reported as bad fails the test
  // as well.
  EXPECT_EQ(nodes.at("checksum_nodes"), json(zeroed));
  // Missing is what the header counts less what was found: 2700 in the header and 2680 found would
  // give 20.
  EXPECT_EQ(nodes.at("missing_records"),
            nodes.at("header_records").get<int>() - nodes.at("found_records").get<int>());
  const json& transfer = summary.at("transfer");
  int read = 0;
  for (const json& t : transfer.at("tables")) read += t.at("read").get<int>();
  EXPECT_EQ(transfer.at("records_read"), read);

  // The totals are the last line of the report, after the lines for single losses.
  json totals = ReadLines(report).back();
  ASSERT_EQ(totals.at("kind"), "totals");
  // From here on the summary is held against the report file, so the two accounts of one job
  // cannot drift apart unnoticed.
  EXPECT_EQ(totals.at("end"), summary.at("end"));
  EXPECT_EQ(totals.at("lost_records"), summary.at("salvage").at("lost_records"));
  EXPECT_EQ(totals.at("doubtful_records"), summary.at("salvage").at("doubtful_records"));
  EXPECT_EQ(totals.at("missing_records"), nodes.at("missing_records"));
  EXPECT_EQ(totals.at("records_transferred"), transfer.at("records_transferred"));
  // Without this, the comparisons above could pass with nothing but zeros on both sides.
  EXPECT_GT(totals.at("lost_records").get<int>(), 0);
}

TEST_F(JsonOutputTest, JobSummaryOfACleanReplaceAndOfARefusal) {
  std::string source = Copy("compact.dat");
  CliRun run = Zemdb({"compact", source, "--replace", "--json"});
  EXPECT_EQ(run.code, kJobExitOk) << run.err;
  json summary = ParseOne(run);
  EXPECT_EQ(summary.at("end"), "done");
  // The literal 0 pins the number that scripts see, even if the constant's value were changed.
  EXPECT_EQ(summary.at("exit_code"), 0);
  // With --replace the result takes over the source's name, so there is no destination and the old
  // file is found under the back-up name.
  EXPECT_EQ(summary.at("result"), source);
  EXPECT_TRUE(summary.at("destination").is_null());
  // ASSERT, because reading a null as a string in the next line would throw.
  ASSERT_TRUE(summary.at("backup").is_string());
  EXPECT_TRUE(fs::exists(summary.at("backup").get<std::string>()));
  // This compact has no transfer to report, so the key is present but null, unlike in the rebuild
  // above.
  EXPECT_TRUE(summary.at("transfer").is_null());
  EXPECT_EQ(summary.at("node_stage").at("missing_records"), 0);
  EXPECT_EQ(summary.at("salvage").at("lost_records"), 0);

  // Refused before anything was touched: nothing on stdout, the reason on stderr.
  CliRun refused = Zemdb({"merge", source, dir_->File("nothing.dat"), "--json"});
  EXPECT_EQ(refused.code, kJobExitRefused);
  EXPECT_TRUE(refused.out.empty()) << refused.out;
  EXPECT_NE(refused.err.find("no database to merge into"), std::string::npos) << refused.err;
}

}  // namespace
}  // namespace zem::zemdb
