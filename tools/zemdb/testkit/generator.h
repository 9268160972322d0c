// Generates realistic test databases: several tables of text, integer, date
// and float columns with unique, duplicate and composite indexes, records
// inserted in random key order and a fraction of them deleted again. The
// same options always give the same records (and the same file bytes).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/btree/value.h"
#include "tools/zemdb/testkit/byte_order.h"

namespace zem::zemdb {

inline constexpr int kMaxGenTables = 40;
inline constexpr int64_t kMaxGenRecords = 100'000'000;
inline constexpr int kMaxMemoBytes = 20'000;

struct GenOptions {
  int64_t records = 1000;      // records inserted, 0..kMaxGenRecords
  int tables = 3;              // 1..kMaxGenTables
  double delete_fraction = 0;  // 0..1: share of the inserted records deleted again
  uint64_t seed = 1;
  std::string schema;        // "", "koltab", "varmend" or "tresko"
  bool keep_records = true;  // fill GenResult::records (memory: all values)
  // With a value above 0 every table has a last text column "memo" of
  // memo_bytes / 2 .. memo_bytes bytes per record: records that span many
  // chunks (at most kMaxMemoBytes).
  int memo_bytes = 0;
  // The byte order of the finished file: unset = native. A file in the other
  // order is made natively, then converted in place (byte_order.h).
  std::optional<FileByteOrder> byte_order;
};

// One record as stored: its table's name, record number and column values.
struct GenRecord {
  std::string table;
  int32_t number = 0;
  std::vector<btree::Value> values;
};

struct GenResult {
  std::vector<btree::Table> tables;  // in catalog order, ids assigned
  // Records left after the deletions, by record number (keep_records only).
  std::vector<GenRecord> records;
  int64_t inserted = 0;
  int64_t deleted = 0;
};

// The custom-header name that --schema `schema` writes ("KOLTAB.SIT", ...);
// empty for an unknown schema.
std::string_view SchemaFileName(std::string_view schema);

// Creates the database `path` (never replacing an existing file), fills it
// and, when options.byte_order asks for the other order, converts it in
// place. Returns kOk or an engine error code; kErrBadArgument when an option
// is out of range and kErrInUse when `path` exists. *error receives a
// readable cause on failure. A partly written file is removed.
int Generate(const std::string& path, const GenOptions& options, GenResult* result,
             std::string* error);

}  // namespace zem::zemdb
