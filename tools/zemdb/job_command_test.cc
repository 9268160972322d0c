/*
 * Runs rebuild, compact and merge jobs in this process against small databases made on the spot,
 * and checks the exit code, the printed text and the files left behind. A test fills its own
 * folder through the helpers, may damage a file on purpose, builds options with `Job`, and hands
 * them to `RunJob`, which calls `RunJobCommand` with string streams. Results are judged by
 * comparing `DumpOf` texts and by `VerifyFile`. The order matters: the reference dump is taken
 * before the damage or the job, since the file may be replaced or unreadable afterwards.
 */
#include "tools/zemdb/job_command.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include "job/start_checks.h"
#include "platform/btree/database.h"
#include "platform/btree/error_codes.h"
#include "platform/btree/node.h"
#include "platform/os/os_test_support.h"
#include "settings/backup_name.h"
#include "tools/zemdb/dump.h"
#include "tools/zemdb/testkit/damage.h"
#include "tools/zemdb/testkit/generator.h"
#include "tools/zemdb/verify_file.h"

namespace zem::zemdb {
namespace {

using os::testing::TestFolder;

namespace fs = std::filesystem;

// The dump serves as a fingerprint of the live records, one line for each, so two files with equal
// texts hold the same rows under the same record numbers. A failed dump is reported without ending
// the test, and whatever was written so far is returned.
std::string DumpOf(const std::string& path) {
  std::ostringstream out, err;
  EXPECT_EQ(Dump(path, DumpOptions{}, out, err), 0) << path << ": " << err.str();
  return out.str();
}

// Equal `records` and `seed` give equal content, which the tests that compare two runs rely on.
// The return type is void because ASSERT_EQ needs it; a failure ends this helper only, and the
// calling test goes on.
void Generate(const std::string& path, int64_t records, uint64_t seed = 1) {
  GenOptions options;
  options.records = records;
  options.delete_fraction = 0.1;
  options.seed = seed;
  options.keep_records = false;
  GenResult result;
  std::string error;
  // The qualifier is needed: an unqualified call would find the three-argument helper of this
  // unnamed namespace and not compile.
  ASSERT_EQ(zemdb::Generate(path, options, &result, &error), btree::kOk) << error;
}

// Without `node` the choice of the node is left to `Damage`, and it depends on the kind: a plain
// kZeroNode hits an index node, which a rebuild can make good, so a test that wants records lost
// has to name a leaf.
void DoDamage(const std::string& path, DamageKind kind,
              std::optional<uint32_t> node = std::nullopt) {
  DamageOptions damage;
  damage.kind = kind;
  damage.node = node;
  DamageReport report;
  std::string error;
  ASSERT_EQ(Damage(path, damage, &report, &error), btree::kOk) << error;
}

// Fields not set here keep their defaults, so `force` stays off and an existing destination is
// refused. A job with `replace` needs an empty `destination`, because the two together are refused
// as well.
JobCommandOptions Job(const std::string& action, const std::string& source,
                      const std::string& destination, bool replace = false,
                      bool no_rebuild_nodes = false, bool no_transfer = false) {
  JobCommandOptions o;
  o.action = action;
  o.source = source;
  o.destination = destination;
  o.replace = replace;
  o.no_rebuild_nodes = no_rebuild_nodes;
  o.no_transfer = no_transfer;
  return o;
}

// Takes the options by value and returns the changed copy, so that it can wrap `Job(...)` inside a
// table of cases.
JobCommandOptions WithSchemaFrom(JobCommandOptions options, const std::string& sibling) {
  options.schema_from = sibling;
  return options;
}

// Zeroes every leaf that holds a catalog row and the catalog mirror, as a
// disk that lost those blocks would; returns the records that lay in them.
std::vector<int32_t> DestroyCatalog(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR);
  uint8_t node[btree::kNodeSize];
  const uint8_t zeros[btree::kNodeSize] = {};
  std::vector<int32_t> lost;
  // Nodes are read by number until a full node can no longer be had, so a partial node at the end
  // of the file is not looked at.
  for (uint32_t n = 0;
       ::pread(fd, node, sizeof(node), off_t(btree::NodeOffset(n))) == ssize_t(sizeof(node)); ++n) {
    btree::NodeLayout layout;
    // Index nodes hold no rows to lose, and a leaf that does not parse cannot tell what it holds;
    // both are left as they are.
    if (btree::NodeLevel(node) != 0 || !layout.Parse(node)) continue;
    bool catalog = false;
    std::vector<int32_t> records;
    // The whole leaf is scanned before anything is decided, because catalog rows and records may
    // share one leaf. Such a leaf is zeroed with its records, and these are the ones a later job
    // cannot bring back.
    for (int i = 0; i < layout.count(); ++i) {
      const btree::EntryKey key = btree::KeyOfEntry(layout.entry(node, i));
      catalog |= key.key_number == btree::kKeyCatalogRows;
      if (key.key_number == btree::kKeyRecords) records.push_back(key.record);
    }
    if (!catalog) continue;
    EXPECT_EQ(::pwrite(fd, zeros, sizeof(zeros), off_t(btree::NodeOffset(n))),
              ssize_t(sizeof(zeros)));
    // Reached only for a leaf that was zeroed, so the records noted in untouched leaves never
    // count as lost.
    lost.insert(lost.end(), records.begin(), records.end());
  }
  // The mirror is the part of the header from kHdrCatalogMirror up to kHdrOpenMarker; the
  // difference of the two offsets is its length, and the open marker itself is not overwritten.
  const std::vector<uint8_t> mirror(btree::kHdrOpenMarker - btree::kHdrCatalogMirror, 0);
  EXPECT_EQ(::pwrite(fd, mirror.data(), mirror.size(), off_t(btree::kHdrCatalogMirror)),
            ssize_t(mirror.size()));
  ::close(fd);
  return lost;
}

// Makes the first leaf that holds entries claim more entries than a node can
// hold (checksum re-sealed) and returns its number.
uint32_t BreakFirstLeaf(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR);
  uint8_t node[btree::kNodeSize];
  for (uint32_t n = 0;
       ::pread(fd, node, sizeof(node), off_t(btree::NodeOffset(n))) == ssize_t(sizeof(node)); ++n) {
    // An empty leaf is passed over, since breaking it would put no records in doubt.
    if (btree::NodeLevel(node) == 0 && btree::NodeKeyCount(node) > 0) {
      btree::Store16(node + btree::kNodeKeyCount, 200);
      // Sealing again after the change makes the checksum agree with the false count of 200. The
      // job then has to notice the count itself; without the new seal the node would be reported
      // as a checksum failure instead.
      btree::SealNode(node);
      EXPECT_EQ(::pwrite(fd, node, sizeof(node), off_t(btree::NodeOffset(n))),
                ssize_t(sizeof(node)));
      ::close(fd);
      return n;
    }
  }
  ::close(fd);
  // Marks the test as failed without ending it; the 0 returned after it is only a placeholder.
  ADD_FAILURE() << "no leaf";
  return 0;
}

// A leaf in the middle of the file that holds records.
uint32_t MiddleLeaf(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  uint8_t node[btree::kNodeSize];
  std::vector<uint32_t> leaves;
  for (uint32_t n = 0;
       ::pread(fd, node, sizeof(node), off_t(btree::NodeOffset(n))) == ssize_t(sizeof(node)); ++n) {
    // The first entry decides: a leaf that starts with another kind of entry is not taken, even if
    // records follow further on.
    if (btree::NodeLevel(node) == 0 && btree::NodeKeyCount(node) > 0 &&
        btree::KeyOfEntry(node + btree::kNodeKeyArea).key_number == btree::kKeyRecords) {
      leaves.push_back(n);
    }
  }
  ::close(fd);
  EXPECT_FALSE(leaves.empty());
  // The middle is taken in order of node number, not of key: of the leaves 3, 7, 8 and 12 the
  // index is 4 / 2 = 2, which gives node 8. With no leaf found the expectation above fails and 0
  // is returned.
  return leaves.empty() ? 0 : leaves[leaves.size() / 2];
}

// What one run left: `code` is the return value of `RunJobCommand`, `out` holds the log lines and
// the summary, and `err` holds refusals and notices.
struct JobRun {
  int code;
  std::string out;
  std::string err;
};

// Runs the whole command, worker thread included, and returns when the job has ended. The options
// are a copy, so switching off the progress line does not touch the caller's table of cases.
JobRun RunJob(JobCommandOptions options) {
  std::ostringstream out, err;
  options.progress = false;
  int code = RunJobCommand(options, out, err);
  return JobRun{code, out.str(), err.str()};
}

TEST(JobCommandTest, RebuildWithReplaceRecoversEveryRecordAfterInternalNodesAreDestroyed) {
  TestFolder dir;
  std::string source = dir.File("clients.dat");
  Generate(source, 100000);
  // Taken while the file is whole. With --replace the result ends up under the source's own name,
  // so the same path is dumped again at the end and must give this text.
  std::string original = DumpOf(source);
  DoDamage(source, DamageKind::kInternalNodes);

  JobRun run = RunJob(Job("rebuild", source, "", true));
  EXPECT_EQ(run.code, kJobExitOk) << run.out << run.err;
  // The back-up name keeps six letters of the stem and adds a two-digit number: clients.dat
  // becomes client01.dat, the seventh letter giving way.
  EXPECT_NE(run.out.find("Re-building file " + source + "\nBack-up file name -- " +
                         dir.File("client01.dat") + "\n"),
            std::string::npos);
  EXPECT_NE(run.out.find("records transferred for whole database..."), std::string::npos);
  EXPECT_NE(run.out.find("back-up of the source: " + dir.File("client01.dat")), std::string::npos);
  EXPECT_EQ(VerifyFile(source).status, VerifyStatus::kClean);
  EXPECT_EQ(DumpOf(source), original);

  // Ten node lines, then one that counts the rest; the summary gives the
  // count before the first numbers.
  std::size_t node_lines = 0;
  // `++at` moves past the start of the last match, so that the next search finds the following
  // line and not the same one again.
  for (std::size_t at = 0; (at = run.out.find(" failed its checksum.\n", at)) != std::string::npos;
       ++at) {
    ++node_lines;
  }
  EXPECT_EQ(node_lines, 10u) << run.out;
  const std::size_t more = run.out.find("... and ");
  ASSERT_NE(more, std::string::npos) << run.out;
  // "... and " is 8 characters long, so the number starts at `more + 8`, and stol stops at the
  // blank after it. If the log says "... and 25 more nodes", `held` is 25 and the summary has to
  // give 25 + 10 = 35, the ten listed lines included.
  const long held = std::stol(run.out.substr(more + 8));
  EXPECT_EQ(run.out.substr(more, run.out.find('\n', more) - more),
            "... and " + std::to_string(held) +
                " more nodes failed their checksum (not listed one by one).");
  EXPECT_NE(run.out.find("  nodes that failed their checksum: " + std::to_string(held + 10) +
                         " (first 10: "),
            std::string::npos)
      << run.out;
}

// The job writes to a separate file, so the source keeps its broken leaf. Its number, known from
// `BreakFirstLeaf`, must appear both in the log line and in the summary, and the result must still
// verify clean.
TEST(JobCommandTest, ABadLeafEndsWithExitThreeAndIsNamed) {
  TestFolder dir;
  std::string source = dir.File("s.dat");
  Generate(source, 20000, 5);
  uint32_t bad = BreakFirstLeaf(source);
  JobRun run = RunJob(Job("rebuild", source, dir.File("out.dat")));
  EXPECT_EQ(run.code, kJobExitLossy) << run.out;
  EXPECT_NE(run.out.find("Bad node: " + std::to_string(bad) + "\n"), std::string::npos);
  EXPECT_NE(run.out.find("  bad nodes: 1 (node " + std::to_string(bad) + ")\n"), std::string::npos);
  EXPECT_EQ(VerifyFile(dir.File("out.dat")).status, VerifyStatus::kClean);
}

// Every damage that loses or doubts a record ends with exit 3 and a summary
// that names the loss; the result holds what survived and verifies clean.
TEST(JobCommandTest, LossesEndWithExitThreeAndAreNamedInTheSummary) {
  struct Case {
    const char* name;
    const char* action;
    DamageKind kind;
    std::optional<int64_t> value;
    const char* summary;  // a fragment the summary must hold
    bool middle_leaf;     // damage a leaf in the middle of the file, not the kind's choice
  };
  const Case cases[] = {
      // One damaged byte the checksum names and puts right: two are needed.
      {"two flipped bytes", "rebuild", DamageKind::kFlipBytes, 2,
       "  nodes that failed their checksum: ", false},
      {"file cut inside a node", "rebuild", DamageKind::kTruncate, std::nullopt, " missing)\n",
       false},
      {"a zeroed leaf", "rebuild", DamageKind::kZeroNode, std::nullopt, " missing)\n", true},
      {"a header that claims one record more", "rebuild", DamageKind::kRecordCount, std::nullopt,
       "(1 missing)", false},
      {"a zeroed leaf, compacted", "compact", DamageKind::kZeroNode, std::nullopt, " missing)\n",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new folder and a newly generated file, so the damage of one case never adds
    // to that of another.
    TestFolder dir;
    std::string source = dir.File("s.dat");
    Generate(source, 20000, 5);
    DamageOptions damage;
    damage.kind = c.kind;
    damage.value = c.value;
    // The leaf must be looked up after the file is generated. Without it kZeroNode would hit an
    // index node, no record would be lost, and the job would end with exit 0 instead of 3.
    if (c.middle_leaf) damage.node = MiddleLeaf(source);
    DamageReport report;
    std::string error;
    ASSERT_EQ(Damage(source, damage, &report, &error), btree::kOk) << error;
    JobRun run = RunJob(Job(c.action, source, dir.File("out.dat")));
    EXPECT_EQ(run.code, kJobExitLossy) << run.out;
    EXPECT_NE(run.out.find(c.summary), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Finished with losses: "), std::string::npos) << run.out;
    EXPECT_EQ(VerifyFile(dir.File("out.dat")).status, VerifyStatus::kClean);
  }
}

// The exit code and the summary come from the job's outcome: with every log
// line reworded they are the same as without.
TEST(JobCommandTest, RewordedLogLinesChangeNeitherExitCodeNorSummary) {
  struct Case {
    const char* name;
    std::function<void(const std::string& source)> damage;
    int code;
  };
  // The cases cover both exit codes a finished job can have. Destroyed index nodes end with 0
  // because the records in the leaves survive; a broken or zeroed leaf ends with 3.
  const Case cases[] = {
      {"sound", [](const std::string&) {}, kJobExitOk},
      {"a bad leaf", [](const std::string& s) { BreakFirstLeaf(s); }, kJobExitLossy},
      {"a zeroed leaf",
       [](const std::string& s) { DoDamage(s, DamageKind::kZeroNode, MiddleLeaf(s)); },
       kJobExitLossy},
      {"a zeroed index node", [](const std::string& s) { DoDamage(s, DamageKind::kZeroNode); },
       kJobExitOk},
      {"internal nodes destroyed",
       [](const std::string& s) { DoDamage(s, DamageKind::kInternalNodes); }, kJobExitOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Index 0 holds the summary of the plain run, index 1 that of the reworded run.
    std::string summaries[2];
    for (int reworded = 0; reworded < 2; ++reworded) {
      TestFolder dir;
      const std::string source = dir.File("s.dat");
      // Both runs start from the same content, as the count and the seed are fixed; only the
      // wording of the log lines differs between them.
      Generate(source, 3000, 4);
      c.damage(source);
      JobCommandOptions options = Job("rebuild", source, dir.File("out.dat"));
      if (reworded != 0) {
        // The replacement text carries false figures on purpose, "0 records" and "99 bad nodes",
        // so an exit code or summary read back from the log text would differ from the plain run.
        // Only the length of the line survives: "abc" becomes "Line of 3 characters, ...".
        options.reword_lines = [](const std::string& line) {
          return "Line of " + std::to_string(line.size()) + " characters, 0 records, 99 bad nodes";
        };
      }
      JobRun run = RunJob(options);
      EXPECT_EQ(run.code, c.code) << run.out;
      const std::size_t at = run.out.find("\nSummary:\n");
      // Must be fatal, since `substr` below throws when given npos.
      ASSERT_NE(at, std::string::npos) << run.out;
      std::string summary = run.out.substr(at);
      // The time taken and the folder differ from run to run.
      summary.erase(summary.find("  elapsed time: "));
      const std::string folder = dir.File("");
      // Removes every occurrence of the folder, searching from the start each time until none is
      // left. This ends only because the folder's path is not empty; an empty text would be found
      // forever.
      for (std::size_t p; (p = summary.find(folder)) != std::string::npos;) {
        summary.erase(p, folder.size());
      }
      summaries[reworded] = summary;
    }
    EXPECT_EQ(summaries[1], summaries[0]);
  }
}

// The first checks, in `Refusal`, all pass here: the source exists and the destination is new. The
// collision is found by `PathRefusal`, which runs once the request is made but before anything is
// opened, so neither the source changes nor out.dat appears.
TEST(JobCommandTest, ASourceNamedLikeItsTemporaryFileIsRefused) {
  TestFolder dir;
  std::string source = dir.File("x.$$$");
  Generate(source, 100);
  std::string before = DumpOf(source);
  JobRun run = RunJob(Job("rebuild", source, dir.File("out.dat")));
  EXPECT_EQ(run.code, kJobExitRefused) << run.out;
  EXPECT_NE(run.err.find("would be the source"), std::string::npos) << run.err;
  EXPECT_EQ(DumpOf(source), before);
  EXPECT_FALSE(fs::exists(dir.File("out.dat")));
}

TEST(JobCommandTest, CombinationsTheDialogWouldNotAllowAreRefusedUntouched) {
  TestFolder dir;
  std::string source = dir.File("a.dat");
  std::string existing = dir.File("b.dat");
  Generate(source, 100);
  Generate(existing, 100, 2);
  struct Case {
    const char* name;
    JobCommandOptions options;
  };
  // Some cases depend on the order of the checks. With the source as its own destination the file
  // also exists, yet the job is refused for the clash of names first, so --force would not let it
  // through.
  const Case cases[] = {
      {"merge with replace", Job("merge", source, "", true)},
      {"merge without transfer", Job("merge", source, existing, false, false, true)},
      {"compact without rebuilding nodes", Job("compact", source, dir.File("c.dat"), false, true)},
      {"merge into nothing", Job("merge", source, dir.File("none.dat"))},
      {"existing destination without force", Job("rebuild", source, existing)},
      {"no destination", Job("rebuild", source, "")},
      {"destination with replace", Job("rebuild", source, dir.File("c.dat"), true)},
      {"missing source", Job("rebuild", dir.File("none.dat"), dir.File("c.dat"))},
      {"destination is the source", Job("compact", source, source)},
      {"schema from a missing file",
       WithSchemaFrom(Job("rebuild", source, dir.File("c.dat")), dir.File("none.dat"))},
      {"schema from the source itself",
       WithSchemaFrom(Job("rebuild", source, dir.File("c.dat")), source)},
      {"schema from without the node stage",
       WithSchemaFrom(Job("rebuild", source, dir.File("c.dat"), false, true), existing)},
  };
  // Both files are dumped once before the cases, as no case may change either of them; the
  // comparison after the loop covers all the cases together.
  std::string a = DumpOf(source), b = DumpOf(existing);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JobRun run = RunJob(c.options);
    EXPECT_EQ(run.code, kJobExitRefused);
    // Exactly one line break means that one reason is given: the first check that refuses ends the
    // search.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_TRUE(run.out.empty());
  }
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.File(""))) names.push_back(e.path().filename());
  // The order in which a directory is listed is not specified, so the names are sorted before they
  // are compared. The exact list also shows that no back-up, temporary file or destination was
  // left behind.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.dat", "b.dat"}));
  EXPECT_EQ(DumpOf(source), a);
  EXPECT_EQ(DumpOf(existing), b);
}

// zemdb refuses what the dialog's OK refuses, in the same words: a back-up
// name that cannot be had and a folder the job cannot write.
TEST(JobCommandTest, StartRefusalsOfTheDialogAreMadeInItsWords) {
  TestFolder dir;
  const std::string source = dir.File("client.dat");
  Generate(source, 100);
  // Occupies every name a back-up of client.dat could take, from 1 to kLastBackupNumber inclusive.
  // The stem has six letters already, so it is used whole. One name left free would let the job
  // start.
  for (int n = 1; n <= settings::kLastBackupNumber; ++n) {
    std::ofstream(dir.File(settings::BackupCandidate("client", n, "dat"))) << "taken";
  }
  const std::string missing_folder_destination = dir.File("gone/out.dat");
  struct Case {
    const char* name;
    JobCommandOptions options;
    std::string words;
  };
  // The expected words come from the functions that the dialog's checks use, not from text copied
  // here. The table has to be built after the loop above, because `FindBackupName` looks at the
  // files present at that moment.
  const Case cases[] = {
      {"every back-up name taken", Job("rebuild", source, "", true),
       job::BackupNameRefusal(source, settings::FindBackupName(source).path)},
      {"destination folder missing", Job("compact", source, missing_folder_destination),
       job::UnwritableFolderRefusal(source, missing_folder_destination, false, true)},
  };
  const std::string before = DumpOf(source);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty text is found in any string, so without this check a case with no expected words
    // would pass whatever was printed.
    ASSERT_FALSE(c.words.empty());
    JobRun run = RunJob(c.options);
    EXPECT_EQ(run.code, kJobExitRefused);
    EXPECT_NE(run.err.find(c.words), std::string::npos) << run.err;
    EXPECT_TRUE(run.out.empty());
  }
  EXPECT_EQ(DumpOf(source), before);
  // A refused job must not create the missing folder either.
  EXPECT_FALSE(fs::exists(dir.File("gone")));
}

// A table keyed by code, with one text column.
void MakeCodes(const std::string& path, const std::vector<std::pair<int, std::string>>& rows) {
  std::unique_ptr<btree::Database> db;
  ASSERT_EQ(btree::Database::Create(path, btree::CreateOptions{}, &db), btree::kOk);
  btree::Table t;
  t.name = "codes";
  t.columns = {{"code", btree::kKeyInt32}, {"text", btree::kKeyText}};
  // Index 1 lies on column 0, the code. It is the primary key by which a merge decides whether a
  // row replaces one or is added.
  t.indexes = {{1, {0}, true}};
  ASSERT_EQ(db->CreateTable(&t), btree::kOk);
  for (const auto& [code, text] : rows) {
    // Rows go in the order given, and `t.id` names the table, so the table must be created first.
    ASSERT_EQ(db->Insert(t.id, {int64_t(code), text}, nullptr), btree::kOk);
  }
  ASSERT_EQ(db->Close(), btree::kOk);
}

TEST(JobCommandTest, MergeUpdatesOverlappingRecordsAndAddsTheRest) {
  TestFolder dir;
  std::string source = dir.File("new.dat");
  std::string destination = dir.File("main.dat");
  // Three rows meet three others that share only code 2. All three source rows are read and
  // transferred, one of them as a replacement, which leaves 3 + 3 - 1 = 5 rows in the destination.
  MakeCodes(destination, {{1, "one"}, {2, "two"}, {3, "three"}});
  MakeCodes(source, {{2, "TWO"}, {4, "four"}, {5, "five"}});
  JobRun run = RunJob(Job("merge", source, destination));
  EXPECT_EQ(run.code, kJobExitOk) << run.out << run.err;
  // The record that replaced one with the same primary key is counted as
  // such, in the summary and in the log's result block.
  EXPECT_NE(run.out.find("table 'codes': 3 read, 3 transferred, 0 skipped, 1 replaced"),
            std::string::npos)
      << run.out;
  EXPECT_NE(
      run.out.find("Records: 3 read, 3 transferred, 0 skipped, 1 replaced, 0 without a table.\n"
                   "Table 'codes': 1 records of the destination replaced (same primary key).\n"),
      std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("Total of 3 records read, 3 records transferred for table 'codes'...\n"
                         "1 of them replaced records of the destination with the same primary "
                         "key.\n"),
            std::string::npos)
      << run.out;
  // The complete dump is compared, so rows 1 and 3 are shown to be untouched too. Code 2 has the
  // new text under its old record number 2, and codes 4 and 5 follow as records 4 and 5.
  EXPECT_EQ(DumpOf(destination),
            "{\"table\":\"codes\",\"record\":1,\"values\":{\"code\":1,\"text\":\"one\"}}\n"
            "{\"table\":\"codes\",\"record\":2,\"values\":{\"code\":2,\"text\":\"TWO\"}}\n"
            "{\"table\":\"codes\",\"record\":3,\"values\":{\"code\":3,\"text\":\"three\"}}\n"
            "{\"table\":\"codes\",\"record\":4,\"values\":{\"code\":4,\"text\":\"four\"}}\n"
            "{\"table\":\"codes\",\"record\":5,\"values\":{\"code\":5,\"text\":\"five\"}}\n");
  EXPECT_EQ(VerifyFile(destination).status, VerifyStatus::kClean);
}

// A source that lost its table descriptions and their mirror: without
// another file of the application the job fails and keeps the rebuilt file;
// with one whose key types match, every record that survived comes back;
// one whose key types differ is refused.
TEST(JobCommandTest, TableDescriptionsComeFromASiblingWhenTheSourceLostThem) {
  TestFolder dir;
  const std::string source = dir.File("s.dat");
  const std::string sibling = dir.File("sibling.dat");
  const std::string stranger = dir.File("stranger.dat");
  Generate(source, 5000, 3);
  // Another seed and only 50 records: the sibling is there for its table descriptions, not for its
  // rows.
  Generate(sibling, 50, 4);
  {
    // Another application's file: its key 1 is a text.
    std::unique_ptr<btree::Database> db;
    ASSERT_EQ(btree::Database::Create(stranger, btree::CreateOptions{}, &db), btree::kOk);
    btree::Table t;
    t.name = "codes";
    t.columns = {{"code", btree::kKeyText}};
    t.indexes = {{1, {0}, true}};
    ASSERT_EQ(db->CreateTable(&t), btree::kOk);
    ASSERT_EQ(db->Close(), btree::kOk);
  }
  const std::string original = DumpOf(source);
  const std::vector<int32_t> lost = DestroyCatalog(source);
  // The raw bytes are kept for the comparison at the end, since the file has no table descriptions
  // left to dump its records by.
  const std::string damaged = os::testing::ReadText(source);

  JobRun without = RunJob(Job("rebuild", source, dir.File("out1.dat")));
  EXPECT_EQ(without.code, kJobExitFailed) << without.out;
  JobRun refused = RunJob(WithSchemaFrom(Job("rebuild", source, dir.File("out2.dat")), stranger));
  EXPECT_EQ(refused.code, kJobExitFailed) << refused.out;
  EXPECT_NE(refused.out.find("The table descriptions of " + stranger +
                             " do not suit this file: key 1 has another type."),
            std::string::npos)
      << refused.out;
  // Descriptions that do not fit must stop the job before it leaves a result under the
  // destination's name.
  EXPECT_FALSE(fs::exists(dir.File("out2.dat")));

  JobRun with = RunJob(WithSchemaFrom(Job("rebuild", source, dir.File("out3.dat")), sibling));
  // Losses depend on where the catalog rows lay: if their leaves held no records, nothing is
  // missing and the exit code is 0, otherwise it is 3.
  EXPECT_EQ(with.code, lost.empty() ? kJobExitOk : kJobExitLossy) << with.out;
  EXPECT_NE(with.out.find("taken from " + sibling + "."), std::string::npos) << with.out;
  // Every record line of the result is the original's, and only the records
  // of the zeroed leaves are missing.
  const std::string result = DumpOf(dir.File("out3.dat"));
  std::istringstream lines(result);
  std::size_t count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    // The line break is part of the search, so a line cut short at its end does not pass as a
    // match.
    EXPECT_NE(original.find(line + "\n"), std::string::npos) << line;
  }
  // The result must be short by exactly the records noted by `DestroyCatalog`: if the original had
  // 4500 lines and 12 records were lost, 4488 have to come back. With the check of each line
  // above, this rules out both further losses and invented rows.
  EXPECT_EQ(count + lost.size(), std::size_t(std::count(original.begin(), original.end(), '\n')));
  EXPECT_EQ(os::testing::ReadText(source), damaged) << "the source is only read";
}

}  // namespace
}  // namespace zem::zemdb
