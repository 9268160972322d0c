/*
 * Key layouts are laid down here as compile-time tables and handed out read-only. Small builder
 * functions turn short rows into key and segment records, and composite rows point at segment
 * arrays defined above their table. The accessors return views of the common table and the list of
 * file schemas, a lookup picks a file's schema by name, and a converter turns a row's type number
 * into an engine key type. Nothing is changed at run time, so the calls need no set order.
 */
#include "rebuild/schema_tables.h"

#include <iterator>

namespace zem::rebuild {
namespace {

// Row builders. Every segment definition of the tables has the flag 1.
constexpr SchemaSegmentDef Seg(uint8_t position, uint8_t type) {
  return {kSchemaSegmentDefSize, position, {}, type, 1};
}

// Leaves the segment pointer null and the count 0, the form every non-composite row must have;
// composite rows go through Composite, which fills both.
constexpr SchemaKeyDef Key(uint8_t number, uint16_t sequence, uint8_t key_class, uint8_t type) {
  return {kSchemaKeyDefSize, number, {}, sequence, {}, key_class, type, nullptr, 0, {}};
}

// N is deduced from the array, so the count follows the segment list: kKoltab21 has four entries
// and gives segmentCount 4. Only the address is stored, so the array must have static storage, as
// the namespace-scope arrays here do.
template <std::size_t N>
constexpr SchemaKeyDef Composite(uint8_t number, uint16_t sequence, uint8_t key_class,
                                 const SchemaSegmentDef (&segments)[N]) {
  SchemaKeyDef key = Key(number, sequence, key_class, kSchemaTypeComposite);
  key.segments = segments;
  key.segmentCount = uint16_t(N);
  return key;
}

// Rows: key number, sequence, class, schema type; composite keys list their
// segments as (position, schema type).

// ---- Common schema ------------------------------------------------------------
constexpr SchemaSegmentDef kCommon241[] = {Seg(0, 3), Seg(1, 1), Seg(2, 3)};
constexpr SchemaSegmentDef kCommon240[] = {Seg(0, 3), Seg(2, 3)};

constexpr SchemaKeyDef kCommonSchema[] = {
    Composite(241, 1, 1, kCommon241),
    Composite(240, 2, 2, kCommon240),
};

// ---- KOLTAB.SIT -----------------------------------------------------------------
constexpr SchemaSegmentDef kKoltab19[] = {Seg(1, 1), Seg(2, 4)};
constexpr SchemaSegmentDef kKoltab18[] = {Seg(1, 1), Seg(4, 4)};
constexpr SchemaSegmentDef kKoltab20[] = {Seg(1, 1), Seg(2, 4)};
// Segments are stored in the order written, which need not follow position: here 1, 4, 2, 9.
constexpr SchemaSegmentDef kKoltab21[] = {Seg(1, 1), Seg(4, 4), Seg(2, 4), Seg(9, 4)};
constexpr SchemaSegmentDef kKoltab24[] = {Seg(2, 1), Seg(1, 4)};

// Rows run by sequence, 0 to 30, not by key number: key 19 (17) comes before 18 (18), and 31, 30,
// 29 close the table.
constexpr SchemaKeyDef kKoltabSchema[] = {
    Key(1, 0, 1, 1),
    Key(2, 1, 1, 1),
    Key(3, 2, 1, 1),
    Key(4, 3, 1, 1),
    Key(5, 4, 2, 9),
    Key(6, 5, 2, 9),
    Key(7, 6, 2, 9),
    Key(8, 7, 2, 9),
    Key(9, 8, 1, 1),
    Key(10, 9, 1, 1),
    Key(11, 10, 2, 1),
    Key(12, 11, 2, 9),
    Key(13, 12, 2, 1),
    Key(14, 13, 2, 9),
    Key(15, 14, 1, 1),
    Key(16, 15, 2, 3),
    Key(17, 16, 1, 3),
    Composite(19, 17, 2, kKoltab19),
    Composite(18, 18, 2, kKoltab18),
    Composite(20, 19, 2, kKoltab20),
    Composite(21, 20, 1, kKoltab21),
    Key(22, 21, 1, 3),
    Key(23, 22, 1, 1),
    Composite(24, 23, 1, kKoltab24),
    Key(25, 24, 2, 9),
    Key(26, 25, 2, 1),
    Key(27, 26, 1, 1),
    Key(28, 27, 2, 1),
    Key(31, 28, 2, 1),
    Key(30, 29, 2, 9),
    Key(29, 30, 1, 1),
};

// ---- VARMEND.DAT ----------------------------------------------------------------
constexpr SchemaSegmentDef kVarmend6[] = {Seg(2, 3), Seg(0, 2)};
constexpr SchemaSegmentDef kVarmend7[] = {Seg(1, 3), Seg(0, 3)};
constexpr SchemaSegmentDef kVarmend13[] = {Seg(2, 3), Seg(3, 3)};
constexpr SchemaSegmentDef kVarmend14[] = {Seg(1, 3), Seg(2, 3)};
constexpr SchemaSegmentDef kVarmend15[] = {Seg(1, 3), Seg(5, 2)};
constexpr SchemaSegmentDef kVarmend17[] = {Seg(0, 3), Seg(5, 2)};
constexpr SchemaSegmentDef kVarmend20[] = {Seg(1, 3), Seg(0, 2), Seg(2, 6)};

constexpr SchemaKeyDef kVarmendSchema[] = {
    Key(1, 1, 1, 3),
    Key(2, 2, 2, 3),
    Key(3, 3, 2, 3),
    Key(4, 4, 2, 3),
    Key(5, 5, 2, 3),
    Composite(6, 6, 1, kVarmend6),
    Composite(7, 7, 1, kVarmend7),
    Key(8, 8, 2, 3),
    Key(9, 9, 2, 2),
    Key(10, 10, 2, 3),
    Key(11, 11, 2, 3),
    Key(12, 12, 1, 3),
    Composite(13, 13, 2, kVarmend13),
    Composite(14, 14, 2, kVarmend14),
    Composite(15, 15, 2, kVarmend15),
    Key(16, 16, 2, 2),
    Composite(17, 17, 1, kVarmend17),
    Key(18, 18, 1, 2),
    Key(19, 19, 2, 2),
    Composite(20, 20, 2, kVarmend20),
};

// ---- TRESKO.DAT -----------------------------------------------------------------
constexpr SchemaSegmentDef kTresko7[] = {Seg(1, 3), Seg(3, 3)};
constexpr SchemaSegmentDef kTresko8[] = {Seg(3, 3), Seg(4, 1)};
constexpr SchemaSegmentDef kTresko55[] = {Seg(1, 3), Seg(2, 3)};
constexpr SchemaSegmentDef kTresko56[] = {Seg(2, 3), Seg(3, 1)};
constexpr SchemaSegmentDef kTresko104[] = {Seg(1, 3), Seg(2, 3)};
constexpr SchemaSegmentDef kTresko155[] = {Seg(1, 3), Seg(2, 3)};
constexpr SchemaSegmentDef kTresko156[] = {Seg(2, 3), Seg(3, 1)};
constexpr SchemaSegmentDef kTresko163[] = {Seg(1, 3), Seg(2, 1), Seg(4, 1)};

// Sequence values are neither unique nor gapless here. They restart at 0 with keys 1, 51, 101, 151
// and 161, and skip values, as from 5 (key 6) to 7 (key 7). Only the key number identifies a row
// within the schema.
constexpr SchemaKeyDef kTreskoSchema[] = {
    Key(1, 0, 1, 3),
    Key(2, 1, 2, 3),
    Key(3, 2, 2, 3),
    Key(4, 3, 2, 1),
    Key(5, 4, 2, 3),
    Key(6, 5, 2, 3),
    Composite(7, 7, 2, kTresko7),
    Composite(8, 8, 1, kTresko8),
    Key(51, 0, 1, 3),
    Key(52, 1, 2, 3),
    Key(53, 2, 2, 3),
    Key(54, 3, 2, 1),
    Composite(55, 5, 2, kTresko55),
    Composite(56, 6, 1, kTresko56),
    Key(101, 0, 1, 1),
    Key(102, 1, 2, 3),
    Key(103, 2, 2, 3),
    Composite(104, 4, 1, kTresko104),
    Key(151, 0, 1, 3),
    Key(152, 1, 2, 3),
    Key(153, 2, 2, 3),
    Key(154, 3, 2, 1),
    Composite(155, 5, 2, kTresko155),
    Composite(156, 6, 1, kTresko156),
    Key(161, 0, 1, 1),
    Key(162, 1, 2, 3),
    Composite(163, 3, 1, kTresko163),
};

// Each count comes from std::size, so adding a row to a table needs no change here.
constexpr NamedSchema kNamedSchemas[] = {
    {"KOLTAB.SIT", kKoltabSchema, std::size(kKoltabSchema)},
    {"VARMEND.DAT", kVarmendSchema, std::size(kVarmendSchema)},
    {"TRESKO.DAT", kTreskoSchema, std::size(kTreskoSchema)},
};

constexpr char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

bool EqualIgnoringAsciiCase(std::string_view a, std::string_view b) {
  // Besides rejecting prefixes, the equal length keeps b[i] in range in the loop, which is bounded
  // by a alone.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
  }
  return true;
}

}  // namespace

std::span<const SchemaKeyDef> CommonSchema() { return kCommonSchema; }

std::span<const NamedSchema> NamedSchemas() { return kNamedSchemas; }

const NamedSchema* FindNamedSchema(std::string_view file_name) {
  // Iterating by reference matters: the returned address must be that of the static element, not
  // of a loop copy that dies on return.
  for (const NamedSchema& schema : kNamedSchemas) {
    if (EqualIgnoringAsciiCase(file_name, schema.file_name)) return &schema;
  }
  return nullptr;
}

std::optional<btree::KeyType> SchemaTypeToKeyType(uint8_t schema_type) {
  using btree::KeyType;
  static constexpr KeyType kMap[] = {
      btree::kKeyText,        // 1
      btree::kKeyDate,        // 2
      btree::kKeyInt32,       // 3
      btree::kKeyUInt32,      // 4
      btree::kKeyUInt16,      // 5
      btree::kKeyInt16,       // 6
      btree::kKeyFloat64,     // 7
      btree::kKeyInt64,       // 8
      btree::kKeyTextNoCase,  // 9
      btree::kKeyComposite,   // 10
  };
  // Zero must be turned away before the subtraction, which would otherwise index kMap at -1. The
  // upper bound follows the array, so 10 maps to kKeyComposite through kMap[9] and 11 gives
  // nullopt.
  if (schema_type < 1 || schema_type > std::size(kMap)) return std::nullopt;
  return kMap[schema_type - 1];
}

}  // namespace zem::rebuild
