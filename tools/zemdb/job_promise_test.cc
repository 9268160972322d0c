// Whole jobs on real, damaged files where a job could break its promise to
// the operator: a temporary name two jobs share, a loss that only index
// entries still show, a Compact whose leaf chain is damaged, damage that
// costs no record, a cancel that arrives once the result is in place, the
// room a job takes, and a rebuilt file kept for an expert.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>

#include "channel/message_channel.h"
#include "job/job_checks.h"
#include "platform/btree/database.h"
#include "platform/btree/error_codes.h"
#include "platform/btree/file_format.h"
#include "platform/btree/node.h"
#include "platform/os/file_hold.h"
#include "platform/os/file_io.h"
#include "platform/os/file_ops.h"
#include "platform/os/os_test_support.h"
#include "rebuild/rebuild_test_support.h"
#include "tools/zemdb/dump.h"
#include "tools/zemdb/job_command.h"
#include "tools/zemdb/testkit/damage.h"
#include "tools/zemdb/testkit/generator.h"
#include "tools/zemdb/testkit/trials/job_trial_support.h"

namespace zem::zemdb {
namespace {

namespace fs = std::filesystem;
using os::testing::TestFolder;

std::string Bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteBytesAt(const std::string& path, uint64_t offset, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), off_t(offset)), ssize_t(bytes.size()));
  ::close(fd);
}

// Every record as one text line, or "" when the file does not read whole.
std::string DumpText(const std::string& path) {
  std::ostringstream out, err;
  return Dump(path, DumpOptions{}, out, err) == 0 ? out.str() : "";
}

long LineCount(const std::string& text) { return long(std::count(text.begin(), text.end(), '\n')); }

void MakeDatabase(const std::string& path, int64_t records, uint64_t seed) {
  GenOptions gen;
  gen.records = records;
  gen.tables = 2;
  gen.seed = seed;
  gen.keep_records = false;
  GenResult result;
  std::string error;
  ASSERT_EQ(Generate(path, gen, &result, &error), btree::kOk) << error;
}

uint32_t NodeCount(const std::string& path) {
  const std::string header = Bytes(path).substr(0, btree::kHeaderRegionSize);
  uint32_t count = 0;
  std::memcpy(&count, header.data() + btree::kHdrNodeCount, sizeof count);
  return count;
}

// The node's raw image.
std::string NodeImage(const std::string& path, uint32_t node) {
  return Bytes(path).substr(std::size_t(btree::NodeOffset(node)), btree::kNodeSize);
}

// Leaves by what they hold, from a walk of the intact file.
struct Leaves {
  uint32_t catalog = btree::kNoNode;  // the leaf with the catalog rows
  std::vector<uint32_t> records;      // leaves holding record chunks only
};

Leaves MapLeaves(const std::string& path) {
  Leaves leaves;
  std::unique_ptr<btree::Database> db;
  EXPECT_EQ(btree::Database::Open(path, false, &db), btree::kOk);
  std::set<uint32_t> mixed;
  btree::Tree::Cursor cursor;
  int rc = db->tree().Seek(btree::KeyStart(0), &cursor);
  while (rc == btree::kOk && cursor.valid()) {
    const uint32_t leaf = cursor.leaf_number();
    const int key_number = cursor.key().key_number;
    if (key_number == btree::kKeyCatalogRows) leaves.catalog = leaf;
    if (key_number == btree::kKeyRecords) {
      if (leaves.records.empty() || leaves.records.back() != leaf) leaves.records.push_back(leaf);
    } else {
      mixed.insert(leaf);
    }
    rc = db->tree().Next(&cursor);
  }
  std::erase_if(leaves.records, [&](uint32_t leaf) { return mixed.count(leaf) != 0; });
  return leaves;
}

struct Ran {
  int code = -1;
  std::string out;
};

Ran RunJob(JobCommandOptions job) {
  job.progress = false;
  std::ostringstream out, err;
  Ran ran;
  ran.code = RunJobCommand(job, out, err);
  ran.out = out.str() + err.str();
  return ran;
}

JobCommandOptions Job(const char* action, const std::string& source,
                      const std::string& destination) {
  JobCommandOptions job;
  job.action = action;
  job.source = source;
  job.destination = destination;
  job.replace = destination.empty();
  return job;
}

bool ResultMade(int code) { return code == kJobExitOk || code == kJobExitLossy; }

// A job that meets the node stage's temporary name held by another job
// stops with a line that says so and leaves that file as it was.
TEST(JobPromiseTest, ATemporaryFileHeldByAnotherJobIsNeverTaken) {
  TestFolder dir;
  const std::string source = dir.File("x.dat");
  MakeDatabase(source, 300, 1);
  const std::string temporary = dir.File("x.$$$");
  std::ofstream(temporary) << "another job's file";
  os::FileHold other_job;
  ASSERT_EQ(other_job.Take(temporary), 0);
  const std::string before = Bytes(source);

  const Ran ran = RunJob(Job("rebuild", source, dir.File("out.dat")));
  EXPECT_EQ(ran.code, kJobExitFailed) << ran.out;
  EXPECT_NE(ran.out.find("belongs to a job running now"), std::string::npos) << ran.out;
  EXPECT_EQ(Bytes(temporary), "another job's file");
  EXPECT_EQ(Bytes(source), before);
  EXPECT_FALSE(fs::exists(dir.File("out.dat")));
}

int ExitCodeOf(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// x.dat and x.db get the back-ups x0000001.dat and x0000001.db, whose
// node stages share one temporary name. Run at once as two processes, each
// job either puts its own records in place or leaves its source as it was:
// never the other file's records.
TEST(JobPromiseTest, TwoProcessesOnOneStemEachKeepTheirOwnRecords) {
  for (int round = 0; round < 4; ++round) {
    TestFolder dir;
    const std::string first = dir.File("x.dat");
    const std::string second = dir.File("x.db");
    MakeDatabase(first, 3000, 1);
    MakeDatabase(second, 1000, 2);
    const std::string first_records = DumpText(first);
    const std::string second_records = DumpText(second);
    ASSERT_NE(first_records, second_records);

    const pid_t a = trials::StartZemdb(ZEMDB_PROGRAM, {"rebuild", first, "--replace"});
    const pid_t b = trials::StartZemdb(ZEMDB_PROGRAM, {"rebuild", second, "--replace"});
    const int code_a = ExitCodeOf(a);
    const int code_b = ExitCodeOf(b);
    EXPECT_TRUE(code_a == kJobExitOk || code_a == kJobExitFailed) << code_a;
    EXPECT_TRUE(code_b == kJobExitOk || code_b == kJobExitFailed) << code_b;
    EXPECT_EQ(DumpText(first), first_records) << "round " << round << ", exit " << code_a;
    EXPECT_EQ(DumpText(second), second_records) << "round " << round << ", exit " << code_b;
  }
}

// A leaf emptied and resealed, with the header's record count lowered to
// match: only the index entries that still name its records show the loss,
// and the job says so whether or not a report was asked for.
TEST(JobPromiseTest, ALossIsFoundWithAndWithoutAReport) {
  TestFolder dir;
  const std::string pristine = dir.File("pristine.dat");
  MakeDatabase(pristine, 600, 3);
  const Leaves leaves = MapLeaves(pristine);
  ASSERT_GT(leaves.records.size(), 4u);
  const uint32_t emptied = leaves.records[leaves.records.size() / 2];
  std::string image = NodeImage(pristine, emptied);
  const int lost = btree::NodeKeyCount(reinterpret_cast<const uint8_t*>(image.data()));
  ASSERT_GT(lost, 0);
  std::string empty(btree::kNodeSize, '\0');
  auto* node = reinterpret_cast<uint8_t*>(empty.data());
  btree::InitNode(node, 0);
  btree::SetNodeNextLeaf(node, btree::NodeNextLeaf(reinterpret_cast<const uint8_t*>(image.data())));
  btree::SealNode(node);
  WriteBytesAt(pristine, btree::NodeOffset(emptied), empty);
  std::unique_ptr<btree::Database> db;
  ASSERT_EQ(btree::Database::Open(pristine, false, &db), btree::kOk);
  const int64_t count = db->record_count();
  db.reset();
  DamageOptions lower;
  lower.kind = DamageKind::kRecordCount;
  lower.value = count - lost;
  DamageReport report;
  std::string error;
  ASSERT_EQ(Damage(pristine, lower, &report, &error), btree::kOk) << error;

  for (const bool with_report : {false, true}) {
    SCOPED_TRACE(with_report ? "with --report" : "without --report");
    const std::string source = dir.File(with_report ? "r.dat" : "n.dat");
    fs::copy_file(pristine, source);
    JobCommandOptions job = Job("rebuild", source, source + ".out");
    if (with_report) job.report = dir.File("report.jsonl");
    const Ran ran = RunJob(job);
    EXPECT_EQ(ran.code, kJobExitLossy) << ran.out;
    EXPECT_NE(ran.out.find("records lost, named in the salvage report: " + std::to_string(lost)),
              std::string::npos)
        << ran.out;
  }
}

enum class Harm { kZeroCatalogLeaf, kCutInsideLastNodes, kOverwrittenRun };

struct CompactCase {
  const char* name;
  Harm harm;
  bool replace;
};

void PrintTo(const CompactCase& c, std::ostream* out) { *out << c.name; }

class CompactOnDamageTest : public ::testing::TestWithParam<CompactCase> {};

// Compact on a damaged file never puts in place fewer records than Rebuild
// brings back from the same file, and a Compact that fails leaves the
// source's bytes as they were.
TEST_P(CompactOnDamageTest, NeverPutsInPlaceLessThanRebuild) {
  const CompactCase& c = GetParam();
  TestFolder dir;
  const std::string damaged = dir.File("damaged.dat");
  MakeDatabase(damaged, 6000, 4);
  const uint32_t nodes = NodeCount(damaged);
  ASSERT_GT(btree::NodeOffset(nodes), btree::NodeOffset(0) + (uint64_t{512} << 10));
  switch (c.harm) {
    case Harm::kZeroCatalogLeaf: {
      const uint32_t catalog = MapLeaves(damaged).catalog;
      ASSERT_NE(catalog, btree::kNoNode);
      WriteBytesAt(damaged, btree::NodeOffset(catalog), std::string(btree::kNodeSize, '\0'));
      break;
    }
    case Harm::kCutInsideLastNodes:
      ASSERT_EQ(::truncate(damaged.c_str(), off_t(btree::NodeOffset(nodes - 3) + 100)), 0);
      break;
    case Harm::kOverwrittenRun:
      WriteBytesAt(damaged, btree::NodeOffset(nodes / 3), std::string(256 << 10, '\x5A'));
      break;
  }
  const std::string damaged_bytes = Bytes(damaged);

  const std::string rebuilt = dir.File("rebuilt.dat");
  const Ran rebuild = RunJob(Job("rebuild", damaged, rebuilt));
  ASSERT_TRUE(ResultMade(rebuild.code)) << rebuild.out;
  const long rebuild_records = LineCount(DumpText(rebuilt));
  ASSERT_GT(rebuild_records, 0);

  const std::string source = dir.File("s.dat");
  fs::copy_file(damaged, source);
  const std::string result = c.replace ? source : dir.File("c.dat");
  const Ran compact = RunJob(Job("compact", source, c.replace ? "" : result));
  if (ResultMade(compact.code)) {
    EXPECT_GE(LineCount(DumpText(result)), rebuild_records) << compact.out;
  } else {
    EXPECT_EQ(Bytes(source), damaged_bytes) << compact.out;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Damage, CompactOnDamageTest,
    ::testing::Values(CompactCase{"ZeroedCatalogLeaf", Harm::kZeroCatalogLeaf, false},
                      CompactCase{"ZeroedCatalogLeafReplace", Harm::kZeroCatalogLeaf, true},
                      CompactCase{"CutInsideLastNodes", Harm::kCutInsideLastNodes, false},
                      CompactCase{"CutInsideLastNodesReplace", Harm::kCutInsideLastNodes, true},
                      CompactCase{"OverwrittenRun", Harm::kOverwrittenRun, false},
                      CompactCase{"OverwrittenRunReplace", Harm::kOverwrittenRun, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A validly sealed stale copy of a live leaf, one record's bytes changed, on
// a lower node a crash left marked as a leaf: the live version is the one
// the result holds, the record is doubtful (exit 3) and the stale version's
// bytes are kept in the lost-and-found file.
TEST(JobPromiseTest, AStaleCopyOfALeafNeverWinsSilently) {
  using namespace rebuild::testing;
  TestFolder dir;
  const std::string source = dir.File("s.dat");
  Records original = MakeSample(source, 3000);
  {
    // Records 1..400 deleted: their leaves, early in the file, go free.
    std::unique_ptr<btree::Database> db;
    ASSERT_EQ(btree::Database::Open(source, true, &db), btree::kOk);
    for (int32_t n = 1; n <= 400; ++n) ASSERT_EQ(db->Delete(n), btree::kOk);
    ASSERT_EQ(db->Close(), btree::kOk);
  }
  std::vector<uint32_t> internal, leaves;
  ClassifyNodes(source, &internal, &leaves);
  uint32_t free_node = btree::kNoNode, live = btree::kNoNode;
  for (uint32_t n = 0; free_node == btree::kNoNode && !ReadNode(source, n).empty(); ++n) {
    if (btree::NodeLevel(ReadNode(source, n).data()) == btree::kLevelFree) free_node = n;
  }
  for (uint32_t n : leaves) {
    if (!RecordsInLeaf(source, n).empty()) live = n;
  }
  ASSERT_LT(free_node, live);
  const int32_t record = RecordsInLeaf(source, live).front();
  std::vector<uint8_t> copy = ReadNode(source, live);
  btree::NodeLayout layout;
  ASSERT_TRUE(layout.Parse(copy.data()));
  for (int i = 0; i < layout.count(); ++i) {
    uint8_t* e = copy.data() + layout.offset(i);
    if (e[btree::kEntryKeyNumber] == btree::kKeyRecords && btree::EntryRecord(e) == record) {
      e[btree::EntrySize(e) - 1] = 'Z';  // the last letter of its notes
    }
  }
  btree::SealNode(copy.data());
  WriteNode(source, free_node, copy);

  const std::string result = dir.File("out.dat");
  const Ran ran = RunJob(Job("rebuild", source, result));
  EXPECT_EQ(ran.code, kJobExitLossy) << ran.out;
  EXPECT_NE(ran.out.find("two leaves hold different versions"), std::string::npos) << ran.out;
  const Records rebuilt = ReadRecords(result);
  ASSERT_EQ(rebuilt.count(record), 1u);
  EXPECT_EQ(rebuilt.at(record).values, original.at(record).values) << "the live version wins";
  const std::string lost = Bytes(result + ".lost");
  EXPECT_NE(lost.find("\"record\":" + std::to_string(record) + ","), std::string::npos) << lost;
  EXPECT_NE(lost.find("\"reason\":\"other-version\""), std::string::npos) << lost;
}

// Every internal node zeroed: the leaves hold every record, so the job is
// done, says what it repaired and brings every record back unchanged.
TEST(JobPromiseTest, ZeroedInternalNodesCostNoRecord) {
  TestFolder dir;
  const std::string source = dir.File("s.dat");
  MakeDatabase(source, 3000, 5);
  const std::string records = DumpText(source);
  int zeroed = 0;
  for (uint32_t n = 0; n < NodeCount(source); ++n) {
    const std::string image = NodeImage(source, n);
    if (btree::NodeLevel(reinterpret_cast<const uint8_t*>(image.data())) == 0) continue;
    WriteBytesAt(source, btree::NodeOffset(n), std::string(btree::kNodeSize, '\0'));
    ++zeroed;
  }
  ASSERT_GT(zeroed, 1);

  const Ran ran = RunJob(Job("rebuild", source, dir.File("out.dat")));
  EXPECT_EQ(ran.code, kJobExitOk) << ran.out;
  EXPECT_NE(ran.out.find(std::to_string(zeroed) + " damaged index nodes rebuilt; no record lost"),
            std::string::npos)
      << ran.out;
  EXPECT_EQ(ran.out.find("Finished with losses"), std::string::npos) << ran.out;
  EXPECT_EQ(DumpText(dir.File("out.dat")), records);
}

// Raises the cancel event while the result is renamed over `destination`.
class CancelDuringRename : public os::IoHook {
 public:
  explicit CancelDuringRename(std::string destination) : destination_(std::move(destination)) {}
  int Before(const os::IoEvent& event) override {
    if (event.call == os::IoCall::kRename && event.to == destination_) {
      channel::CancelEvent.Set();
    }
    return 0;
  }

 private:
  std::string destination_;
};

// A cancel that arrives while the result takes an existing destination's
// place comes too late: the job says it is complete, never "Nothing was
// changed".
TEST(JobPromiseTest, ACancelAfterThePointOfNoReturnIsNotHonoured) {
  struct Case {
    const char* action;
    bool force;
  };
  for (const Case c : {Case{"merge", false}, Case{"rebuild", true}}) {
    SCOPED_TRACE(c.action);
    TestFolder dir;
    const std::string source = dir.File("s.dat");
    const std::string destination = dir.File("d.dat");
    MakeDatabase(source, 400, 6);
    MakeDatabase(destination, 300, 7);
    const std::string before = Bytes(destination);
    CancelDuringRename hook(destination);
    os::SetIoHookForTesting(&hook);
    JobCommandOptions job = Job(c.action, source, destination);
    job.force = c.force;
    const Ran ran = RunJob(job);
    os::SetIoHookForTesting(nullptr);
    EXPECT_EQ(ran.code, kJobExitOk) << ran.out;
    EXPECT_NE(ran.out.find("Cancel came after the result was put in place"), std::string::npos)
        << ran.out;
    EXPECT_EQ(ran.out.find("Nothing was changed"), std::string::npos) << ran.out;
    EXPECT_NE(Bytes(destination), before);
    EXPECT_FALSE(channel::CancelEvent.IsSet());
  }
}

// The bytes of every file the job has open, the operator's own excepted:
// the room the job takes at each write, and its peak.
class RoomWatch : public os::IoHook {
 public:
  explicit RoomWatch(std::set<ino_t> excluded) : excluded_(std::move(excluded)) {}
  int Before(const os::IoEvent& event) override {
    if (event.call == os::IoCall::kClose) {
      std::lock_guard<std::mutex> lock(mutex_);
      open_.erase(event.fd);
    }
    return 0;
  }
  void After(const os::IoEvent& event) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (event.call == os::IoCall::kOpen) open_.insert(event.fd);
    if (event.call != os::IoCall::kWrite) return;
    std::set<ino_t> counted;
    int64_t bytes = 0;
    for (int fd : open_) {
      struct stat st {};
      if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || excluded_.count(st.st_ino) != 0) {
        continue;
      }
      if (counted.insert(st.st_ino).second) bytes += int64_t(st.st_size);
    }
    peak_ = std::max(peak_, bytes);
  }
  int64_t peak() const { return peak_; }

 private:
  std::mutex mutex_;
  std::set<ino_t> excluded_;
  std::set<int> open_;
  int64_t peak_ = 0;
};

ino_t InodeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The free room a job asks for before it starts covers what its files take
// at their peak.
TEST(JobPromiseTest, TheRoomCheckAsksForTheJobsPeak) {
  struct Case {
    const char* action;
    bool replace;
  };
  for (const Case c : {Case{"rebuild", true}, Case{"rebuild", false}, Case{"compact", false},
                       Case{"merge", false}}) {
    SCOPED_TRACE(std::string(c.action) + (c.replace ? " --replace" : ""));
    TestFolder dir;
    const std::string source = dir.File("s.dat");
    const std::string destination = dir.File("d.dat");
    MakeDatabase(source, 20000, 8);
    const bool merge = std::string(c.action) == "merge";
    if (merge) MakeDatabase(destination, 5000, 9);
    const int64_t needed =
        job::RoomNeeded(os::FileSize(source), merge ? os::FileSize(destination) : 0);
    RoomWatch watch({InodeOf(source), InodeOf(destination)});
    os::SetIoHookForTesting(&watch);
    const Ran ran = RunJob(Job(c.action, source, c.replace ? "" : destination));
    os::SetIoHookForTesting(nullptr);
    ASSERT_EQ(ran.code, kJobExitOk) << ran.out;
    EXPECT_GT(watch.peak(), os::FileSize(source) / 2);
    EXPECT_LE(watch.peak(), needed) << "source " << os::FileSize(source);
  }
}

// A rebuilt file kept for an expert (no table description survived) keeps
// its name through the next job on the same source.
TEST(JobPromiseTest, AFileKeptForAnExpertOutlivesTheNextJob) {
  TestFolder dir;
  const std::string source = dir.File("s.dat");
  MakeDatabase(source, 500, 10);
  const uint32_t catalog = MapLeaves(source).catalog;
  ASSERT_NE(catalog, btree::kNoNode);
  WriteBytesAt(source, btree::NodeOffset(catalog), std::string(btree::kNodeSize, '\0'));
  WriteBytesAt(source, btree::kHdrCatalogMirror,
               std::string(btree::kHdrOpenMarker - btree::kHdrCatalogMirror, '\0'));
  const std::string source_bytes = Bytes(source);

  const std::string kept = dir.File("s.rebuilt-1.dat");
  const Ran first = RunJob(Job("rebuild", source, dir.File("out.dat")));
  EXPECT_EQ(first.code, kJobExitFailed) << first.out;
  EXPECT_NE(first.out.find("The rebuilt file is kept as " + kept), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("rebuilt file kept for an expert: " + kept), std::string::npos);
  ASSERT_TRUE(fs::exists(kept));
  const std::string kept_bytes = Bytes(kept);

  const Ran second = RunJob(Job("rebuild", source, dir.File("out.dat")));
  EXPECT_EQ(second.code, kJobExitFailed) << second.out;
  EXPECT_EQ(Bytes(kept), kept_bytes);
  EXPECT_TRUE(fs::exists(dir.File("s.rebuilt-2.dat")));
  EXPECT_EQ(Bytes(source), source_bytes);
}

}  // namespace
}  // namespace zem::zemdb
