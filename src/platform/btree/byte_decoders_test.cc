// The decoders of stored bytes given input that ends too early or carries a
// damaged length: each must refuse it without reading past its end. Run them
// in the sanitize build (ZEM_SANITIZE=ON) to have such a read reported; node
// images are kept in heap blocks of exactly kNodeSize bytes for that reason.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/btree/coding.h"
#include "platform/btree/error_codes.h"
#include "platform/btree/file_format.h"
#include "platform/btree/node.h"
#include "platform/btree/payload.h"

namespace zem::btree {
namespace {

// A table with a column of every type, a text first (its length at byte 6 of
// a record), and an index of two columns.
Table EveryTypeTable() {
  Table t;
  t.id = 7;
  t.name = "every_type";
  t.columns = {{"text", kKeyText},  {"folded", kKeyTextNoCase}, {"i16", kKeyInt16},
               {"u16", kKeyUInt16}, {"i32", kKeyInt32},         {"u32", kKeyUInt32},
               {"date", kKeyDate},  {"i64", kKeyInt64},         {"f64", kKeyFloat64}};
  t.indexes = {{3, {0, 4}, true}};
  return t;
}

std::vector<Value> EveryTypeValues() {
  return {std::string("hello"), std::string("World"), int64_t(-2),
          int64_t(65000),       int64_t(-70000),      int64_t(4000000000),
          int64_t(19000),       int64_t(1) << 40,     2.5};
}

std::string WithByte(std::string bytes, std::size_t at, uint8_t value) {
  bytes[at] = char(value);
  return bytes;
}

std::string With16(std::string bytes, std::size_t at, uint16_t value) {
  StoreLE16(reinterpret_cast<uint8_t*>(bytes.data()) + at, value);
  return bytes;
}

TEST(ByteDecoderTest, EveryTruncationOfARecordOrATableRowIsRefused) {
  const Table table = EveryTypeTable();
  std::string record, row;
  ASSERT_EQ(EncodeRecord(table, EveryTypeValues(), &record), kOk);
  EncodeTableRow(table, &row);
  std::vector<Value> values;
  Table decoded;
  ASSERT_TRUE(DecodeRecord(table, record, &values));
  ASSERT_TRUE(DecodeTableRow(row, &decoded));

  for (std::size_t n = 0; n < record.size(); ++n) {
    const std::string cut(record.data(), n);
    EXPECT_FALSE(DecodeRecord(table, cut, &values)) << "record cut to " << n << " bytes";
    uint32_t id = 0;
    EXPECT_EQ(PayloadTableId(cut, &id), n >= 4) << n;
  }
  for (std::size_t n = 0; n < row.size(); ++n) {
    EXPECT_FALSE(DecodeTableRow(std::string(row.data(), n), &decoded)) << "row cut to " << n;
  }
  EXPECT_FALSE(DecodeRecord(table, record + '\0', &values)) << "a byte after the last value";
  EXPECT_FALSE(DecodeTableRow(row + '\0', &decoded)) << "a byte after the last index";
}

// Decoding into values that hold another record's, of another table with
// other types in other places, a failed decode's leftovers among them, gives
// what decoding into nothing gives.
TEST(ByteDecoderTest, ARecordDecodedOverAnotherGivesItsOwnValues) {
  const Table every = EveryTypeTable();
  Table reversed = every;
  reversed.id = 8;
  std::reverse(reversed.columns.begin(), reversed.columns.end());
  std::vector<Value> values = EveryTypeValues();
  std::reverse(values.begin(), values.end());
  std::string first, second;
  ASSERT_EQ(EncodeRecord(reversed, values, &first), kOk);
  std::vector<Value> long_texts = EveryTypeValues();
  long_texts[0] = std::string(300, 'x');
  long_texts[1] = std::string();
  ASSERT_EQ(EncodeRecord(every, long_texts, &second), kOk);

  std::vector<Value> reused;
  ASSERT_TRUE(DecodeRecord(reversed, first, &reused));
  EXPECT_EQ(reused, values);
  EXPECT_FALSE(DecodeRecord(every, second.substr(0, second.size() - 3), &reused));
  ASSERT_TRUE(DecodeRecord(every, second, &reused));
  EXPECT_EQ(reused, long_texts);
  ASSERT_TRUE(DecodeRecord(reversed, first, &reused));
  EXPECT_EQ(reused, values);
}

TEST(ByteDecoderTest, DamagedLengthsAndCountsAreRefused) {
  const Table table = EveryTypeTable();
  std::string record, row;
  ASSERT_EQ(EncodeRecord(table, EveryTypeValues(), &record), kOk);
  EncodeTableRow(table, &row);
  // Row: id 4, kind 1, name (2 + n), column count 2, columns, index count 2,
  // one index: key number, unique, column count, 2 x 2 bytes.
  const std::size_t row_columns = 7 + table.name.size();
  const std::size_t row_indexes = row.size() - 9;
  const std::size_t row_index_columns = row.size() - 5;

  struct Case {
    const char* what;
    bool record;  // else a table row
    std::string bytes;
  };
  const Case cases[] = {
      {"text length past the end", true, With16(record, 6, 0xFFFF)},
      {"text length one past the end", true, With16(record, 6, uint16_t(record.size() - 8 + 1))},
      {"column count above the table's", true, With16(record, 4, 10)},
      {"name length past the end", false, With16(row, 5, 0xFFFF)},
      {"column count past the end", false, With16(row, row_columns, 0xFFFF)},
      {"index count past the end", false, With16(row, row_indexes, 0xFFFF)},
      {"index column count past the end", false, WithByte(row, row_index_columns, 0xFF)},
  };
  for (const Case& c : cases) {
    if (c.record) {
      std::vector<Value> values;
      EXPECT_FALSE(DecodeRecord(table, c.bytes, &values)) << c.what;
    } else {
      Table decoded;
      EXPECT_FALSE(DecodeTableRow(c.bytes, &decoded)) << c.what;
    }
  }
}

// ---- NodeLayout::Parse ----------------------------------------------------------

using NodeImage = std::unique_ptr<uint8_t[]>;

// Entries of the given sizes (8..251 bytes each) back to back from the key
// area's start, in a block of exactly kNodeSize bytes; an entry that would
// cross the node's end is cut there. The header claims `count` entries and
// `used` bytes.
NodeImage NodeOf(const std::vector<int>& sizes, int count, int used) {
  NodeImage node(new uint8_t[kNodeSize]);
  InitNode(node.get(), 0);
  std::size_t at = kNodeKeyArea;
  const uint8_t key[4] = {'k', 'e', 'y', 's'};
  const uint8_t data[kMaxKeyPlusData] = {};
  for (std::size_t i = 0; i < sizes.size() && at < kNodeSize; ++i) {
    uint8_t entry[kMaxEntryLength + 1];
    const int key_length = std::min(4, sizes[i] - int(kEntryKey));
    const EntryKey k{3, key, uint8_t(key_length), int32_t(i), 0};
    const int size = BuildEntry(entry, k, kFlagLast, data, sizes[i] - int(kEntryKey) - key_length);
    EXPECT_EQ(size, sizes[i]);
    const std::size_t stored = std::min<std::size_t>(std::size_t(size), kNodeSize - at);
    std::memcpy(node.get() + at, entry, stored);
    at += stored;
  }
  Store16(node.get() + kNodeKeyCount, uint16_t(count));
  Store16(node.get() + kNodeUsed, uint16_t(used));
  return node;
}

// Six entries that fill the key area to the node's last byte; the first is
// as short as an entry can be, so that it can grow.
const std::vector<int> kFullSizes = {8, 200, 200, 200, 198, 200};
constexpr int kFullUsed = int(kNodeKeyAreaSize);

TEST(ByteDecoderTest, EveryTruncationOfAFullNodeIsRefused) {
  NodeLayout layout;
  ASSERT_TRUE(layout.Parse(NodeOf(kFullSizes, 6, kFullUsed).get()));
  ASSERT_EQ(layout.used(), kFullUsed);
  // The first entry grows by `cut` bytes and pushes the others on: the node
  // ends `cut` bytes before the entries do, inside the last entry (down to
  // its length byte) and then inside the one before it.
  for (int cut = 1; kFullSizes[0] + cut <= kMaxEntryLength + 1; ++cut) {
    std::vector<int> sizes = kFullSizes;
    sizes[0] += cut;
    EXPECT_FALSE(layout.Parse(NodeOf(sizes, 6, kFullUsed + cut).get())) << "cut by " << cut;
  }
}

TEST(ByteDecoderTest, DamagedNodeCountsAndLengthBytesAreRefused) {
  // Offsets of the last entry and of the first.
  const std::size_t last = kNodeSize - std::size_t(kFullSizes.back());
  const std::size_t first = kNodeKeyArea;
  struct Case {
    const char* what;
    void (*damage)(uint8_t* node, std::size_t first, std::size_t last);
  };
  const Case cases[] = {
      {"last entry one byte past the end",
       [](uint8_t* n, std::size_t, std::size_t l) { ++n[l + kEntryLength]; }},
      {"last entry's length byte the largest",
       [](uint8_t* n, std::size_t, std::size_t l) { n[l + kEntryLength] = 0xFF; }},
      {"length byte 0", [](uint8_t* n, std::size_t, std::size_t l) { n[l + kEntryLength] = 0; }},
      {"entry shorter than its fixed fields",
       [](uint8_t* n, std::size_t f, std::size_t) { n[f + kEntryLength] = kEntryKey - 2; }},
      {"key longer than its entry",
       [](uint8_t* n, std::size_t f, std::size_t) { n[f + kEntryKeyLength] = 0xFF; }},
      {"a length byte that leads into another entry",
       [](uint8_t* n, std::size_t f, std::size_t) { n[f + kEntryLength] = 100; }},
      {"one entry more than the node holds",
       [](uint8_t* n, std::size_t, std::size_t) { Store16(n + kNodeKeyCount, 7); }},
      {"the largest key count",
       [](uint8_t* n, std::size_t, std::size_t) { Store16(n + kNodeKeyCount, 0xFFFF); }},
      {"used bytes one short",
       [](uint8_t* n, std::size_t, std::size_t) { Store16(n + kNodeUsed, kFullUsed - 1); }},
  };
  for (const Case& c : cases) {
    NodeImage node = NodeOf(kFullSizes, 6, kFullUsed);
    c.damage(node.get(), first, last);
    NodeLayout layout;
    EXPECT_FALSE(layout.Parse(node.get())) << c.what;
  }
}

}  // namespace
}  // namespace zem::btree
