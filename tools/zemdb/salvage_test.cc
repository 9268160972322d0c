// A damaged file through a whole Rebuild job: the salvage report names
// exactly the records lost and doubtful and the nodes behind them, the
// lost-and-found file keeps the bytes of a record that survives in part, and
// the totals agree with the summary and the exit code.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>

#include "job/lost_and_found.h"
#include "platform/btree/database.h"
#include "platform/btree/error_codes.h"
#include "platform/btree/file_format.h"
#include "platform/btree/node.h"
#include "platform/os/os_test_support.h"
#include "tools/zemdb/job_command.h"
#include "tools/zemdb/testkit/damage.h"
#include "tools/zemdb/testkit/generator.h"
#include "tools/zemdb/verify_file.h"

namespace zem::zemdb {
namespace {

using os::testing::TestFolder;

using nlohmann::json;

struct Chunk {
  int32_t record;
  int number;
  bool last;
  std::string bytes;
};

// Every record chunk of the file by the leaf that holds it, and the leaves
// that hold catalog rows.
struct LeafMap {
  std::vector<uint32_t> chain;                    // leaves in key order
  std::map<uint32_t, std::vector<Chunk>> chunks;  // record chunks by leaf
  std::set<uint32_t> catalog;                     // leaves with catalog rows
  std::set<uint32_t> other;                       // leaves with index entries
};

LeafMap MapLeaves(const std::string& path) {
  LeafMap map;
  std::unique_ptr<btree::Database> db;
  EXPECT_EQ(btree::Database::Open(path, false, &db), btree::kOk);
  btree::Tree::Cursor cursor;
  int rc = db->tree().Seek(btree::KeyStart(0), &cursor);
  while (rc == btree::kOk && cursor.valid()) {
    const uint32_t leaf = cursor.leaf_number();
    if (map.chain.empty() || map.chain.back() != leaf) map.chain.push_back(leaf);
    const btree::EntryKey k = cursor.key();
    const uint8_t* e = cursor.entry();
    if (k.key_number == btree::kKeyRecords) {
      map.chunks[leaf].push_back(
          Chunk{k.record, k.chunk, (btree::EntryFlags(e) & btree::kFlagLast) != 0,
                std::string(reinterpret_cast<const char*>(btree::EntryData(e)),
                            std::size_t(btree::EntryDataLength(e)))});
    } else if (k.key_number == btree::kKeyCatalogRows) {
      map.catalog.insert(leaf);
    } else {
      map.other.insert(leaf);
    }
    rc = db->tree().Next(&cursor);
  }
  EXPECT_EQ(rc, btree::kOk);
  return map;
}

bool RecordsOnly(const LeafMap& map, uint32_t leaf) {
  return map.chunks.count(leaf) != 0 && map.catalog.count(leaf) == 0 && map.other.count(leaf) == 0;
}

void ZeroNode(const std::string& path, uint32_t node) {
  DamageOptions damage;
  damage.kind = DamageKind::kZeroNode;
  damage.node = node;
  DamageReport report;
  std::string error;
  ASSERT_EQ(Damage(path, damage, &report, &error), btree::kOk) << error;
}

// Changes the last byte of a leaf's last entry (record data), checksum left
// stale: the node reads whole but fails its checksum.
void FlipLastDataBytes(const std::string& path, uint32_t node) {
  int fd = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  uint8_t image[btree::kNodeSize];
  ASSERT_EQ(::pread(fd, image, sizeof(image), off_t(btree::NodeOffset(node))),
            ssize_t(sizeof(image)));
  const int used = btree::Load16(image + btree::kNodeUsed);
  // Two bytes: one alone the checksum names, and the node is put right.
  image[btree::kNodeKeyArea + used - 1] ^= 0x01;
  image[btree::kNodeKeyArea + used - 2] ^= 0x01;
  ASSERT_EQ(::pwrite(fd, image, sizeof(image), off_t(btree::NodeOffset(node))),
            ssize_t(sizeof(image)));
  ::close(fd);
}

std::vector<json> ReadLines(const std::string& path) {
  std::vector<json> lines;
  std::ifstream in(path);
  std::string text;
  while (std::getline(in, text)) lines.push_back(json::parse(text));
  return lines;
}

TEST(SalvageTest, TheReportNamesEveryLossAndLostAndFoundKeepsWhatSurvived) {
  TestFolder dir;
  const std::string source = dir.File("s.dat");
  GenOptions gen;
  gen.records = 600;
  gen.tables = 2;
  gen.memo_bytes = 1500;  // records of 4 to 8 chunks, over two or three leaves
  gen.seed = 3;
  GenResult generated;
  std::string error;
  ASSERT_EQ(Generate(source, gen, &generated, &error), btree::kOk) << error;
  const LeafMap map = MapLeaves(source);
  ASSERT_EQ(map.catalog.size(), 1u);

  // The damage: the catalog's leaf, a leaf holding the first chunk of a
  // record whose later chunks lie in the next leaf, two more record leaves,
  // and two flipped bytes in a fourth.
  std::vector<uint32_t> record_leaves;
  for (uint32_t leaf : map.chain) {
    if (RecordsOnly(map, leaf)) record_leaves.push_back(leaf);
  }
  ASSERT_GT(record_leaves.size(), 40u);
  uint32_t partly = 0;
  int32_t partly_record = 0;
  for (std::size_t i = 5; i + 1 < record_leaves.size() && partly == 0; ++i) {
    const Chunk& last = map.chunks.at(record_leaves[i]).back();
    if (last.number == 0 && !last.last) {
      partly = record_leaves[i];
      partly_record = last.record;
    }
  }
  ASSERT_NE(partly, 0u);
  const uint32_t destroyed[] = {*map.catalog.begin(), partly,
                                record_leaves[record_leaves.size() / 2],
                                record_leaves[record_leaves.size() * 3 / 4]};
  const uint32_t flipped = record_leaves[record_leaves.size() * 3 / 4 + 4];

  // What that must lose: every record with a chunk in a destroyed leaf; the
  // ones with chunks elsewhere too survive in part. Doubtful: the records
  // whose last chunk lies in the flipped leaf.
  std::map<int32_t, std::vector<Chunk>> chunks_of;
  for (const auto& [leaf, chunks] : map.chunks) {
    for (const Chunk& c : chunks) chunks_of[c.record].push_back(c);
  }
  std::set<int32_t> lost, doubtful;
  for (uint32_t leaf : destroyed) {
    if (map.chunks.count(leaf) == 0) continue;
    for (const Chunk& c : map.chunks.at(leaf)) lost.insert(c.record);
  }
  std::set<int32_t> in_part;
  for (int32_t r : lost) {
    for (const Chunk& c : chunks_of[r]) {
      bool gone = false;
      for (uint32_t leaf : destroyed) {
        for (const Chunk& d : map.chunks.count(leaf) ? map.chunks.at(leaf) : std::vector<Chunk>{}) {
          gone = gone || (d.record == c.record && d.number == c.number);
        }
      }
      if (!gone) in_part.insert(r);
    }
  }
  for (const Chunk& c : map.chunks.at(flipped)) {
    if (c.last && lost.count(c.record) == 0) doubtful.insert(c.record);
  }
  ASSERT_TRUE(in_part.count(partly_record));
  ASSERT_FALSE(doubtful.empty());

  for (uint32_t leaf : destroyed) ZeroNode(source, leaf);
  FlipLastDataBytes(source, flipped);

  JobCommandOptions job;
  job.action = "rebuild";
  job.source = source;
  job.destination = dir.File("out.dat");
  job.report = dir.File("report.jsonl");
  job.progress = false;
  std::ostringstream out, err;
  const int code = RunJobCommand(job, out, err);
  ASSERT_EQ(code, kJobExitLossy) << out.str() << err.str();
  EXPECT_EQ(VerifyFile(job.destination).status, VerifyStatus::kClean);

  std::set<int32_t> reported_lost, reported_doubtful, reported_in_part, bad_nodes;
  json totals;
  for (const json& line : ReadLines(job.report)) {
    const std::string kind = line.at("kind");
    if (kind == "lost") {
      reported_lost.insert(line.at("record").get<int32_t>());
      const std::string reason = line.at("reason");
      if (reason == "chunks-missing") reported_in_part.insert(line.at("record").get<int32_t>());
      EXPECT_TRUE(reason == "chunks-missing" || reason == "no-chunks") << line.dump();
    } else if (kind == "doubtful") {
      reported_doubtful.insert(line.at("record").get<int32_t>());
      EXPECT_EQ(line.at("node").get<uint32_t>(), flipped);
    } else if (kind == "node") {
      bad_nodes.insert(line.at("node").get<uint32_t>());
    } else {
      EXPECT_EQ(kind, "totals");
      totals = line;
    }
  }
  EXPECT_EQ(reported_lost, lost);
  EXPECT_EQ(reported_in_part, in_part);
  EXPECT_EQ(reported_doubtful, doubtful);
  for (uint32_t leaf : destroyed) EXPECT_TRUE(bad_nodes.count(leaf)) << leaf;
  EXPECT_TRUE(bad_nodes.count(flipped));
  ASSERT_FALSE(totals.is_null());
  EXPECT_EQ(totals.at("end"), "done-with-losses");
  EXPECT_EQ(totals.at("lost_records").get<std::size_t>(), lost.size());
  EXPECT_EQ(totals.at("doubtful_records").get<std::size_t>(), doubtful.size());
  EXPECT_EQ(totals.at("lost_and_found_records").get<std::size_t>(), in_part.size());
  EXPECT_NE(out.str().find(
                "records lost, named in the salvage report: " + std::to_string(lost.size()) + "\n"),
            std::string::npos)
      << out.str();

  // The lost-and-found file beside the result holds the surviving chunks of
  // every record that survives in part, byte for byte.
  const std::string lost_and_found = totals.at("lost_and_found");
  EXPECT_EQ(lost_and_found, job.destination + ".lost");
  // The result block at the log's end names it, and the report.
  const std::string result_block = out.str().substr(out.str().rfind("Result: "));
  EXPECT_NE(result_block.find("Lost and found (" + std::to_string(in_part.size()) +
                              " records): " + lost_and_found + "\n"),
            std::string::npos)
      << result_block;
  EXPECT_NE(result_block.find("Salvage report: "), std::string::npos) << result_block;
  std::map<int32_t, job::RescuedRecord> rescued;
  ASSERT_TRUE(job::ReadLostAndFound(
      lost_and_found, [&](const job::RescuedRecord& r) { rescued[r.record] = r; }, &error))
      << error;
  EXPECT_EQ(rescued.size(), in_part.size());
  const job::RescuedRecord& kept = rescued.at(partly_record);
  EXPECT_EQ(kept.reason, "chunks-missing");
  std::size_t surviving = 0;
  for (const Chunk& c : chunks_of[partly_record]) {
    for (const auto& k : kept.chunks) {
      if (k.number == c.number) {
        EXPECT_EQ(k.bytes, c.bytes) << "chunk " << c.number;
        ++surviving;
      }
    }
  }
  EXPECT_EQ(surviving, kept.chunks.size());
  EXPECT_GT(surviving, 0u);

  // Every record not lost is in the result.
  std::unique_ptr<btree::Database> result;
  ASSERT_EQ(btree::Database::Open(job.destination, false, &result), btree::kOk);
  for (const GenRecord& r : generated.records) {
    btree::Record record;
    const int rc = result->Get(r.number, &record);
    if (lost.count(r.number) != 0) {
      EXPECT_NE(rc, btree::kOk) << r.number;
    } else {
      EXPECT_EQ(rc, btree::kOk) << r.number;
    }
  }
}

// Damage over many nodes, the catalog's among them: every record whose
// chunks all lie in untouched leaves comes back unchanged, the job ends with
// exit 3 (never a failure with nothing transferred), and a damaged record
// number does not raise the result's next record number.
TEST(SalvageTest, ManyDamagedNodesNeverDefeatTheSalvage) {
  struct Case {
    const char* name;
    DamageKind kind;
    std::vector<uint32_t> nodes;  // empty: the catalog's leaf
    std::optional<int64_t> value;
    int exit_code;  // a scrambled leaf loses nothing: its entries are sorted again
  };
  std::vector<uint32_t> many;
  for (uint32_t n = 5; n <= 64; ++n) many.push_back(n);
  const Case cases[] = {
      {"flipped bytes in 60 nodes", DamageKind::kFlipBytes, many, std::nullopt, kJobExitLossy},
      {"flipped bytes in the catalog's leaf", DamageKind::kFlipBytes, {}, 8, kJobExitLossy},
      {"scrambled leaves", DamageKind::kScrambleLeaf, {12, 30, 47, 80}, std::nullopt, kJobExitOk},
      {"zeroed nodes and the catalog's leaf",
       DamageKind::kZeroNode,
       {9, 33, 71},
       std::nullopt,
       kJobExitLossy},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestFolder dir;
    const std::string source = dir.File("s.dat");
    GenOptions gen;
    gen.records = 40000;
    gen.seed = 12;
    GenResult generated;
    std::string error;
    ASSERT_EQ(Generate(source, gen, &generated, &error), btree::kOk) << error;
    const LeafMap map = MapLeaves(source);
    int32_t next_record = 0;
    {
      std::unique_ptr<btree::Database> db;
      ASSERT_EQ(btree::Database::Open(source, false, &db), btree::kOk);
      next_record = db->next_record();
    }
    std::vector<uint32_t> nodes = c.nodes;
    if (nodes.empty() || c.kind == DamageKind::kZeroNode) nodes.push_back(*map.catalog.begin());
    std::set<uint32_t> touched;
    for (uint32_t node : nodes) {
      DamageOptions damage;
      damage.kind = c.kind;
      damage.node = node;
      damage.value = c.value;
      DamageReport report;
      ASSERT_EQ(Damage(source, damage, &report, &error), btree::kOk) << error;
      touched.insert(report.nodes.begin(), report.nodes.end());
    }
    std::set<int32_t> untouched_records;
    std::set<int32_t> touched_records;
    for (const auto& [leaf, chunks] : map.chunks) {
      for (const Chunk& chunk : chunks) {
        (touched.count(leaf) ? touched_records : untouched_records).insert(chunk.record);
      }
    }

    JobCommandOptions job;
    job.action = "rebuild";
    job.source = source;
    job.destination = dir.File("out.dat");
    job.progress = false;
    std::ostringstream out, err;
    ASSERT_EQ(RunJobCommand(job, out, err), c.exit_code) << out.str() << err.str();
    EXPECT_EQ(VerifyFile(job.destination).status, VerifyStatus::kClean);

    std::unique_ptr<btree::Database> result;
    ASSERT_EQ(btree::Database::Open(job.destination, false, &result), btree::kOk);
    EXPECT_EQ(result->next_record(), next_record);
    std::size_t back = 0;
    for (const GenRecord& r : generated.records) {
      if (touched_records.count(r.number) != 0) continue;
      btree::Record record;
      ASSERT_EQ(result->Get(r.number, &record), btree::kOk) << r.number;
      EXPECT_EQ(record.values, r.values) << r.number;
      ++back;
    }
    EXPECT_GT(back, generated.records.size() * 9 / 10);
  }
}

}  // namespace
}  // namespace zem::zemdb
