// Compiled-in key-layout schemas: how the composite keys of the product's
// database files are put together. One common schema applies to every file;
// three further schemas belong to particular files, chosen by file name.
//
// All tables are read-only constants with static storage duration; pointers
// into them stay valid for the life of the program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "platform/btree/engine_records.h"

namespace zem::rebuild {

// Schema types 1..9 describe a single value; kSchemaTypeComposite is a key
// made of segments.
inline constexpr uint8_t kSchemaTypeComposite = 10;

// Values of the `size` fields. They name the records' size in their original
// packed form and are carried as data; with native pointers a SchemaKeyDef is
// larger in memory (see sizeof).
inline constexpr uint16_t kSchemaKeyDefSize = 20;
inline constexpr uint16_t kSchemaSegmentDefSize = 8;

// One segment of a composite key. No addresses, so the packed layout holds:
// OFFSET  SIZE  DESCRIPTION
//      0     2  size, always kSchemaSegmentDefSize
//      2     1  position of the segment, zero-extended to 32 bits for the engine
//      3     3  zero
//      6     1  schema type, 1..9
//      7     1  flag; 1 in every definition of the tables
struct SchemaSegmentDef {
  uint16_t size;
  uint8_t position;
  uint8_t zero[3];
  uint8_t type;
  uint8_t flag;
};
static_assert(sizeof(SchemaSegmentDef) == 8);
static_assert(offsetof(SchemaSegmentDef, position) == 2);
static_assert(offsetof(SchemaSegmentDef, type) == 6);
static_assert(offsetof(SchemaSegmentDef, flag) == 7);

// One key of a schema. Fields in their fixed order; `segments` is a native
// pointer, so the compiler aligns it (and the record) to 8 bytes.
struct SchemaKeyDef {
  uint16_t size;   // always kSchemaKeyDefSize
  uint8_t number;  // key number
  uint8_t zero1[3];
  uint16_t sequence;  // carried, not interpreted
  uint8_t zero2[2];
  uint8_t keyClass;                  // 1 or 2; carried, not interpreted
  uint8_t type;                      // schema type, 1..10
  const SchemaSegmentDef* segments;  // first segment; null unless type is composite
  uint16_t segmentCount;             // 0 unless type is composite
  uint8_t zero3[2];
};

// A schema that belongs to one database file.
struct NamedSchema {
  std::string_view file_name;  // upper case, e.g. "KOLTAB.SIT"
  const SchemaKeyDef* keys;
  std::size_t count;
};

// The common schema (keys 241, 240), applied to every file after its own.
std::span<const SchemaKeyDef> CommonSchema();

// The file schemas in the order in which names are matched: KOLTAB.SIT,
// VARMEND.DAT, TRESKO.DAT.
std::span<const NamedSchema> NamedSchemas();

// The schema of the file called `file_name` (no directory), compared whole
// and without regard to ASCII case; null when no schema belongs to it.
const NamedSchema* FindNamedSchema(std::string_view file_name);

// The engine key type for a schema type; the same mapping serves keys and
// segments. Empty for a value outside 1..10.
std::optional<btree::KeyType> SchemaTypeToKeyType(uint8_t schema_type);

}  // namespace zem::rebuild
