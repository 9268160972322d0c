// The record and index part of Database::Verify: records against the header's
// counts, and every table's indexes against the keys its records derive.
//
// It is fed the leaves of the tree in any order (Database::Verify reads them
// in file order), possibly split between shares that are fed apart and
// absorbed afterwards. Each record held whole in one leaf is decoded there and the
// index keys it derives (EncodeIndexKey) go into one fingerprint per index;
// each stored index entry goes into one fingerprint per key number. Records
// spread over several leaves, and those that do not decode, are read through
// the tree afterwards (Database::Get, which gives the precise status). An
// index whose two fingerprints agree is consistent; for one that does not,
// only the entries whose record falls into a differing bucket are looked up,
// which finds the same culprits as looking up every entry.
//
// Memory: two fingerprints per index (IndexFingerprint, 24 KiB each), one
// per key number that some index uses, and the numbers of the records read
// through the tree, again in each share; never the records or entries
// themselves.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/btree/database.h"
#include "platform/btree/index_fingerprint.h"
#include "platform/btree/node.h"
#include "platform/btree/verify_findings.h"

namespace zem::btree {

class RecordIndexCheck {
 public:
  // `db` and `findings` must outlive this object.
  RecordIndexCheck(Database& db, Findings& findings);

  // An empty check of the same file for a share of the leaves, fed on
  // another thread; Absorb adds what it saw to this one.
  std::unique_ptr<RecordIndexCheck> NewShare() const;
  // Takes in what `share` was fed, as if those leaves had been fed here.
  void Absorb(const RecordIndexCheck& share);

  // The first `count` entries of a leaf of the tree, parsed by `layout`;
  // REQUIRES: each of them keeps the entry layout.
  void AddLeaf(const uint8_t* node, const NodeLayout& layout, int count);

  // After the last leaf: the records read through the tree, the header's
  // record count and next record number, and each table's indexes.
  void CheckRecords();
  void CheckIndexes();

 private:
  struct TableState {
    const Table* table = nullptr;
    int32_t records = 0;
    std::vector<IndexFingerprint> derived;  // one per index of the table
  };

  // Handles the entries of record `number` from entry `first` on; returns the
  // index of the first entry after them.
  int AddRecordEntries(const uint8_t* node, const NodeLayout& layout, int count, int first);
  TableState* StateOf(uint32_t table_id);
  // Counts a decoded record and adds the index keys it derives.
  void AddRecordKeys(TableState& state, const std::vector<Value>& values, int32_t number);
  // Looks up each entry of the index whose record falls into a differing
  // bucket; returns the number of entries the index holds.
  int32_t FindCulprits(const Table& table, const Index& index, const std::vector<bool>& buckets);
  void CheckCatalogKeys();

  Database& db_;
  Findings& findings_;
  std::vector<TableState> tables_;
  TableState* last_state_ = nullptr;
  std::array<std::unique_ptr<IndexFingerprint>, 256> stored_;  // for key numbers of indexes
  std::array<uint64_t, 256> stored_count_{};                   // entries per key number
  int32_t records_ = 0;
  int32_t highest_ = 0;
  std::vector<int32_t> through_tree_;  // records to read with Database::Get
  std::string payload_;
  std::vector<Value> values_;
  std::string key_;
};

}  // namespace zem::btree
