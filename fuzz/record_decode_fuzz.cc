// A catalog row and a record payload through their decoders (payload.h,
// catalog_rows.h), the bytes a damaged leaf or catalog mirror hands them.
//
// A row that decodes is a valid table: it encodes again to a row that decodes
// to the same table, CatalogRowValid agrees with it, and its derived catalog
// keys can be made. A payload that decodes as a record of the table (the
// row's, or when the row does not decode, a table with a column of every
// type) holds values that fit their columns and encodes again to the same
// bytes: a record that reads must be writable, or a transfer would drop it
// without keeping its bytes.
//
// Input: a 2-byte little-endian row length r, r bytes of catalog row, then
// the payload. Cut at kMaxTextInput.
#include <algorithm>
#include <string>

#include "fuzz/fuzz_support.h"
#include "platform/btree/catalog_rows.h"
#include "platform/btree/payload.h"

namespace zem::fuzz {
namespace {

using namespace btree;

bool SameTable(const Table& a, const Table& b) {
  return a.id == b.id && a.name == b.name && a.columns == b.columns && a.indexes == b.indexes;
}

// Table 7 with one column of every column type.
Table EveryType() {
  Table t;
  t.id = 7;
  t.name = "every";
  const KeyType types[] = {kKeyText,    kKeyDate,  kKeyInt32,  kKeyUInt32,    kKeyInt16,
                           kKeyFloat64, kKeyInt64, kKeyUInt16, kKeyTextNoCase};
  for (KeyType type : types) t.columns.push_back({"c" + std::to_string(int(type)), type});
  return t;
}

void CheckRow(const std::string& row, Table* table, bool* decoded) {
  *decoded = DecodeTableRow(row, table);
  Table again;
  if (CatalogRowValid(table->id, row, &again) != *decoded) {
    Fault("CatalogRowValid and DecodeTableRow disagree");
  }
  if (!*decoded) return;
  if (!TableDefinitionValid(*table)) Fault("a row decoded to an invalid table");
  std::string encoded;
  EncodeTableRow(*table, &encoded);
  if (!DecodeTableRow(encoded, &again) || !SameTable(*table, again)) {
    Fault("a decoded row does not encode to the same table");
  }
  CatalogKeys(*table);
}

void CheckPayload(const Table& table, const std::string& payload) {
  uint32_t id = 0;
  const bool has_id = PayloadTableId(payload, &id);
  std::vector<Value> values;
  if (!DecodeRecord(table, payload, &values)) return;
  if (!has_id || id != table.id) Fault("a payload decoded under another table id");
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!ValueFits(table.columns[i].type, values[i]))
      Fault("a decoded value does not fit its column");
  }
  std::string encoded;
  if (EncodeRecord(table, values, &encoded) != kOk) Fault("a decoded record cannot be written");
  if (encoded != payload) Fault("a decoded record encodes to other bytes");
}

}  // namespace
}  // namespace zem::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace zem::fuzz;
  const std::string bytes(reinterpret_cast<const char*>(data), std::min(size, kMaxTextInput));
  const std::size_t row_length =
      bytes.size() < 2 ? 0 : std::size_t(uint8_t(bytes[0]) | uint8_t(bytes[1]) << 8);
  const std::string row = bytes.size() < 2 ? std::string() : bytes.substr(2, row_length);
  const std::string payload =
      bytes.size() < 2 + row.size() ? std::string() : bytes.substr(2 + row.size());

  zem::btree::Table table;
  bool decoded = false;
  CheckRow(row, &table, &decoded);
  CheckPayload(decoded ? table : EveryType(), payload);
  return 0;
}
