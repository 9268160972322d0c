// Column values and table definitions of the record-level API.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "platform/btree/engine_records.h"

namespace zem::btree {

// Integers and dates (days since 1970-01-01) are int64_t, floats double,
// texts std::string (no zero bytes).
using Value = std::variant<int64_t, double, std::string>;

struct Column {
  std::string name;
  KeyType type = kKeyText;  // any key type but kKeyComposite / kKeyTypeEndOfSegments

  friend bool operator==(const Column&, const Column&) = default;
};

struct Index {
  uint8_t key_number = 0;         // 1..239, unique within the file
  std::vector<uint16_t> columns;  // column positions; more than one = composite key
  bool unique = false;

  friend bool operator==(const Index&, const Index&) = default;
};

struct Table {
  uint32_t id = 0;  // assigned by CreateTable, 1..
  std::string name;
  std::vector<Column> columns;
  std::vector<Index> indexes;  // the first unique index is the table's primary key
};

struct Record {
  int32_t number = 0;
  uint32_t table_id = 0;
  std::vector<Value> values;

  friend bool operator==(const Record&, const Record&) = default;
};

// True when `type` may be a column type.
bool IsColumnType(uint8_t type);
// Checks that `value` suits a column of `type` (kind and range).
bool ValueFits(KeyType type, const Value& value);

}  // namespace zem::btree
