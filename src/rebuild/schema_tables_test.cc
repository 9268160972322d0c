/*
 * These tests guard the hand-written schema tables and the two lookups over them. A shared helper
 * checks the form of every key and segment, while the other tests pin the order and size of the
 * file schemas, name matching and the type mapping.
 */
#include "rebuild/schema_tables.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

namespace zem::rebuild {
namespace {

// Every definition must be well formed: the conversion relies on it, and a
// slip in a table would otherwise only show as a wrong key in a rebuilt file.
void ExpectWellFormed(std::span<const SchemaKeyDef> keys, const std::string& schema) {
  // Local to the call, so key numbers must be unique within one schema but may recur in another.
  std::set<int> numbers;
  for (const SchemaKeyDef& key : keys) {
    SCOPED_TRACE(schema + " key " + std::to_string(key.number));
    EXPECT_EQ(key.size, 20);
    EXPECT_TRUE(key.number >= 1 && key.number <= 245);
    EXPECT_TRUE(numbers.insert(key.number).second) << "key number used twice";
    EXPECT_TRUE(key.keyClass == 1 || key.keyClass == 2);
    EXPECT_TRUE(key.type >= 1 && key.type <= 10);
    if (key.type != kSchemaTypeComposite) {
      EXPECT_EQ(key.segments, nullptr);
      EXPECT_EQ(key.segmentCount, 0);
      continue;
    }
    // A fatal check, since the loop below dereferences the pointer. It ends only this helper: the
    // schema's remaining keys go unchecked, but the calling test carries on.
    ASSERT_NE(key.segments, nullptr);
    EXPECT_GE(key.segmentCount, 2);
    for (int j = 0; j < key.segmentCount; ++j) {
      const SchemaSegmentDef& segment = key.segments[j];
      EXPECT_EQ(segment.size, 8);
      // The limit is 9, not 10, so a segment cannot itself be composite.
      EXPECT_TRUE(segment.type >= 1 && segment.type <= 9);
      EXPECT_EQ(segment.flag, 1);
    }
  }
}

TEST(SchemaTablesTest, EveryDefinitionIsWellFormed) {
  // The helper passes on an empty span, so the size is checked first.
  ASSERT_EQ(CommonSchema().size(), 2u);
  ExpectWellFormed(CommonSchema(), "common");
  for (const NamedSchema& schema : NamedSchemas()) {
    ExpectWellFormed({schema.keys, schema.count}, std::string(schema.file_name));
  }
}

TEST(SchemaTablesTest, NamedSchemasInMatchOrder) {
  auto schemas = NamedSchemas();
  ASSERT_EQ(schemas.size(), 3u);
  EXPECT_EQ(schemas[0].file_name, "KOLTAB.SIT");
  EXPECT_EQ(schemas[0].count, 31u);
  EXPECT_EQ(schemas[1].file_name, "VARMEND.DAT");
  EXPECT_EQ(schemas[1].count, 20u);
  EXPECT_EQ(schemas[2].file_name, "TRESKO.DAT");
  EXPECT_EQ(schemas[2].count, 27u);
}

TEST(SchemaTablesTest, FindNamedSchemaMatchesWholeNameIgnoringCase) {
  const struct {
    const char* name;
    const char* found;  // null: no schema
  } kCases[] = {
      {"KOLTAB.SIT", "KOLTAB.SIT"}, {"koltab.sit", "KOLTAB.SIT"}, {"Varmend.Dat", "VARMEND.DAT"},
      {"TRESKO.DAT", "TRESKO.DAT"}, {"TRESKO.DA", nullptr},       {"TRESKO.DAT ", nullptr},
      {"XTRESKO.DAT", nullptr},     {"dir/TRESKO.DAT", nullptr},  {"", nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // "XTRESKO.DAT" has the 11 characters of "VARMEND.DAT", so that pair is told apart by letters,
    // not length.
    const NamedSchema* schema = FindNamedSchema(c.name);
    if (c.found == nullptr) {
      EXPECT_EQ(schema, nullptr);
    } else {
      ASSERT_NE(schema, nullptr);
      EXPECT_EQ(schema->file_name, c.found);
    }
  }
}

TEST(SchemaTablesTest, SchemaTypesMapToEngineKeyTypes) {
  // Index = schema type; -1 = not a schema type.
  const int kExpected[] = {-1, 0, 1, 2, 4, 10, 5, 6, 7, 11, 8, -1, -1};
  for (int type = 0; type < 13; ++type) {
    SCOPED_TRACE(type);
    // Expected values are the engine's own numbers: type 5 must give 10 and type 9 must give 11.
    // Types 0, 11 and 12 probe just outside the valid range.
    std::optional<btree::KeyType> mapped = SchemaTypeToKeyType(static_cast<uint8_t>(type));
    if (kExpected[type] < 0) {
      EXPECT_FALSE(mapped.has_value());
    } else {
      ASSERT_TRUE(mapped.has_value());
      EXPECT_EQ(*mapped, kExpected[type]);
    }
  }
  EXPECT_FALSE(SchemaTypeToKeyType(255).has_value());
}

}  // namespace
}  // namespace zem::rebuild
