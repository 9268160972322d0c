// Record payloads and catalog rows: the bytes stored, in chunks of up to 243
// bytes, under kKeyRecords (records) and kKeyCatalogRows (table definitions).
// All integers little-endian.
//
// Record payload:
// OFFSET  SIZE  DESCRIPTION
//      0     4  table id
//      4     2  column count c
//      6     .  c values by column type: texts as 2-byte length + bytes; int16,
//               uint16: 2 bytes; int32, uint32, date: 4; int64, float64: 8
//
// Catalog row (one per table; its record number is the table id):
// OFFSET  SIZE  DESCRIPTION
//      0     4  table id
//      4     1  row kind: 1 = table definition
//      5     .  name: 2-byte length + bytes
//            2  column count; per column: 1 byte type, name (2-byte length + bytes)
//            2  index count; per index: 1 key number, 1 unique (0/1),
//               1 column count n, n x 2-byte column position
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/btree/value.h"

namespace zem::btree {

// Limits of what a payload can hold.
inline constexpr std::size_t kMaxTextBytes = 0xFFFF;  // a text's 2-byte length
inline constexpr std::size_t kMaxNameBytes = 255;     // a table's or column's name
inline constexpr std::size_t kMaxColumns = 1000;      // columns of one table
inline constexpr std::size_t kMaxIndexColumns = 16;   // columns of one index

// Returns kOk, kErrBadArgument (a value does not suit its column) or
// kErrRecordTooLarge.
int EncodeRecord(const Table& table, const std::vector<Value>& values, std::string* out);
// Reads the table id of a payload; false when it is too short.
bool PayloadTableId(const std::string& payload, uint32_t* table_id);
// Decodes a payload of `table` into *values (any values there before are
// replaced; the strings they hold are reused); false when the bytes do not
// fit it.
bool DecodeRecord(const Table& table, const std::string& payload, std::vector<Value>* values);

void EncodeTableRow(const Table& table, std::string* out);
bool DecodeTableRow(const std::string& row, Table* table);

// Checks a table definition: names, column types, index columns and key
// numbers (1..239, not repeated within the table).
bool TableDefinitionValid(const Table& table);

}  // namespace zem::btree
