// Test support for the rebuild: sample databases made with the record API,
// raw node access for damaging them, and the records a file holds.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/btree/database.h"
#include "platform/btree/error_codes.h"
#include "platform/btree/node.h"

namespace zem::rebuild::testing {

using Records = std::map<int32_t, btree::Record>;

// A table with a unique int key (1), a duplicate text key (2) and a composite
// key (3), N records in random key order, then `delete_every`-th deleted.
inline Records MakeSample(const std::string& path, int n, int delete_every = 0,
                          const std::string& schema_name = "") {
  using namespace btree;
  std::unique_ptr<Database> db;
  CreateOptions options;
  options.schema_name = schema_name;
  EXPECT_EQ(Database::Create(path, options, &db), kOk);
  Table t;
  t.name = "clients";
  t.columns = {
      {"id", kKeyInt32}, {"name", kKeyTextNoCase}, {"city", kKeyText}, {"notes", kKeyText}};
  t.indexes = {{1, {0}, true}, {2, {1}, false}, {3, {2, 1}, false}};
  EXPECT_EQ(db->CreateTable(&t), kOk);
  std::vector<int> ids(n);
  for (int i = 0; i < n; ++i) ids[i] = i;
  std::shuffle(ids.begin(), ids.end(), std::mt19937(7));
  Records records;
  for (int id : ids) {
    Record r;
    r.table_id = t.id;
    r.values = {int64_t(id), "Name " + std::to_string(id % 331), "City " + std::to_string(id % 17),
                std::string(40 + id % 60, char('a' + id % 26))};
    EXPECT_EQ(db->Insert(t.id, r.values, &r.number), kOk);
    records[r.number] = r;
  }
  if (delete_every > 0) {
    for (auto it = records.begin(); it != records.end();) {
      if (it->first % delete_every == 0) {
        EXPECT_EQ(db->Delete(it->first), kOk);
        it = records.erase(it);
      } else {
        ++it;
      }
    }
  }
  EXPECT_EQ(db->Close(), kOk);
  return records;
}

// Every record the file holds, read with the record API.
inline Records ReadRecords(const std::string& path, std::vector<std::string>* findings = nullptr) {
  using namespace btree;
  std::unique_ptr<Database> db;
  Records records;
  EXPECT_EQ(Database::Open(path, false, &db), kOk) << path;
  if (!db) return records;
  db->ScanRecords([&](int32_t number, int status, const Record* r) {
    if (status == kOk) records[number] = *r;
    return true;
  });
  if (findings != nullptr) *findings = FindingTexts(db->Verify());
  return records;
}

// The whole file's bytes ("" when it cannot be read).
inline std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Raw node access, bypassing the engine.
inline std::vector<uint8_t> ReadNode(const std::string& path, uint32_t n) {
  std::vector<uint8_t> node(btree::kNodeSize);
  int fd = ::open(path.c_str(), O_RDONLY);
  ssize_t got = ::pread(fd, node.data(), node.size(), off_t(btree::NodeOffset(n)));
  ::close(fd);
  if (got != ssize_t(node.size())) node.clear();
  return node;
}

inline void WriteNode(const std::string& path, uint32_t n, const std::vector<uint8_t>& node) {
  int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_EQ(::pwrite(fd, node.data(), node.size(), off_t(btree::NodeOffset(n))),
            ssize_t(node.size()));
  ::close(fd);
}

inline void PatchBytes(const std::string& path, off_t offset, const void* bytes, std::size_t size) {
  int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_EQ(::pwrite(fd, bytes, size, offset), ssize_t(size));
  ::close(fd);
}

// Node numbers of the file's internal nodes and of its leaves.
inline void ClassifyNodes(const std::string& path, std::vector<uint32_t>* internal,
                          std::vector<uint32_t>* leaves) {
  for (uint32_t n = 0;; ++n) {
    std::vector<uint8_t> node = ReadNode(path, n);
    if (node.empty()) break;
    uint16_t level = btree::NodeLevel(node.data());
    if (level == 0 && btree::NodeKeyCount(node.data()) > 0) leaves->push_back(n);
    if (level != 0 && level != btree::kLevelFree) internal->push_back(n);
  }
}

// Record numbers whose record entry lies in leaf n.
inline std::vector<int32_t> RecordsInLeaf(const std::string& path, uint32_t n) {
  std::vector<uint8_t> node = ReadNode(path, n);
  btree::NodeLayout layout;
  std::vector<int32_t> out;
  if (!layout.Parse(node.data())) return out;
  for (int i = 0; i < layout.count(); ++i) {
    const uint8_t* e = layout.entry(node.data(), i);
    if (e[btree::kEntryKeyNumber] == btree::kKeyRecords) out.push_back(btree::EntryRecord(e));
  }
  return out;
}

}  // namespace zem::rebuild::testing
